// The names in one folder, as the platform's FindFirstFileA / FindNextFileA give them for the
// pattern "<folder>\*" (other patterns are not offered): in the ANSI code page, in the file
// system's order.
#pragma once

#include <string>

#include "vrex/file.h"

namespace vrex {

class VREX_API FolderListing {
  public:
    FolderListing() noexcept = default;
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    ~FolderListing();

    // Starts listing `folder` (ANSI code page, as every path here); a listing still open is
    // closed first. 0, or a system error: 3 for a folder that is missing or no folder, 5 for one
    // that may not be read, 123 for a path that is no text of the code page.
    DWORD Open(const char* folder) noexcept;
    // The next entry's name: 0, 18 after the last one, or a system error. "." and ".." are left
    // out, and so is every name that the code page cannot hold: the '?' it would turn into could
    // name another entry.
    DWORD Next(std::string* name) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept { return stream_ != nullptr; }

  private:
    void* stream_ = nullptr;  // the DIR of opendir(3)
};

}  // namespace vrex
