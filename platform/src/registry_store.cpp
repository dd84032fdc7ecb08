// How the hive file is read and replaced.
//
// Readers take no lock at all: a writer never changes the hive file in place. It writes the whole
// new hive to "<hive>.new", fsyncs it, and renames it over the hive; rename(2) swaps the name in
// one step, so a reader opens either the old inode or the new one and reads a complete hive from
// it. The folder is fsynced after the rename so that the new name survives a power cut.
//
// Writers must not lose each other's changes: each one re-reads the hive after it has the lock
// and changes what it read, so the lock has to cover read, change and rename together. It is an
// flock(2) on a separate file, "<hive>.lock", never on the hive itself, for two reasons:
//   - the hive's inode is replaced by every write, so a lock on it would guard a file that is no
//     longer the hive by the time the next writer comes;
//   - classic POSIX record locks (fcntl F_SETLK) belong to the process: they never conflict
//     between two threads of one process, and closing any descriptor of the file drops them.
//     flock locks belong to the open file description, so two threads that each open the lock
//     file exclude each other exactly as two processes do, and a lock needs only read access, so
//     a user who may read but not write the lock file still queues correctly.
// The lock is released by closing the descriptor, also when the writer dies.
//
// A thread's batch (vrex/registry_batch.h) is one such writer that keeps the lock across many
// changes: it reads the hive once under the lock, its changes are made to that parsed hive, and
// its commit is one replace. Its state is per thread, so another thread of the process is just
// another writer that waits on its own descriptor of the lock file.
//
// Readers share one parsed hive per process and check it at every query with one stat(2) of the
// path: device, inode, size, and modification and change times to the nanosecond. The times are
// needed beside the inode for edits in place. The kept hive's file stays open: a freed inode number
// is handed to the next new file, so two quick renames onto the name could otherwise leave a hive
// of the same size, at the same inode, with times of the same tick. A hive is kept only when its
// bytes were last written well before they were read: file times come from a clock that ticks once
// per scheduler tick, and some file systems keep only whole seconds, so a write in the same tick as
// the read could keep every field as it was (the "racy" stamps git's index guards against in the
// same way). A damaged hive is never kept, so that each failed read notes its own problem for its
// thread.
//
// The read-only attribute is a hive file without any write permission bit. It is tested before
// anything is created and again under the lock, and it holds for root as well (root could
// otherwise rename over any file).
#include "registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "descriptor.h"
#include "exception_status.h"
#include "file_internal.h"
#include "status_text_internal.h"
#include "vrex/file.h"
#include "vrex/registry_batch.h"
#include "vrex/status_text.h"

namespace vrex {

std::string RegistryHivePath() {
    const char* path = std::getenv("VREX_REGISTRY");
    return path && *path ? path : "/etc/vrex/registry.reg";
}

}  // namespace vrex

namespace vrex::reg {
namespace {

using vrex::internal::Descriptor;

DWORD ErrorFromErrno(int error, const std::string& path) {
    return SystemErrorFromErrno(error, path.c_str());
}

// A hive reached through a symbolic link is replaced where it really lives, so the link stays.
std::string ResolvedHivePath() {
    std::string path = RegistryHivePath();
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real)) return real;
    }
    return path;
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Far beyond any hand-kept hive; a larger file is refused before it is read, not slurped.
constexpr off_t kMaxHiveBytes = off_t{64} << 20;

// Only a regular file of a sane size is a hive. A FIFO, a device or a socket at the hive's name
// is reported as a damaged hive (and so never replaced by a writer); a folder is refused as
// opening a folder as a file is.
DWORD CheckHiveFile(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxHiveBytes) return ERROR_BADDB;
    return ERROR_SUCCESS;
}

// The hive at `path` as a stat(2) sees it: ERROR_SUCCESS with *missing when there is none.
DWORD CheckHivePath(const std::string& path, bool* missing) {
    *missing = false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return CheckHiveFile(st);
    if (errno != ENOENT) return ErrorFromErrno(errno, path);
    *missing = true;
    return ERROR_SUCCESS;
}

