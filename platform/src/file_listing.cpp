// vrex::FolderListing: a folder's names through readdir(3), converted to the ANSI code page.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "file_internal.h"
#include "vrex/folder_listing.h"

namespace vrex {

FolderListing::~FolderListing() {
    Close();
}

DWORD FolderListing::Open(const char* folder) noexcept {
    Close();
    std::string name;
    if (DWORD e = internal::SystemName(folder, &name)) return e;
    if (name.empty()) return ERROR_PATH_NOT_FOUND;
    // Opened by hand rather than by opendir(3) so that O_CLOEXEC is certain: a descriptor left
    // open across another thread's fork and exec would leak into that child.
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A missing folder is "path not found", as for the platform's "<folder>\*".
    if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : SystemErrorFromErrno(errno);
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        DWORD error = SystemErrorFromErrno(errno);
        ::close(fd);
        return error;
    }
    stream_ = stream;
    return ERROR_SUCCESS;
}

DWORD FolderListing::Next(std::string* name) noexcept {
    if (!stream_) return ERROR_INVALID_HANDLE;
    if (!name) return ERROR_INVALID_PARAMETER;
    try {
        for (;;) {
            // readdir(3) tells the end from a failure only by errno.
            errno = 0;
            const dirent* entry = ::readdir(static_cast<DIR*>(stream_));
            if (!entry) return errno == 0 ? ERROR_NO_MORE_FILES : SystemErrorFromErrno(errno);
            if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
            if (internal::AnsiFromSystem(entry->d_name, name)) return ERROR_SUCCESS;
        }
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;  // the conversion throws std::bad_alloc only
    }
}

void FolderListing::Close() noexcept {
    // closedir(3) closes the descriptor too; it is not retried on EINTR, as close(2) is not.
    if (stream_) ::closedir(static_cast<DIR*>(std::exchange(stream_, nullptr)));
}

}  // namespace vrex
