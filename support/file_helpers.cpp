#include "support/file_helpers.h"

#include <cstdint>
#include <vector>

#include "support/path_text.h"
#include "vrex/file.h"
#include "vrex/module.h"

namespace vrexlog {

bool FileExists(const char* path) {
    return path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool EnsureFolder(const char* path) {
    if (!path) return false;
    if (FileExists(path)) return true;
    if (CreateDirectoryA(path, nullptr)) return true;
    // Another process may make it between the test and the creation (several making the first
    // use of a new root at once); what it made is good only if it is a folder.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DeleteFileExclusive(const char* path) {
    return path && DeleteFileExclusiveStatus(path) == S_OK;
}

HRESULT DeleteFileExclusiveStatus(const char* path) {
    if (!path) return E_POINTER;
    // Write access with no sharing succeeds only while no other handle is open on the file;
    // closing the handle then removes it. A final link is refused, not removed.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // A close that could not remove the file is a failure too, not a deletion.
    if (file != INVALID_HANDLE_VALUE && CloseHandle(file)) return S_OK;
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) return E_UNEXPECTED;
    if (error & 0x80000000u) return static_cast<HRESULT>(error);
    return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

void GetModuleShortPath(HMODULE module, std::string& path) {
    path.clear();
    // Start where the platform's fixed buffer would, but grow rather than cut a long path.
    std::vector<char> buffer(260);
    DWORD length = 0;
    while (true) {
        auto size = static_cast<DWORD>(buffer.size());
        length = GetModuleFileNameA(module, buffer.data(), size);
        if (length == 0) return;
        if (length < size) break;
        if (buffer.size() >= 65536) return;
        buffer.resize(buffer.size() * 4);
    }
    std::string longPath(buffer.data(), length);
    DWORD needed = GetShortPathNameA(longPath.c_str(), nullptr, 0);
    if (needed > 0) {
        std::vector<char> shortPath(needed);
        DWORD got = GetShortPathNameA(longPath.c_str(), shortPath.data(), needed);
        if (got > 0 && got < needed) {
            path.assign(shortPath.data(), got);
            return;
        }
    }
    path = std::move(longPath);
}

std::string MakeUniqueFileName(const char* folder, const char* name, const char* suffix) {
    std::string base = folder ? folder : "";
    AddTrailingSeparator(base);
    base += MakeValidFileName(name);
    const char* tail = suffix ? suffix : "";
    std::string candidate = base + tail;
    if (!FileExists(candidate.c_str())) return candidate;
    for (std::uint32_t counter = 1; counter != 0; ++counter) {
        candidate = base + "(" + std::to_string(counter) + ")" + tail;
        if (!FileExists(candidate.c_str())) return candidate;
    }
    return {};
}

}  // namespace vrexlog
