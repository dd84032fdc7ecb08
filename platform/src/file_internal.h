// Pieces of the file layer shared by its source files; not exported.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vrex/file.h"

namespace vrex::internal {

// Share-mode kinds, used both for what a handle does and for what it lets others do.
inline constexpr unsigned kShareRead = 1;
inline constexpr unsigned kShareWrite = 2;
inline constexpr unsigned kShareDelete = 4;

// The bytes whose locks say what a handle does (read, write, delete), and whether another open
// file description holds `byte` (0, else errno).
extern const off_t kAccessByte[3];
int HeldByOthers(int fd, off_t byte, bool* held);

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

// A name in the ANSI code page as the file system's (UTF-8) name, and back. False for bytes that
// are no text of the code page, and, back, for a name the code page cannot hold (or that is no
// UTF-8); the output is written only on success. Under code page 65001 names pass unchanged.
// Throw std::bad_alloc only.
bool SystemFromAnsi(std::string_view ansi, std::string* name);
bool AnsiFromSystem(std::string_view name, std::string* ansi);
// SystemFromAnsi for an entry point's path: 0, 87 for a null path, 123 for a name that is no
// text of the code page, 8 without memory.
DWORD SystemName(const char* path, std::string* name) noexcept;
// What an open goes by: the absolute file-system name, and the name in the ANSI code page that
// File::Path() gives back (the path as given when the working folder cannot be named in the code
// page). 0 or 123. Throws std::bad_alloc only.
DWORD OpenedNames(const char* path, std::string* system, std::string* shown);
// SyncParentFolder for a file-system name.
DWORD SyncFolderOf(const char* name) noexcept;

// The C entry points' BOOL for a status. As on the original platform, only a failure sets the
// last error.
inline BOOL Report(DWORD error) noexcept {
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

}  // namespace vrex::internal
