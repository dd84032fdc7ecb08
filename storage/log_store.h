// One dictionary's log file and the ordered list of its live records.
//
// The store holds its file open, for reading and writing with writing denied to every other
// opener, from Open to Close, and writes each change to the file at once, flushed before the
// operation returns (log_format.h has the bytes). Position 0 is the oldest live record;
// removing a record moves every later one down by one.
//
// Record operations (GetCount, ReadRecord, AddRecord, DeleteRecord, Clear) may come from any
// thread. Changes (AddRecord, DeleteRecord, Clear) join one queue and take effect in its order:
// the change at the front writes for itself and for every append queued right behind it (up to
// kGroupBytes), with one flush for them all, and then hands each its own result, so appenders
// share their flushes and none waits for more than the groups ahead of it. A change returns only
// once it is on the disk; the list shows a record only from then on. The file and the list are
// read and changed under the store's lock, which a group holds from its first write to its
// flush. The owner calls Open, Load and Close only while nobody else can reach the store; they
// take the lock all the same, so that clang's lock analysis holds every guarded field to it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "storage/log_file.h"
#include "storage/record_list.h"
#include "vrex/oleauto.h"
#include "vrex/sync.h"

namespace vrexlog {

class CLogStore {
  public:
    // Lets a test put its own layer (one that fails on request, or plays a power cut) between
    // the store and the file that Open or Load opened.
    using FileWrapper = std::function<std::unique_ptr<LogFile>(std::unique_ptr<LogFile>)>;

    CLogStore();
    explicit CLogStore(FileWrapper wrapper);
    CLogStore(const CLogStore&) = delete;
    CLogStore& operator=(const CLogStore&) = delete;
    virtual ~CLogStore();

    // Binds the store to the log file at `path` (8-bit text, ANSI code page), closing whatever
    // it held: an existing file is loaded, a missing one created (its folder synced) and then
    // read like an existing one, since another opener may have written to it before this store
    // held it.
    // E_POINTER for a null path; a failed open or creation gives its system error as an
    // HRESULT: 0x80070003 for a missing folder, 0x80070020 for a file held open elsewhere,
    // 0x80070005 for a read-only file; the file is then unchanged.
    HRESULT Open(const char* path);
    // Opens an existing file and counts its records; where each one lies is listed at the first
    // read or delete, so that an open for an append or a count walks the file once and keeps no
    // list. A damaged file is kept: it is first copied beside itself whole, as
    // <path>.damaged-<YYYYMMDD-HHMMSS> (synced), then cut where the damage begins, and the store
    // opens on the sound records before it. A last record cut short (it claims more bytes than
    // the file has), which a scan passes, counts as damage here: the next append would land
    // inside it and be lost to every later scan.
    HRESULT Load(const char* path);
    // Closes the file and forgets all records.
    HRESULT Close();
    bool IsOpen() const noexcept { return file_ != nullptr; }

    // Every record operation gives E_UNEXPECTED on a closed store; those that take a position
    // give E_INVALIDARG for one outside 0 .. count - 1; null out pointers are refused with
    // E_POINTER before the lock is taken. The first ReadRecord or DeleteRecord lists the records
    // and gives E_FAIL, changing nothing, when the file no longer holds those that were counted
    // (a program that ignores share modes wrote to it).
    HRESULT GetCount(LONG* count);
    // The record's texts come back as new automation strings and its data as a new value
    // (VT_EMPTY or a byte array with lower bound 0), all owned by the caller; `Data` is
    // overwritten, not cleared. E_UNEXPECTED when the record's fields do not fit in its Length.
    HRESULT ReadRecord(LONG Item, BSTR* User, DATE* Date, BSTR* SDescription, BSTR* FDescription,
                       LONG* Type, VARIANT* Data);
    // Appends a record; the texts are converted to the ANSI code page (a null string is empty,
    // a text ends at its first zero character). E_INVALIDARG, with the file untouched, for data
    // other than VT_EMPTY or a one-dimensional byte array; E_OUTOFMEMORY when a text cannot be
    // converted. `count`, when given, receives the number of records right after this one was
    // added (its position plus one), whatever changes follow.
    HRESULT AddRecord(BSTR User, DATE Date, BSTR SDescription, BSTR FDescription, LONG Type,
                      const VARIANT& Data, LONG* count = nullptr);
    HRESULT DeleteRecord(LONG Item);
    // Cuts the file to 0 bytes first; the records are forgotten only once the cut is made, so
    // that the list and the file never disagree.
    HRESULT Clear();