// The descriptor read from is handed to `opened` when given.
DWORD ReadWholeFile(const std::string& path, std::string* text, bool* missing, struct stat* read,
                    Descriptor* opened) {
    text->clear();
    // Looked at before it is opened: opening a device can act by itself (a tape rewinds, a
    // watchdog starts).
    DWORD status = CheckHivePath(path, missing);
    if (status != ERROR_SUCCESS || *missing) return status;
    // O_NONBLOCK: open(2) of a FIFO waits for a writer, for ever when none comes. O_NOCTTY: a
    // terminal must not become the process's controlling terminal.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return ERROR_SUCCESS;
        }
        return ErrorFromErrno(errno, path);
    }
    Descriptor file(fd);
    // The name may have been pointed elsewhere between the stat and the open.
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrorFromErrno(errno, path);
    status = CheckHiveFile(st);
    if (status != ERROR_SUCCESS) return status;
    *read = st;
    // O_NONBLOCK was for the open only: a regular file under a mandatory lock would fail the
    // reads with EAGAIN instead of waiting.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return ErrorFromErrno(errno, path);
    }
    text->reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno, path);
        }
        if (n == 0) {
            if (opened) *opened = std::move(file);
            return ERROR_SUCCESS;
        }
        text->append(buffer, static_cast<std::size_t>(n));
        // A file that grows while it is read is held to the same bound.
        if (text->size() > static_cast<std::size_t>(kMaxHiveBytes)) return ERROR_BADDB;
    }
}

DWORD LoadFrom(const std::string& path, Hive* hive, bool* missing, struct stat* read,
               Descriptor* opened = nullptr) {
    internal::NoteRegistryProblem({});
    std::string text;
    *missing = false;
    DWORD status = ReadWholeFile(path, &text, missing, read, opened);
    if (status != ERROR_SUCCESS || *missing) return status;
    RegistryProblem problem{0, {}};
    status = ParseHive(text, hive, &problem);
    // Kept for the text of ERROR_BADDB: the status alone does not say where the hive went wrong.
    if (status == ERROR_BADDB && problem.line > 0) {
        internal::NoteRegistryProblem(path + " line " + std::to_string(problem.line) + ": " +
                                      problem.reason);
    }
    return status;
}

// What a stat(2) tells of a hive file that shows it changed.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {0, 0};
    struct timespec changed = {0, 0};

    static FileStamp Of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

long long Nanoseconds(const struct timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Two ticks of the coarsest scheduler clock (100 Hz).
constexpr long long kRacyNanoseconds = 20000000;
// A time in whole seconds may come from a file system that keeps no finer ones (FAT keeps two).
constexpr long long kRacyWholeSecondsNanoseconds = 3000000000;

long long Now() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

class HiveCache {
  public:
    // The kept hive when the file at `path` still has `stamp`.
    HiveSnapshot Find(const std::string& path, const FileStamp& stamp) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!hive_ || path != path_ || !(stamp == stamp_)) return nullptr;
        return hive_;
    }
    // Keeps `hive`, read from the file of `stamp` after `readAt`, unless that file may yet be
    // changed without its stamp showing it.
    void Keep(const std::string& path, const FileStamp& stamp, long long readAt, HiveSnapshot hive,
              Descriptor file) {
        long long window =
            stamp.modified.tv_nsec == 0 ? kRacyWholeSecondsNanoseconds : kRacyNanoseconds;
        if (Nanoseconds(stamp.modified) > readAt - window) {
            hive.reset();
            file = Descriptor(-1);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        path_ = path;
        stamp_ = stamp;
        hive_.swap(hive);
        std::swap(file_, file);  // the old one closes outside the lock
    }
    void Forget() {
        HiveSnapshot old;
        Descriptor file(-1);
        std::lock_guard<std::mutex> guard(mutex_);
        old.swap(hive_);
        std::swap(file_, file);
    }

  private:
    std::mutex mutex_;
    std::string path_;
    FileStamp stamp_;
    HiveSnapshot hive_;
    Descriptor file_{-1};  // holds the inode number of stamp_ (and of hive_)
};

HiveCache& Cache() {
    static auto* cache = new HiveCache;  // readers may come from static destructors
    return *cache;
}

const HiveSnapshot& EmptyHive() {
    static const auto* empty = new HiveSnapshot(std::make_shared<const Hive>());
    return *empty;
}

