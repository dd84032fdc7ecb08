// The platform's path-based calls: attributes, folders, deleting a file. Each takes its path in
// the ANSI code page and hands the kernel the file system's name for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "file_internal.h"

namespace {

using vrex::internal::Report;
using vrex::internal::SyncFolderOf;
using vrex::internal::SystemName;

// The process's umask, read without changing it (umask(2) can only swap, which would race with
// other threads creating files). 022 when /proc cannot tell.
mode_t CurrentUmask() {
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

constexpr DWORD kKnownMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

DWORD MoveError(int error, const char* path) {
    if (error == EEXIST || error == ENOTEMPTY) return ERROR_ALREADY_EXISTS;
    if (error == EXDEV) return ERROR_NOT_SAME_DEVICE;
    return vrex::SystemErrorFromErrno(error, path);
}

// rename(2) without replacing: renameat2's RENAME_NOREPLACE checks and renames in one step. A
// file system that lacks it (EINVAL; ENOSYS on old kernels) gets link(2), which also never
// replaces, then unlink(2) of the old name; a failed unlink takes the new name back, so the file
// is never left under both.
int RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from, to) != 0) return errno;
    if (::unlink(from) != 0) {
        const int error = errno;
        ::unlink(to);
        return error;
    }
    return 0;
}

}  // namespace

DWORD GetFileAttributesA(LPCSTR path) noexcept {
    std::string name;
    if (DWORD e = SystemName(path, &name)) {
        SetLastError(e);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
        SetLastError(vrex::SystemErrorFromErrno(errno, name.c_str()));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) noexcept {
    std::string name;
    if (DWORD e = SystemName(path, &name)) return Report(e);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0)
        return Report(vrex::SystemErrorFromErrno(errno, name.c_str()));
    // A folder without write bits would refuse new entries here, which the attribute does not
    // mean on the original platform; folders are left as they are.
    if (S_ISDIR(st.st_mode)) return Report(ERROR_SUCCESS);
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        wanted = mode & ~mode_t{0222};
    } else if (!(mode & 0222)) {
        wanted = mode | (((mode & 0444) >> 1) & ~CurrentUmask());
        if (!(wanted & 0222)) wanted |= 0200;  // the owner at least, or the file stays read-only
    }
    if (wanted != mode && ::chmod(name.c_str(), wanted) != 0) {
        return Report(vrex::SystemErrorFromErrno(errno, name.c_str()));
    }
    return Report(ERROR_SUCCESS);
}

BOOL CreateDirectoryA(LPCSTR path, void* /*security*/) noexcept {
    std::string name;
    if (DWORD e = SystemName(path, &name)) return Report(e);
    if (::mkdir(name.c_str(), 0777) != 0) {
        if (errno == EEXIST) return Report(ERROR_ALREADY_EXISTS);
        return Report(vrex::SystemErrorFromErrno(errno, name.c_str()));
    }
    // The folder exists now whatever the sync says; it only makes the entry last.
    SyncFolderOf(name.c_str());
    return Report(ERROR_SUCCESS);
}

BOOL RemoveDirectoryA(LPCSTR path) noexcept {
    std::string name;
    if (DWORD e = SystemName(path, &name)) return Report(e);
    if (::rmdir(name.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return Report(ERROR_DIR_NOT_EMPTY);
        return Report(vrex::SystemErrorFromErrno(errno, name.c_str()));
    }
    SyncFolderOf(name.c_str());
    return Report(ERROR_SUCCESS);
}

// As the platform does it: an open for delete access that lets others keep reading and writing,
// so only a handle that does not share delete stands in the way, then the close removes it.
BOOL DeleteFileA(LPCSTR path) noexcept {
    vrex::File file;
    DWORD error = file.Open(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
    if (error == ERROR_SUCCESS) error = file.Close();
    return Report(error);
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags) noexcept {
    if (!existing || !newName || (flags & ~kKnownMoveFlags)) return Report(ERROR_INVALID_PARAMETER);
    std::string from, to;
    if (DWORD e = SystemName(existing, &from)) return Report(e);
    if (DWORD e = SystemName(newName, &to)) return Report(e);
    int error = 0;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        if (::rename(from.c_str(), to.c_str()) != 0) error = errno;
    } else {
        error = RenameNoReplace(from.c_str(), to.c_str());
    }
    if (error != 0) return Report(MoveError(error, error == ENOENT ? from.c_str() : to.c_str()));
    if (flags & MOVEFILE_WRITE_THROUGH) {
        try {
            if (DWORD e = SyncFolderOf(to.c_str())) return Report(e);
            if (vrex::internal::ParentFolder(from) != vrex::internal::ParentFolder(to)) {
                if (DWORD e = SyncFolderOf(from.c_str())) return Report(e);
            }
        } catch (...) {
            return Report(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    return Report(ERROR_SUCCESS);
}
