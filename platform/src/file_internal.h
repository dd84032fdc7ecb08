// Pieces of the file layer shared by its source files; not exported.
#pragma once

#include <string>

#include "vrex/file.h"

namespace vrex::internal {

// Share-mode kinds, used both for what a handle does and for what it lets others do.
inline constexpr unsigned kShareRead = 1;
inline constexpr unsigned kShareWrite = 2;
inline constexpr unsigned kShareDelete = 4;

// Checks a new handle on `fd` against every other handle of the same file and, if the rule
// allows it, takes the locks that make it visible to later openers. `access` is what the handle
// does and `share` what it lets others do (kShare* bits). `canWriteLock`: the descriptor is open
// for writing, so it may hold the gate exclusively. Returns 0, 32 on a conflict, or a system
// error.
DWORD TakeShareLocks(int fd, bool canWriteLock, unsigned access, unsigned share) noexcept;

// The folder that holds `path`: "." for a bare name, "/" for a name at the root. Trailing
// separators of `path` are ignored.
std::string ParentFolder(const std::string& path);

// `path` made absolute against the working folder (unchanged when that cannot be read).
std::string AbsolutePath(const char* path);

// The C entry points' BOOL for a status. As on the original platform, only a failure sets the
// last error.
inline BOOL Report(DWORD error) noexcept {
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

}  // namespace vrex::internal
