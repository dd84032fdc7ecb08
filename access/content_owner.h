// What lists content objects and decides their last releases.
//
// A content object's release that would leave two references (a client's and, if listed, the
// owner's) is handed to its owner instead of decrementing on its own, so that the owner can drop
// its entry and give its own reference back under its lock (the table in manager/ does; its
// header has the two races this closes).
#pragma once

#include "vrex/base.h"
#include "vrex/object.h"

namespace vrexlog {

class CVrexLogContent;
using ContentObject = vrex::ComObject<CVrexLogContent>;

class ContentOwner {
  public:
    // The release of `object` whose count stands at 2. Returns the count left by this release;
    // when that is 1 and the object was listed, it has been destroyed.
    virtual ULONG ReleaseShared(ContentObject* object) noexcept = 0;

  protected:
    ~ContentOwner() = default;
};

}  // namespace vrexlog
