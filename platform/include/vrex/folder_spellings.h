// Finding a folder's entry without regard to case, as the platform's own file systems find one,
// on file systems that keep names exactly as spelled. A small folder is listed at each question;
// a large one is listed once and then kept current by watching it (inotify), so that a question
// about a folder of many thousand entries costs a few system calls instead of a listing.
#pragma once

#include <memory>
#include <string>

#include "vrex/base.h"
#include "vrex/hresult.h"

namespace vrex {

class VREX_API FolderSpellings {
  public:
    // Folders of at least this many entries are kept; smaller ones are listed each time.
    static constexpr unsigned kKeptFrom = 512;

    // The one that the process shares. It lives in this library, which stays loaded while the
    // components that ask come and go, so no unload leaves its memory or its watch behind.
    static FolderSpellings& Shared() noexcept;

    FolderSpellings();
    FolderSpellings(const FolderSpellings&) = delete;
    FolderSpellings& operator=(const FolderSpellings&) = delete;
    ~FolderSpellings();

    // The first entry, in byte order, of `folder` (ANSI code page; "" for the working folder)
    // whose name matches `name` without regard to case, as CompareAnsiNoCase sees it: 0 with
    // *spelling set, 2 when no entry matches, or a system error of listing the folder. Any
    // thread may ask; an entry made, renamed or removed before the question, by any process, is
    // seen.
    DWORD Find(const std::string& folder, const std::string& name, std::string* spelling) noexcept;

  private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

}  // namespace vrex