bool IsReadOnly(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// The hive's folder is made when it is missing (one level, as for a log folder).
DWORD EnsureFolder(const std::string& path) {
    std::string folder = FolderOf(path);
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return ERROR_SUCCESS;
    if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) return ERROR_SUCCESS;
    return ErrorFromErrno(errno, folder);
}

DWORD WriteAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

// Writes the new hive beside the old one and renames it into place.
DWORD ReplaceHive(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    struct stat old;
    bool existed = ::stat(path.c_str(), &old) == 0;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    existed ? 0600 : 0644);
    if (fd < 0) return ErrorFromErrno(errno, temporary);
    Descriptor file(fd);
    auto fail = [&](DWORD status) {
        ::unlink(temporary.c_str());
        return status;
    };
    DWORD status = WriteAll(fd, text, temporary);
    if (status != ERROR_SUCCESS) return fail(status);
    if (existed) {
        // The new file takes the old one's place, permissions and (when we may) owner alike.
        if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(ErrorFromErrno(errno, temporary));
        if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
            [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
        }
    }
    if (::fsync(fd) != 0) return fail(ErrorFromErrno(errno, temporary));
    if (file.Close() != 0) return fail(ErrorFromErrno(errno, temporary));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(ErrorFromErrno(errno, path));
    // The change is made; a folder that cannot be synced does not undo it.
    internal::SyncFolderOf(path.c_str());  // the hive's path is the file system's name
    return ERROR_SUCCESS;
}

// Takes the writers' lock on the hive at its resolved path and reads the hive under it.
DWORD LockAndLoad(std::string* path, Descriptor* lock, Hive* hive) {
    *path = ResolvedHivePath();
    if (IsReadOnly(*path)) return ERROR_ACCESS_DENIED;
    // Neither the lock file nor the folder is made beside a hive that is no regular file (a
    // link to a device would put them in /dev).
    bool missing = false;
    DWORD status = CheckHivePath(*path, &missing);
    if (status != ERROR_SUCCESS) return status;
    status = EnsureFolder(*path);
    if (status != ERROR_SUCCESS) return status;

    std::string lockPath = *path + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ErrorFromErrno(errno, lockPath);
    *lock = Descriptor(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return ErrorFromErrno(errno, lockPath);
    }

    // Another writer may have changed the hive, or its attribute, while we waited.
    if (IsReadOnly(*path)) return ERROR_ACCESS_DENIED;
    struct stat read;
    return LoadFrom(*path, hive, &missing, &read);
}

// Replaces the hive at `path` with `hive`, under the writers' lock.
DWORD StoreHive(const std::string& path, const Hive& hive) {
    // A batch holds the lock for as long as its owner likes; the attribute may be set meanwhile.
    if (IsReadOnly(path)) return ERROR_ACCESS_DENIED;
    std::string text = FormatHive(hive);
    // A hive that no reader would take is not written.
    if (text.size() > static_cast<std::size_t>(kMaxHiveBytes)) return ERROR_CANTWRITE;
    DWORD status = ReplaceHive(path, text);
    // The new file has a stamp of its own anyway; this only spares keeping the old tree alive.
    if (status == ERROR_SUCCESS) Cache().Forget();
    return status;
}

// The calling thread's registry batch (vrex/registry_batch.h). While `hive` is set, this thread
// holds the writers' lock and `hive` stands in for the file in its reads and writes. Without it
// (the batch could not start, or failed) writes give `status` and reads go to the file.
struct ThreadBatch {
    int depth = 0;  // RegistryBatch objects alive on this thread
    std::shared_ptr<Hive> hive;
    std::string path;
    Descriptor lock{-1};
    bool changed = false;  // the file is behind `hive` (or, without it, changes were lost)
    DWORD status = ERROR_SUCCESS;
    std::string problem;  // the note that goes with `status`
};

ThreadBatch& Batch() {
    thread_local ThreadBatch batch;
    return batch;
}

// Lets go of the lock and of the hive: the batch's writes from now on fail with `status`.
void FailBatch(ThreadBatch& batch, DWORD status) noexcept {
    batch.status = status;
    try {
        batch.problem = LastRegistryProblem();
    } catch (...) {
        batch.problem.clear();
    }
    batch.hive.reset();
    batch.lock = Descriptor(-1);
}

