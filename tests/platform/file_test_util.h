// Helpers shared by the file tests: opening for a status code, the exclusive delete as the
// path helpers do it, and the child bodies' argument encoding.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "vrex/file.h"

namespace file_test {

// Opens and closes again; the status of the open.
inline DWORD TryOpen(const std::string& path, DWORD access, DWORD share,
                     DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
    vrex::File file;
    return file.Open(path.c_str(), access, share, disposition, flags);
}

// Write access, no sharing, existing only, delete on close; then close at once.
inline DWORD ExclusiveDelete(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    return CloseHandle(h) ? ERROR_SUCCESS : GetLastError();
}

inline std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

inline DWORD FromText(const std::string& text) {
    return static_cast<DWORD>(std::stoul(text, nullptr, 0));
}

// Whether the handle's file is still linked under its path (nobody holds a deleted file).
inline bool StillNamedByPath(const vrex::File& file, const std::string& path) {
    struct stat held, named;
    return ::fstat(file.Descriptor(), &held) == 0 && held.st_nlink > 0 &&
           ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace file_test
