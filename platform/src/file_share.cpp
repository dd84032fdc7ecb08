// Share modes on POSIX.
//
// The platform's rule: a new handle may open a file only if what it wants to do (read, write,
// delete) is allowed by the sharing of every handle already open on the file, and what every
// open handle does is allowed by the new handle's sharing. A refusal is a sharing violation, 32.
// The store relies on it to keep a log to one writer across processes, and the exclusive delete
// relies on it to remove only a file that nobody holds.
//
// POSIX has no share modes, and the obvious stand-ins each break in a way that matters here:
//
//   * Classic fcntl() record locks (F_SETLK) belong to the process, not to the descriptor. Two
//     handles of one process never conflict, so the open-log table's second opener and the
//     exclusive delete inside the same process would both pass. Worse, closing ANY descriptor of
//     the file in the process drops every lock the process holds on it: a FileExists-style probe,
//     a library that opens the log to read it, or the delete attempt that fails would silently
//     strip the store's deny-write. SQLite's os_unix.c spends a whole layer (inode tables, pending
//     close lists) working around exactly that; we avoid it instead.
//
//   * flock() is per open file description but whole-file and only shared/exclusive, so it
//     cannot express "I read, I let others read but not write" against "I write, I let others
//     read". On NFS it is emulated with fcntl locks and inherits their problems.
//
//   * O_EXCL, lock files or link counts say nothing about who holds a file open, and a lock file
//     left by a crashed process would block the log forever.
//
//   * Mandatory locking is gone from Linux, and would be the wrong thing anyway: share modes
//     govern opens, not reads and writes.
//
// What we use: open-file-description locks (F_OFD_SETLK, F_OFD_GETLK; Linux 3.15). They belong
// to the open file description that open() returned, so two handles of one process conflict
// like two processes do, closing some other descriptor of the file drops nothing, and the kernel
// releases them when the handle closes or its process dies, so a crash never leaves a file
// locked. They are advisory: they govern only the openers that go through this layer.
//
// Each handle holds shared (read) locks on single bytes that describe it, far beyond any offset
// that the log format can reach, so they never touch data (locks beyond the end of a file are
// legal and do not grow it):
//
//     kLockBase + 0   gate
//     kLockBase + 1   access read       held by a handle that reads
//     kLockBase + 2   access write      held by a handle that writes
//     kLockBase + 3   access delete     held by a handle that deletes (delete-on-close)
//     kLockBase + 4   deny read         held by a handle that does not share read
//     kLockBase + 5   deny write        held by a handle that does not share write
//     kLockBase + 6   deny delete       held by a handle that does not share delete
//
// Shared locks never conflict with each other, so any number of handles hold the same byte. A
// new handle finds out whether some OTHER handle holds a byte by asking F_OFD_GETLK whether an
// exclusive lock on it could be placed: our own description's locks never conflict with
// themselves, so the answer speaks of the others only. The rule then reads: for each kind K the
// new handle does, "deny K" must be free; for each kind K it does not share, "access K" must be
// free.
//
// Checking and taking must be one step, or two openers could each check before the other takes
// and both pass. The gate byte makes it one: an opener takes the gate exclusively (F_OFD_SETLKW,
// a short wait), takes its own bytes, checks the others, and drops the gate. The catch is that
// the kernel lets a descriptor place an exclusive lock only if it is open for writing, and a
// handle that only reads a read-only file cannot be. Such an opener takes the gate shared: it
// still excludes every writing opener, and against other read-only openers the order "take own
// bytes, then check" is what keeps them apart: of two that conflict, whichever checks second sees
// the other's bytes, so they never both pass (at worst, when they check at the same moment,
// both are refused, which only two read-only openers that deny each other reading can meet).
// A refused opener drops its bytes before it drops the gate, so nobody sees a handle that is
// not going to exist.
//
// What it does not cover, and who covers it:
//   * The lock says nothing about the path. A file can be unlinked or replaced between open()
//     and taking the locks; File::Open checks afterwards that the path still names its inode
//     and otherwise opens again, and the delete-on-close handle unlinks while it still holds its
//     locks, so no later opener gets past the check on a file that is about to vanish.
//   * A handle needs a readable descriptor to hold shared locks, so a handle that only writes
//     is opened read-write underneath (File refuses reads through it all the same).
//   * A child that inherits the descriptor across fork() shares the description and its locks,
//     as an inherited handle does on the original platform; descriptors are O_CLOEXEC.
//   * Locks on NFS depend on the server's lock manager.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_internal.h"
#include "vrex/file_holders.h"

