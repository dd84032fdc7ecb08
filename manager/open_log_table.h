// The process-wide table of open logs: at most one content object per dictionary, built and
// loaded on the first request, handed to every later request, and dropped when the last client
// reference goes.
//
// References. Each entry holds one counted reference on its object (the table's). A content
// object's Release that would leave two references (a client's and, if listed, the table's)
// comes here instead of decrementing on its own: ReleaseShared takes the table lock first and
// only then gives the reference back, and drops the entry when, with the lock held, the table's
// reference is the only one left. Two races are closed that way:
//
//   - A FindOrCreate that finds the object while its last client is letting go adds its
//     reference under the same lock, so the release that follows sees a count above one and
//     keeps the entry: the finder holds a live, listed object, never one that has left the table
//     (which would let the next request build a second object on the same file).
//   - The releasing thread still owns its reference when it reaches the lock, so the object
//     cannot be destroyed under it by another thread's release meanwhile.
//
// The dropped object is destroyed inside the lock, so its teardown (closing the store, deleting
// a destroyed log's file) is finished before any other request can open the dictionary again.
//
// Lock order: this table's lock, then one content object's lock, then that object's store lock.
// No code takes the table lock, or releases a content object, while it holds a content object's
// lock. The lock is re-entrant: a teardown inside it may release sinks, which may release other
// content objects and so come back here on the same thread.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/content_owner.h"
#include "vrex/com_ptr.h"
#include "vrex/oleauto.h"
#include "vrex/sync.h"

namespace vrexlog {

class OpenLogTable final : public ContentOwner {
  public:
    OpenLogTable() = default;
    OpenLogTable(const OpenLogTable&) = delete;
    OpenLogTable& operator=(const OpenLogTable&) = delete;
    // Forgets the entries without releasing their objects (Forget).
    ~OpenLogTable();

    // The module's table, built when the library is loaded.
    static OpenLogTable& Instance() noexcept;

    // The dictionary's content object with one reference for the caller: S_OK, found or built
    // and loaded now. S_FALSE with a null `object` when `create` is false and the log is not
    // open. Otherwise the failing step's code (E_INVALIDARG for an unusable id, the store's code
    // for a log that does not load, E_OUTOFMEMORY) and the table is unchanged. DirID is carried
    // to the object and takes no part in the match.
    HRESULT FindOrCreate(LONG DirID, BSTR DictUUID, bool create,
                         vrex::ComPtr<ContentObject>& object) noexcept;

    // Drops the entry of this very object if, with the lock held, the table's reference is the
    // only one left, and gives that reference back (the object is destroyed inside the lock).
    // S_OK when dropped; S_FALSE when the object has no entry or still has clients.
    HRESULT Remove(ContentObject* object) noexcept;

    // The release of a content object whose count stands at 2 (rules above). Returns the count
    // left by this release; when that is 1 and the object was listed, it has been destroyed.
    ULONG ReleaseShared(ContentObject* object) noexcept override;

    // Empties the table without releasing anything, as at unload: no teardown runs.
    void Forget() noexcept;

    // Entries listed now.
    size_t Size() noexcept;

    // The table lock, for a caller that must act on a log's absence before anyone can open it
    // (ScopedLock over the table). Re-entrant.
    void Lock() { lock_.Lock(); }
    void Unlock() { lock_.Unlock(); }

  private:
    vrex::CriticalSection lock_;
    // In the order added; each holds the table's reference.
    std::vector<vrex::ComPtr<ContentObject>> entries_ VREX_GUARDED_BY(lock_);
    // The same entries under their ids' folded form (vrex::FoldAnsiNoCase), so that a lookup
    // costs the same however many logs are open; entries_ holds their references.
    std::unordered_map<std::u16string, ContentObject*> byKey_ VREX_GUARDED_BY(lock_);
};

}  // namespace vrexlog
