#include "vrex/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_internal.h"

namespace vrex {

FolderWatch::~FolderWatch() {
    Close();
}

void FolderWatch::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

DWORD FolderWatch::Open(const char* folder, unsigned kinds) noexcept {
    Close();
    std::string name;
    if (DWORD error = internal::SystemName(folder, &name); error != 0) return error;
    // IN_CLOEXEC: a program that the follower starts must not inherit the watch.
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return SystemErrorFromErrno(errno);
    // IN_MODIFY covers writes and cuts (truncate), IN_ATTRIB a link count gone to 0 while the
    // file is open elsewhere; these and IN_CLOSE_WRITE come with every write and close in the
    // folder, so only a watcher that asks gets them. IN_ONLYDIR refuses a path that is no folder.
    std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (kinds & kChanged) mask |= IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
    if (kinds & kCreated) mask |= IN_CREATE | IN_MOVED_TO;
    if (kinds & kRemoved) mask |= IN_DELETE | IN_MOVED_FROM;
    if (::inotify_add_watch(fd, name.c_str(), mask) < 0) {
        const int error = errno;
        ::close(fd);
        return error == ENOENT ? ERROR_PATH_NOT_FOUND : SystemErrorFromErrno(error);
    }
    fd_ = fd;
    return ERROR_SUCCESS;
}

DWORD FolderWatch::Wait(int timeoutMs, std::vector<Event>* events) noexcept {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    try {
        struct pollfd ready = {fd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, timeoutMs);
        if (n < 0) return errno == EINTR ? ERROR_SUCCESS : SystemErrorFromErrno(errno);
        if (n == 0) return ERROR_SUCCESS;
        // Aligned for struct inotify_event, as inotify(7) asks of the buffer.
        alignas(struct inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return ERROR_SUCCESS;
                return SystemErrorFromErrno(errno);
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                unsigned kinds = 0;
                if (event->mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_Q_OVERFLOW))
                    kinds |= kChanged;
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreated;
                if (event->mask & (IN_DELETE | IN_MOVED_FROM)) kinds |= kRemoved;
                // IN_IGNORED follows the self events, and comes alone when the file system goes.
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
                    kinds |= kGone;
                if (kinds) {
                    events->push_back(
                        Event{event->len ? std::string(event->name) : std::string(), kinds});
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace vrex