void BeginBatch(ThreadBatch& batch) noexcept {
    internal::NoteRegistryProblem({});
    batch.changed = false;
    batch.status = ERROR_SUCCESS;
    batch.problem.clear();
    DWORD status;
    try {
        auto hive = std::make_shared<Hive>();
        status = LockAndLoad(&batch.path, &batch.lock, hive.get());
        if (status == ERROR_SUCCESS) batch.hive = std::move(hive);
    } catch (...) {
        status = internal::StatusOfCurrentException();
    }
    if (status != ERROR_SUCCESS) FailBatch(batch, status);
}

// Leaves the batch; the outermost writes the hive when `commit`, and ends the batch either way.
DWORD LeaveBatch(bool commit) noexcept {
    ThreadBatch& batch = Batch();
    DWORD status = !batch.hive && batch.changed ? batch.status : ERROR_SUCCESS;
    if (--batch.depth > 0) return status;
    if (commit && batch.hive && batch.changed) {
        try {
            status = StoreHive(batch.path, *batch.hive);
        } catch (...) {
            status = internal::StatusOfCurrentException();
        }
    }
    batch.hive.reset();
    batch.lock = Descriptor(-1);  // the next writer may go on
    batch.changed = false;
    batch.status = ERROR_SUCCESS;
    batch.problem.clear();
    return status;
}

}  // namespace

DWORD LoadHive(HiveSnapshot* hive) {
    internal::NoteRegistryProblem({});
    hive->reset();
    if (const ThreadBatch& batch = Batch(); batch.depth > 0 && batch.hive) {
        *hive = batch.hive;
        return ERROR_SUCCESS;
    }
    std::string path = RegistryHivePath();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return ErrorFromErrno(errno, path);
        *hive = EmptyHive();
        return ERROR_SUCCESS;
    }
    DWORD status = CheckHiveFile(st);
    if (status != ERROR_SUCCESS) return status;
    if ((*hive = Cache().Find(path, FileStamp::Of(st)))) return ERROR_SUCCESS;

    long long readAt = Now();
    auto fresh = std::make_shared<Hive>();
    bool missing = false;
    struct stat read;
    Descriptor file(-1);
    status = LoadFrom(path, fresh.get(), &missing, &read, &file);
    if (status != ERROR_SUCCESS) return status;
    if (missing) {
        *hive = EmptyHive();
        return ERROR_SUCCESS;
    }
    *hive = fresh;
    Cache().Keep(path, FileStamp::Of(read), readAt, std::move(fresh), std::move(file));
    return ERROR_SUCCESS;
}

DWORD UpdateHive(const std::function<DWORD(Hive& hive, bool* changed)>& change) {
    internal::NoteRegistryProblem({});
    ThreadBatch& batch = Batch();
    if (batch.depth > 0) {
        if (!batch.hive) {
            internal::NoteRegistryProblem(batch.problem);
            return batch.status;
        }
        bool changed = false;
        DWORD status;
        try {
            status = change(*batch.hive, &changed);
        } catch (...) {
            // The change may have been made in part: none of the batch is written.
            batch.changed = true;
            FailBatch(batch, internal::StatusOfCurrentException());
            throw;
        }
        if (status == ERROR_SUCCESS && changed) batch.changed = true;
        return status;
    }

    std::string path;
    Descriptor lock(-1);
    Hive hive;
    DWORD status = LockAndLoad(&path, &lock, &hive);
    if (status != ERROR_SUCCESS) return status;
    bool changed = false;
    status = change(hive, &changed);
    if (status != ERROR_SUCCESS || !changed) return status;
    return StoreHive(path, hive);
}

}  // namespace vrex::reg

namespace vrex {

RegistryBatch::RegistryBatch() noexcept {
    reg::ThreadBatch& batch = reg::Batch();
    if (batch.depth++ == 0) reg::BeginBatch(batch);
}

RegistryBatch::~RegistryBatch() {
    if (!ended_) reg::LeaveBatch(false);
}

DWORD RegistryBatch::Commit() noexcept {
    if (ended_) return ERROR_SUCCESS;
    ended_ = true;
    return reg::LeaveBatch(true);
}

}  // namespace vrex