    // From now on every change, also one already queued, gives `refusal` (a destroyed log's
    // E_ABORT); a group being written finishes first. Close, and so Open, lifts it.
    void RefuseChanges(HRESULT refusal);

    // Changes in the queue now, the one being written included; for tests that must know that
    // a group has formed, and for diagnosis.
    std::size_t QueuedChanges();

    // The most bytes of records one group writes; the first append of a group always goes.
    static constexpr std::int64_t kGroupBytes = 1 << 20;
    // The most changes one group takes.
    static constexpr std::size_t kGroupChanges = 64;
    // How often the front of the queue yields, at most, for the last group's appenders to
    // come back before it writes.
    static constexpr int kMaxYields = 64;

    // The system error behind the last failure on the disk (0 when there was none), kept for
    // diagnosis: a failed change says only E_FAIL, and this says why, as a log of the held file
    // or of an open that failed.
    DWORD LastSystemError();

  private:
    struct Change;
    // Queues the change and waits until it has taken effect or failed; its result.
    HRESULT Submit(Change& change);
    // Under lock_: makes the group's changes and sets each one's result.
    void Apply(std::span<Change* const> group) VREX_REQUIRES(lock_);
    void AppendGroup(std::span<Change* const> group) VREX_REQUIRES(lock_);
    HRESULT DeleteNow(LONG Item) VREX_REQUIRES(lock_);
    HRESULT ClearNow() VREX_REQUIRES(lock_);

    void Attach(std::unique_ptr<LogFile> file);
    // Holds `file` and counts its records, setting damage aside; closes the store on failure.
    HRESULT CountRecords(std::unique_ptr<LogFile> file) VREX_REQUIRES(lock_);
    // Lists the records that were only counted so far.
    HRESULT ListNow() VREX_REQUIRES(lock_);
    std::size_t Count() const noexcept VREX_REQUIRES(lock_);
    HRESULT SetAsideAndCut(std::int64_t damageOffset) VREX_REQUIRES(lock_);
    HRESULT RepairTail() VREX_REQUIRES(lock_);
    void NoteSoundEnd() VREX_REQUIRES(lock_);
    HRESULT OpenFailed(DWORD error) VREX_REQUIRES(lock_);
    // Reads the block of the file from record `item` on, keeps the headers of the unread
    // records wholly in it, and reads `item` from it; false when `item` is not read that way.
    bool ReadAhead(std::size_t item, CLogRecord& record, VARIANT* data, HRESULT* result)
        VREX_REQUIRES(lock_);

    std::mutex queueLock_;
    // Told when a group has ended: its changes are done and the queue has a new front.
    std::condition_variable wake_;
    std::deque<Change*> queue_;  // under queueLock_; the front's thread writes
    // Under queueLock_: the changes of the last group and those queued behind it when it ended.
    std::size_t inPlay_ = 0;
    // The group being written, filled by the thread at the front of the queue.
    std::array<Change*, kGroupChanges> group_{};
    vrex::CriticalSection lock_;
    HRESULT refusal_ VREX_GUARDED_BY(lock_) = S_OK;
    CRecordList records_ VREX_GUARDED_BY(lock_);
    // Whether records_ lists every record; until then they are only counted, in unlisted_.
    bool listed_ VREX_GUARDED_BY(lock_) = false;
    std::size_t unlisted_ VREX_GUARDED_BY(lock_) = 0;
    std::unique_ptr<LogFile> file_;
    FileWrapper wrapper_;
    // Where the file ended after the last change that held; a failed append whose cut-back
    // failed too leaves bytes behind it, which the next change cuts away before it writes.
    std::int64_t soundEnd_ VREX_GUARDED_BY(lock_) = 0;
    // The record read last: a read of the one behind it reads ahead.
    LONG lastRead_ VREX_GUARDED_BY(lock_) = -2;
    // The last error of an open that failed, or of the file that a failed load let go.
    DWORD lastError_ VREX_GUARDED_BY(lock_) = 0;
};

}  // namespace vrexlog
