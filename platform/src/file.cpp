// vrex::File: one open file with the platform's access rights and share modes.
#include "vrex/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "file_internal.h"

namespace vrex {
namespace {

constexpr DWORD kKnownAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr DWORD kKnownShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A file can vanish or be replaced between open() and the share check; each time that happens
// the open starts over, a few times at most.
constexpr int kOpenAttempts = 16;
// pread/pwrite move at most this much at once.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

int OpenRetrying(const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

unsigned ShareKinds(DWORD share) {
    return ((share & FILE_SHARE_READ) ? internal::kShareRead : 0) |
           ((share & FILE_SHARE_WRITE) ? internal::kShareWrite : 0) |
           ((share & FILE_SHARE_DELETE) ? internal::kShareDelete : 0);
}

// Removing the entry needs write and search permission on its folder. Asked before the open so
// that a delete-on-close handle that could never delete is refused rather than closed silently.
DWORD CheckFolderAllowsDelete(const std::string& path) {
    std::string folder = internal::ParentFolder(path);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return 0;
    return SystemErrorFromErrno(errno, path.c_str());
}

// Gives a file just created the permission bits of `model`. The umask would take bits away at
// creation and the folder's set-group-ID bit would hand the file to the folder's group, so the
// group comes first, then the exact bits. Where the group cannot be the model's, the group bits
// are dropped: they would let a different group read the file.
DWORD TakePermissions(int fd, const struct stat& created, const struct stat& model,
                      mode_t readOnlyMask) {
    mode_t bits = model.st_mode & 0777 & readOnlyMask;
    if (created.st_gid != model.st_gid && ::fchown(fd, static_cast<uid_t>(-1), model.st_gid) != 0)
        bits &= ~mode_t{070};
    if (::fchmod(fd, bits) != 0) return SystemErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// A file that an open created and then failed on is taken away again, as a failed CreateFile
// leaves no file behind. The name was visible from the moment of O_CREAT, so another handle may
// have the file open by now: it is removed only as the exclusive delete would remove it, with
// nobody else holding it, and only while the path still names it (lstat: never through a link
// put there meanwhile).
class CreatedEntry {
  public:
    CreatedEntry(const char* name, int fd, bool writable, bool created) noexcept
        : name_(name), fd_(fd), writable_(writable), armed_(created) {}
    CreatedEntry(const CreatedEntry&) = delete;
    CreatedEntry& operator=(const CreatedEntry&) = delete;
    ~CreatedEntry() {
        if (!armed_) return;
        if (internal::TakeShareLocks(fd_, writable_, internal::kShareDelete, 0) != 0) return;
        struct stat held, named;
        if (::fstat(fd_, &held) == 0 && ::lstat(name_, &named) == 0 && SameFile(held, named)) {
            ::unlink(name_);
        }
    }
    void Keep() noexcept { armed_ = false; }

  private:
    const char* name_;
    int fd_;
    bool writable_;
    bool armed_;
};

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      position_(std::exchange(other.position_, 0)),
      access_(std::exchange(other.access_, 0)),
      deleteOnClose_(std::exchange(other.deleteOnClose_, false)),
      noFollow_(std::exchange(other.noFollow_, false)),
      created_(std::exchange(other.created_, false)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        position_ = std::exchange(other.position_, 0);
        access_ = std::exchange(other.access_, 0);
        deleteOnClose_ = std::exchange(other.deleteOnClose_, false);
        noFollow_ = std::exchange(other.noFollow_, false);
        created_ = std::exchange(other.created_, false);
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
    }
    return *this;
}

File::~File() {
    Close();
}

DWORD File::Open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 const File* model) noexcept {
    try {
        Close();
        if (!path || (access & ~kKnownAccess) || (share & ~kKnownShare) ||
            disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
            (flags & FILE_FLAG_OVERLAPPED)) {
            return ERROR_INVALID_PARAMETER;
        }
        if (!*path) return ERROR_PATH_NOT_FOUND;
        const bool reads = access & GENERIC_READ;
        const bool writes = access & GENERIC_WRITE;
        const bool deleteOnClose = flags & FILE_FLAG_DELETE_ON_CLOSE;
        const bool deletes = (access & DELETE) || deleteOnClose;
        const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        if (disposition == TRUNCATE_EXISTING && !writes) return ERROR_INVALID_PARAMETER;
        const unsigned accessKinds = (reads ? internal::kShareRead : 0) |
                                     (writes ? internal::kShareWrite : 0) |
                                     (deletes ? internal::kShareDelete : 0);
        // A handle that only writes still needs a readable descriptor for its shared locks.
        const bool writableFd = writes || truncates;
        int openFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (writableFd ? O_RDWR : O_RDONLY);
        if (flags & FILE_FLAG_WRITE_THROUGH) openFlags |= O_DSYNC;
        const mode_t readOnlyMask = (flags & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
        mode_t mode = 0666 & readOnlyMask;
        struct stat modelStat = {};
        if (model) {
            if (!model->IsOpen()) return ERROR_INVALID_HANDLE;
            if (::fstat(model->fd_, &modelStat) != 0) return SystemErrorFromErrno(errno);
            // Created with the owner's bits only, so that nobody else can open the new file
            // before it has the model's group and bits.
            mode = modelStat.st_mode & 0700 & readOnlyMask;
        }
        const bool mayCreate =
            disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
        // O_NOFOLLOW refuses a final symbolic link only; links in the folders above stay followed.
        const bool noFollow = flags & FILE_FLAG_OPEN_REPARSE_POINT;
        if (noFollow) openFlags |= O_NOFOLLOW;
        // lstat for the check after locking, or a link put in place meanwhile that points at the
        // opened file would pass it.
        auto nameStat = noFollow ? ::lstat : ::stat;

        std::string absolute;
        std::string shown;
        if (DWORD e = internal::OpenedNames(path, &absolute, &shown)) return e;
        const char* name = absolute.c_str();
        if (deletes) {
            if (DWORD e = CheckFolderAllowsDelete(absolute)) return e;
        }

        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            bool created = false;
            int fd = -1;
            if (mayCreate) {
                fd = OpenRetrying(name, openFlags | O_CREAT | O_EXCL, mode);
                created = fd >= 0;
                if (fd < 0 && errno == EEXIST && disposition != CREATE_NEW) {
                    fd = OpenRetrying(name, openFlags, 0);
                    if (fd < 0 && errno == ENOENT) continue;  // removed in between
                }
            } else {
                fd = OpenRetrying(name, openFlags, 0);
            }
            if (fd < 0) {
                if (noFollow && errno == ELOOP) return ERROR_ACCESS_DENIED;
                return SystemErrorFromErrno(errno, name);
            }
            internal::Descriptor descriptor(fd);
            // Destroyed before `descriptor`, while the file is still open to compare with.
            CreatedEntry undoCreate(name, fd, writableFd, created);

            // O_NONBLOCK only kept a FIFO from blocking the open; such files are refused below.
            int status = ::fcntl(fd, F_GETFL);
            if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
                return SystemErrorFromErrno(errno);
            }
            struct stat opened;
            if (::fstat(fd, &opened) != 0) return SystemErrorFromErrno(errno);
            if (!S_ISREG(opened.st_mode)) return ERROR_ACCESS_DENIED;
            // The read-only attribute: no write bit at all. Root passes permission checks, so
            // this is checked here and not left to open().
            if (!created && (writes || truncates || deletes) && !(opened.st_mode & 0222)) {
                return ERROR_ACCESS_DENIED;
            }
            if (created && model) {
                if (DWORD e = TakePermissions(fd, opened, modelStat, readOnlyMask)) return e;
            }

            if (DWORD e =
                    internal::TakeShareLocks(fd, writableFd, accessKinds, ShareKinds(share))) {
                return e;
            }
            // Holding the locks, make sure the path still names this file: a delete-on-close
            // handle unlinks while it holds its own locks, so whoever passed the check after it
            // finds the path gone or pointing elsewhere here.
            struct stat named;
            if (nameStat(name, &named) != 0 || !SameFile(named, opened)) continue;

            if (truncates && !created && ::ftruncate(fd, 0) != 0)
                return SystemErrorFromErrno(errno);
            if (created) {
                if (DWORD e = internal::SyncFolderOf(name)) return e;
            }

            undoCreate.Keep();
            fd_ = descriptor.Release();
            position_ = 0;
            access_ = access | (deleteOnClose ? DELETE : 0);
            deleteOnClose_ = deleteOnClose;
            noFollow_ = noFollow;
            created_ = created;
            path_ = std::move(absolute);
            name_ = std::move(shown);
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

DWORD File::Close() noexcept {
    if (fd_ < 0) return ERROR_SUCCESS;
    DWORD result = ERROR_SUCCESS;
    bool unlinked = false;
    if (deleteOnClose_) {
        // Unlinked while the locks still keep every other opener out; but never an entry that
        // has come to name another file meanwhile.
        struct stat held, named;
        auto nameStat = noFollow_ ? ::lstat : ::stat;
        if (::fstat(fd_, &held) == 0 && nameStat(path_.c_str(), &named) == 0 &&
            SameFile(held, named)) {
            if (::unlink(path_.c_str()) == 0) {
                unlinked = true;
            } else {
                result = SystemErrorFromErrno(errno, path_.c_str());
            }
        }
    }
    // close() is not retried: on Linux the descriptor is gone even when it reports EINTR.
    if (::close(fd_) != 0 && errno != EINTR && result == ERROR_SUCCESS) {
        result = SystemErrorFromErrno(errno);
    }
    fd_ = -1;
    position_ = 0;
    access_ = 0;
    deleteOnClose_ = false;
    noFollow_ = false;
    if (unlinked) {
        DWORD synced = internal::SyncFolderOf(path_.c_str());
        if (result == ERROR_SUCCESS) result = synced;
    }
    return result;
}

DWORD File::ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) noexcept {
    if (read) *read = 0;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!(access_ & GENERIC_READ)) return ERROR_ACCESS_DENIED;
    if (offset < 0 || !read || (!buffer && n > 0)) return ERROR_INVALID_PARAMETER;
    std::size_t done = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (done < n) {
        ssize_t got = ::pread(fd_, bytes + done, std::min(n - done, kMaxChunk),
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            *read = done;
            return SystemErrorFromErrno(errno);
        }
        if (got == 0) break;  // end of file
        done += static_cast<std::size_t>(got);
    }
    *read = done;
    return ERROR_SUCCESS;
}

DWORD File::WriteAt(std::int64_t offset, const void* buffer, std::size_t n) noexcept {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    if (offset < 0 || (!buffer && n > 0)) return ERROR_INVALID_PARAMETER;
    std::size_t done = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    while (done < n) {
        ssize_t put = ::pwrite(fd_, bytes + done, std::min(n - done, kMaxChunk),
                               static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (put < 0) {
            if (errno == EINTR) continue;
            return SystemErrorFromErrno(errno);
        }
        if (put == 0) return ERROR_DISK_FULL;  // no progress and no reason: treat as full
        done += static_cast<std::size_t>(put);
    }
    return ERROR_SUCCESS;
}

DWORD File::WriteAt(std::int64_t offset, std::span<const Piece> pieces) noexcept {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    if (offset < 0) return ERROR_INVALID_PARAMETER;
    try {
        std::vector<iovec> vectors;
        vectors.reserve(pieces.size());
        for (const Piece& piece : pieces) {
            if (piece.size == 0) continue;
            if (!piece.data) return ERROR_INVALID_PARAMETER;
            vectors.push_back({const_cast<void*>(piece.data), piece.size});
        }
        if (vectors.size() == 1) return WriteAt(offset, vectors[0].iov_base, vectors[0].iov_len);
        // pwritev may write less than asked (a signal, a full disk, more than IOV_MAX pieces);
        // the rest goes again from where it stopped, the piece it stopped in trimmed in place.
        std::size_t first = 0;
        std::int64_t at = offset;
        while (first < vectors.size()) {
            const int count =
                static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
            ssize_t put = ::pwritev(fd_, vectors.data() + first, count, static_cast<off_t>(at));
            if (put < 0) {
                if (errno == EINTR) continue;
                return SystemErrorFromErrno(errno);
            }
            if (put == 0) return ERROR_DISK_FULL;  // no progress and no reason: treat as full
            at += put;
            auto done = static_cast<std::size_t>(put);
            while (first < vectors.size() && done >= vectors[first].iov_len) {
                done -= vectors[first].iov_len;
                ++first;
            }
            if (done > 0) {
                vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + done;
                vectors[first].iov_len -= done;
            }
        }
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD File::GetSize(std::int64_t* size) noexcept {
    if (size) *size = 0;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!size) return ERROR_INVALID_PARAMETER;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return SystemErrorFromErrno(errno);
    *size = st.st_size;
    return ERROR_SUCCESS;
}

DWORD File::SetSize(std::int64_t size) noexcept {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    if (size < 0) return ERROR_INVALID_PARAMETER;
    for (;;) {
        if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return ERROR_SUCCESS;
        if (errno != EINTR) return SystemErrorFromErrno(errno);
    }
}

DWORD File::Flush() noexcept {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    for (;;) {
        if (::fdatasync(fd_) == 0) return ERROR_SUCCESS;
        if (errno != EINTR) return SystemErrorFromErrno(errno);
    }
}

DWORD File::Seek(std::int64_t position) noexcept {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (position < 0) return ERROR_NEGATIVE_SEEK;
    position_ = position;
    return ERROR_SUCCESS;
}

DWORD File::SeekToEnd(std::int64_t* newPosition) noexcept {
    std::int64_t size = 0;
    if (DWORD e = GetSize(&size)) return e;
    position_ = size;
    if (newPosition) *newPosition = size;
    return ERROR_SUCCESS;
}

DWORD File::Read(void* buffer, std::size_t n, std::size_t* read) noexcept {
    std::size_t got = 0;
    DWORD e = ReadAt(position_, buffer, n, &got);
    position_ += static_cast<std::int64_t>(got);
    if (read) *read = got;
    return e;
}

DWORD File::Write(const void* buffer, std::size_t n) noexcept {
    if (DWORD e = WriteAt(position_, buffer, n)) return e;
    position_ += static_cast<std::int64_t>(n);
    return ERROR_SUCCESS;
}

DWORD internal::SyncFolderOf(const char* name) noexcept {
    try {
        if (!name || !*name) return ERROR_INVALID_PARAMETER;
        std::string folder = internal::ParentFolder(name);
        int fd = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) return SystemErrorFromErrno(errno, folder.c_str());
        internal::Descriptor descriptor(fd);
        for (;;) {
            if (::fsync(fd) == 0) return ERROR_SUCCESS;
            if (errno == EINTR) continue;
            // Some file systems cannot sync a folder; nothing more can be done there.
            if (errno == EINVAL) return ERROR_SUCCESS;
            return SystemErrorFromErrno(errno);
        }
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace vrex
