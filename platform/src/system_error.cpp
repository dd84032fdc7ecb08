// errno to system error numbers, and the thread's last error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "file_internal.h"
#include "vrex/last_error.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// ENOENT means "no such folder" when the folder part of the path is missing or not a folder.
bool ParentIsFolder(const char* path) {
    try {
        struct stat st;
        return ::stat(vrex::internal::ParentFolder(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } catch (...) {
        return true;
    }
}

}  // namespace

namespace vrex {

DWORD SystemErrorFromErrno(int error, const char* path) noexcept {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            if (path && (!*path || !ParentIsFolder(path))) return ERROR_PATH_NOT_FOUND;
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

namespace internal {

std::string ParentFolder(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    auto slash = folder.rfind('/');
    if (slash == std::string::npos) return ".";
    folder.resize(slash);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "/" : folder;
}

std::string AbsolutePath(const char* path) {
    if (path[0] == '/') return path;
    std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
    if (!cwd) return path;
    std::string result = cwd.get();
    if (result.back() != '/') result += '/';
    return result + path;
}

}  // namespace internal
}  // namespace vrex

DWORD GetLastError() noexcept {
    return t_lastError;
}

void SetLastError(DWORD error) noexcept {
    t_lastError = error;
}