namespace vrex::internal {
namespace {

constexpr off_t kLockBase = off_t{1} << 31;
constexpr off_t kGate = kLockBase + 0;
constexpr off_t kDenyByte[] = {kLockBase + 4, kLockBase + 5, kLockBase + 6};
constexpr unsigned kKinds[] = {kShareRead, kShareWrite, kShareDelete};

struct flock LockRecord(short type, off_t start, off_t length) {
    struct flock record = {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    record.l_start = start;
    record.l_len = length;
    record.l_pid = 0;  // must be 0 for open-file-description locks
    return record;
}

// 0 on success, else errno.
int SetLock(int fd, short type, off_t start, off_t length, bool wait) {
    struct flock record = LockRecord(type, start, length);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &record) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

DWORD LockFailure(int error) {
    // Someone outside the layer holds an exclusive lock on one of our bytes.
    if (error == EAGAIN || error == EACCES) return ERROR_SHARING_VIOLATION;
    return SystemErrorFromErrno(error);
}

DWORD TakeAndCheck(int fd, unsigned access, unsigned share) {
    for (int i = 0; i < 3; ++i) {
        if (access & kKinds[i]) {
            if (int e = SetLock(fd, F_RDLCK, kAccessByte[i], 1, false)) return LockFailure(e);
        }
        if (!(share & kKinds[i])) {
            if (int e = SetLock(fd, F_RDLCK, kDenyByte[i], 1, false)) return LockFailure(e);
        }
    }
    for (int i = 0; i < 3; ++i) {
        bool held = false;
        if (access & kKinds[i]) {
            if (int e = HeldByOthers(fd, kDenyByte[i], &held)) return SystemErrorFromErrno(e);
            if (held) return ERROR_SHARING_VIOLATION;
        }
        if (!(share & kKinds[i])) {
            if (int e = HeldByOthers(fd, kAccessByte[i], &held)) return SystemErrorFromErrno(e);
            if (held) return ERROR_SHARING_VIOLATION;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

const off_t kAccessByte[3] = {kLockBase + 1, kLockBase + 2, kLockBase + 3};

int HeldByOthers(int fd, off_t byte, bool* held) {
    struct flock record = LockRecord(F_WRLCK, byte, 1);
    if (::fcntl(fd, F_OFD_GETLK, &record) != 0) return errno;
    *held = record.l_type != F_UNLCK;
    return 0;
}

DWORD TakeShareLocks(int fd, bool canWriteLock, unsigned access, unsigned share) noexcept {
    if (int e = SetLock(fd, canWriteLock ? F_WRLCK : F_RDLCK, kGate, 1, true)) {
        return SystemErrorFromErrno(e);
    }
    DWORD result = TakeAndCheck(fd, access, share);
    if (result != ERROR_SUCCESS) SetLock(fd, F_UNLCK, kLockBase + 1, 6, false);
    SetLock(fd, F_UNLCK, kGate, 1, false);
    return result;
}

}  // namespace vrex::internal

namespace vrex {

DWORD OthersHoldFile(const File& file, DWORD access, bool* held) noexcept {
    if (!held) return ERROR_INVALID_PARAMETER;
    if (!file.IsOpen()) return ERROR_INVALID_HANDLE;
    *held = false;
    const DWORD kinds[] = {GENERIC_READ, GENERIC_WRITE, DELETE};
    for (int i = 0; i < 3; ++i) {
        if (!(access & kinds[i])) continue;
        bool byte = false;
        // Asked, never taken: the question denies nobody anything.
        if (int e = internal::HeldByOthers(file.Descriptor(), internal::kAccessByte[i], &byte))
            return SystemErrorFromErrno(e);
        *held = *held || byte;
    }
    return ERROR_SUCCESS;
}

}  // namespace vrex
