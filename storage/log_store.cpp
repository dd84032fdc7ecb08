#include "storage/log_store.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <thread>

#include "storage/damaged_log.h"
#include "storage/log_format.h"
#include "storage/log_scan.h"
#include "storage/posix_log_file.h"
#include "support/file_helpers.h"
#include "vrex/codepage.h"
#include "vrex/com_error.h"
#include "vrex/file.h"
#include "vrex/holders.h"

namespace vrexlog {

namespace {

// An automation string as the 8-bit text that the record keeps; it ends at its first zero.
std::string ToAnsiText(BSTR text) {
    return text ? vrex::WideToAnsi(std::u16string_view(text)) : std::string();
}

vrex::BStr ToAutomationString(std::string_view text) {
    if (text.empty()) return vrex::BStr(std::u16string_view());
    // Converted straight into the automation string: a read of every record would otherwise make
    // a wide copy of each of its texts only to copy it again.
    const int length = static_cast<int>(text.size());  // a record's texts are far below 2 GiB
    const int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) throw vrex::ComError(E_OUTOFMEMORY);
    vrex::BStr converted = vrex::BStr::Adopt(SysAllocStringLen(nullptr, static_cast<UINT>(needed)));
    if (!converted.Get()) throw vrex::ComError(E_OUTOFMEMORY);
    MultiByteToWideChar(CP_ACP, 0, text.data(), length, converted.Get(), needed);
    return converted;
}

// A part of a log file seen through the file's own interface, for a parse or a scan that must not
// look past it; nothing is ever written through it.
class ReadOnlyPart : public LogFile {
  public:
    explicit ReadOnlyPart(LogFile& file) noexcept : file_(file) {}

    DWORD WriteAt(std::int64_t, std::span<const WritePiece>) override {
        return ERROR_INVALID_FUNCTION;
    }
    DWORD SetSize(std::int64_t) override { return ERROR_INVALID_FUNCTION; }
    DWORD Flush() override { return ERROR_INVALID_FUNCTION; }
    const std::string& Path() const override { return file_.Path(); }
    DWORD LastError() const override { return file_.LastError(); }

  protected:
    LogFile& file_;
};

// One block of a log file in memory, read as the file: a record wholly inside it is parsed by
// the same code, with the same checks, as one read from the disk. Any read that would need a
// byte behind the block (and before the file's end) fails, so that nothing is taken from a
// block that does not hold it.
class BlockFile final : public ReadOnlyPart {
  public:
    BlockFile(LogFile& file, std::int64_t fileSize, std::int64_t start, const char* bytes,
              std::size_t size) noexcept
        : ReadOnlyPart(file), fileSize_(fileSize), start_(start), bytes_(bytes), size_(size) {}

    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override {
        const std::int64_t end = start_ + static_cast<std::int64_t>(size_);
        const std::int64_t wanted = offset + static_cast<std::int64_t>(n);
        if (offset < start_ || (wanted > end && end < fileSize_)) return ERROR_HANDLE_EOF;
        const std::int64_t have = std::max<std::int64_t>(0, std::min(wanted, end) - offset);
        if (have > 0)
            std::memcpy(buffer, bytes_ + (offset - start_), static_cast<std::size_t>(have));
        *read = static_cast<std::size_t>(have);
        return 0;
    }
    DWORD GetSize(std::int64_t* size) override {
        *size = fileSize_;
        return 0;
    }

  private:
    std::int64_t fileSize_;
    std::int64_t start_;
    const char* bytes_;
    std::size_t size_;
};

// The file as far as the store's own changes left it sound. A failed append whose cut-back
// failed too leaves bytes behind that end, which the next change cuts away; until then a scan
// must not take them for records.
class SoundPart final : public ReadOnlyPart {
  public:
    SoundPart(LogFile& file, std::int64_t end) noexcept : ReadOnlyPart(file), end_(end) {}

    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override {
        const std::int64_t left = std::max<std::int64_t>(0, end_ - offset);
        return file_.ReadAt(offset, buffer, std::min(n, static_cast<std::size_t>(left)), read);
    }
    DWORD GetSize(std::int64_t* size) override {
        *size = end_;
        return 0;
    }

  private:
    std::int64_t end_;
};

// Read ahead of a record read in order: enough for the headers of a few thousand small ones.
constexpr std::size_t kReadAhead = 64 * 1024;

}  // namespace

CLogStore::CLogStore() = default;

CLogStore::CLogStore(FileWrapper wrapper) : wrapper_(std::move(wrapper)) {}

CLogStore::~CLogStore() {
    Close();
}

void CLogStore::Attach(std::unique_ptr<LogFile> file) {
    file_ = wrapper_ ? wrapper_(std::move(file)) : std::move(file);
}

void CLogStore::NoteSoundEnd() {
    std::int64_t size = 0;
    if (file_->GetSize(&size) == 0) soundEnd_ = size;
}

HRESULT CLogStore::Open(const char* path) {
    if (!path) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        // Nobody else reaches the store while it opens; the lock only states what is guarded.
        vrex::ScopedLock guard(lock_);
        if (IsOpen()) Close();
        refusal_ = S_OK;
        if (FileExists(path)) return Load(path);
        std::unique_ptr<PosixLogFile> created;
        DWORD error = PosixLogFile::Open(path, CREATE_NEW, &created);
        // Created by someone else since the test: then it is there to be loaded.
        if (error == ERROR_FILE_EXISTS) return Load(path);
        // The new name outlives a power cut as surely as the records that follow it: the open
        // that created the file has synced its folder already, and a second sync buys nothing.
        if (error != 0) return OpenFailed(error);
        // The file is not necessarily still empty: it had its name before this process held
        // it, and another opener may have appended in that window.
        return CountRecords(std::move(created));
    });
}

HRESULT CLogStore::Load(const char* path) {
    if (!path) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(lock_);
        if (IsOpen()) Close();
        std::unique_ptr<PosixLogFile> opened;
        DWORD error = PosixLogFile::Open(path, OPEN_EXISTING, &opened);
        if (error != 0) return OpenFailed(error);
        return CountRecords(std::move(opened));
    });
}

HRESULT CLogStore::CountRecords(std::unique_ptr<LogFile> file) {
    Attach(std::move(file));
    // Judged and counted only: an append to a log that nobody holds opens it for one record, and
    // would build a list of a million entries to throw it away. The list waits for the first
    // operation that needs to know where a record lies.
    ScanFindings found;
    LiveCount live;
    HRESULT hr = CountLog(*file_, &live, &found);
    if (hr == E_UNEXPECTED || (SUCCEEDED(hr) && found.cutOffset >= 0))
        hr = SetAsideAndCut(found.cutOffset);
    if (FAILED(hr)) {
        const DWORD cause = file_->LastError();
        Close();
        lastError_ = cause;
        return hr;
    }
    unlisted_ = live.kept;
    NoteSoundEnd();
    lastError_ = 0;
    return S_OK;
}

std::size_t CLogStore::Count() const noexcept {
    return listed_ ? records_.Count() : unlisted_;
}

HRESULT CLogStore::ListNow() {
    if (listed_) return S_OK;
    // Nobody else has written since the count (the share mode keeps every writer of the
    // platform layer out), so the same walk finds the same records, and ours behind them.
    SoundPart sound(*file_, soundEnd_);
    ScanFindings found;
    HRESULT hr = ScanLog(sound, records_, &found);
    if (hr == S_OK && found.cutOffset < 0 && records_.Count() == unlisted_) {
        listed_ = true;
        return S_OK;
    }
    // A program that ignores share modes has changed the file under us: nothing it now holds
    // is taken for one of the records that were counted.
    records_.Clear();
    return E_FAIL;
}

bool CLogStore::ReadAhead(std::size_t item, CLogRecord& record, VARIANT* data, HRESULT* result) {
    std::int64_t fileSize = 0;
    if (file_->GetSize(&fileSize) != 0) return false;
    const CRecordList::Entry first = records_.At(item);
    if (first.offset >= fileSize) return false;
    const auto size =
        static_cast<std::size_t>(std::min<std::int64_t>(kReadAhead, fileSize - first.offset));
    // A record larger than the block is read as it would be alone.
    if (static_cast<std::size_t>(first.length) > size) return false;
    auto bytes = std::make_unique_for_overwrite<char[]>(size);
    std::size_t got = 0;
    if (file_->ReadAt(first.offset, bytes.get(), size, &got) != 0) return false;
    BlockFile block(*file_, fileSize, first.offset, bytes.get(), got);
    *result = record.ReadFromFile(block, data);
    // Damage or a record larger than the block: the file says, as for any read.
    if (FAILED(*result)) return false;
    const std::int64_t blockEnd = first.offset + static_cast<std::int64_t>(got);
    vrex::Variant unused;
    for (std::size_t next = item + 1; next < records_.Count(); ++next) {
        const CRecordList::Entry entry = records_.At(next);
        if (std::int64_t{entry.offset} + entry.length > blockEnd) break;
        if (records_.FindHeader(next)) continue;
        CLogRecord header(entry.offset, entry.length);
        if (FAILED(header.ReadFromFile(block, unused.Get()))) break;
        VariantClear(unused.Get());
        try {
            records_.KeepHeader(header);
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    return true;
}

HRESULT CLogStore::OpenFailed(DWORD error) {
    lastError_ = error;
    return HRESULT_FROM_WIN32(error);
}

DWORD CLogStore::LastSystemError() {
    vrex::ScopedLock guard(lock_);
    if (file_) {
        if (DWORD error = file_->LastError()) return error;
    }
    return lastError_;
}

HRESULT CLogStore::SetAsideAndCut(std::int64_t damageOffset) {
    HRESULT hr = SetAsideDamagedLog(*file_, nullptr);
    if (FAILED(hr)) return hr;
    if (file_->SetSize(damageOffset) != 0 || file_->Flush() != 0) return E_FAIL;
    return S_OK;
}

HRESULT CLogStore::Close() {
    return vrex::Guard([&] {
        vrex::ScopedLock guard(lock_);
        file_.reset();
        records_.Clear();
        listed_ = false;
        unlisted_ = 0;
        soundEnd_ = 0;
        refusal_ = S_OK;
    });
}

HRESULT CLogStore::RepairTail() {
    std::int64_t size = 0;
    if (file_->GetSize(&size) != 0) return E_FAIL;
    if (size <= soundEnd_) return S_OK;
    if (file_->SetSize(soundEnd_) != 0 || file_->Flush() != 0) return E_FAIL;
    return S_OK;
}

HRESULT CLogStore::GetCount(LONG* count) {
    if (!count) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(lock_);
        if (!IsOpen()) return E_UNEXPECTED;
        *count = static_cast<LONG>(Count());
        return S_OK;
    });
}

HRESULT CLogStore::ReadRecord(LONG Item, BSTR* User, DATE* Date, BSTR* SDescription,
                              BSTR* FDescription, LONG* Type, VARIANT* Data) {
    if (!User || !Date || !SDescription || !FDescription || !Type || !Data) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(lock_);
        if (!IsOpen()) return E_UNEXPECTED;
        if (Item < 0 || static_cast<std::size_t>(Item) >= Count()) return E_INVALIDARG;
        if (HRESULT listing = ListNow(); FAILED(listing)) return listing;

        vrex::Variant value;
        const CRecordList::Entry entry = records_.At(static_cast<std::size_t>(Item));
        const CRecordList::KeptHeader* kept = records_.FindHeader(static_cast<std::size_t>(Item));
        CLogRecord record(entry.offset, entry.length);
        HRESULT hr;
        if (kept) {
            record.DataOffset = kept->dataOffset;
            record.DataSize = kept->dataSize;
            record.HeaderLoaded = true;
            hr = record.ReadDataFromFile(*file_, value.Get());
        } else {
            const bool inOrder = Item == lastRead_ + 1;
            if (!inOrder || !ReadAhead(static_cast<std::size_t>(Item), record, value.Get(), &hr))
                hr = record.ReadFromFile(*file_, value.Get());
            if (SUCCEEDED(hr)) {
                // Kept so that later reads cost only the data; without the memory they simply
                // read the header again.
                try {
                    records_.KeepHeader(record);
                } catch (const std::bad_alloc&) {
                }
            }
        }
        if (FAILED(hr)) return hr;
        lastRead_ = Item;

        // User, SDescription, FDescription, from the kept header or the record just read.
        const std::string_view texts[] = {
            kept ? kept->User() : record.User,
            kept ? kept->SDescription() : record.SDescription,
            kept ? kept->FDescription() : record.FDescription,
        };
        vrex::BStr converted[3];
        try {
            for (int i = 0; i < 3; ++i) converted[i] = ToAutomationString(texts[i]);
        } catch (...) {
            return E_FAIL;
        }
        *User = converted[0].Detach();
        *Date = kept ? kept->date : record.Date;
        *SDescription = converted[1].Detach();
        *FDescription = converted[2].Detach();
        *Type = kept ? kept->type : record.Type;
        value.Detach(Data);
        return S_OK;
    });
}

// One change waiting in the queue, on the stack of the thread that asked for it.
struct CLogStore::Change {
    enum class Kind { kAppend, kDelete, kClear } kind = Kind::kAppend;
    CLogRecord record;
    EncodedRecord encoded;
    LONG item = 0;
    HRESULT result = E_FAIL;
    LONG count = 0;     // after an append: the records listed right after it
    bool done = false;  // under queueLock_
};

HRESULT CLogStore::Submit(Change& change) {
    std::unique_lock<std::mutex> queued(queueLock_);
    queue_.push_back(&change);
    while (!change.done && queue_.front() != &change) wake_.wait(queued);
    if (change.done) return change.result;

    // At the front. The appenders of the group before were told only a moment ago and mostly
    // come straight back: left behind, they would wait out this group's flush and take the next
    // one, so that every flush served half of them. The front lets them queue first, yielding
    // its processor a bounded number of times, and only while more appenders were in play at
    // the last group's end than are queued now. A lone appender never waits for anyone (only
    // the first after a burst yields, kMaxYields times at most, for appenders that are gone).
    const std::size_t expected = std::min(inPlay_, group_.size());
    for (int turn = 0; turn < kMaxYields && queue_.size() < expected; ++turn) {
        queued.unlock();
        std::this_thread::yield();
        queued.lock();
    }
    std::size_t size = 1;
    group_[0] = &change;
    if (change.kind == Change::Kind::kAppend) {
        std::int64_t bytes = change.encoded.Size();
        for (std::size_t i = 1; i < queue_.size() && size < group_.size(); ++i) {
            Change* next = queue_[i];
            if (next->kind != Change::Kind::kAppend || bytes + next->encoded.Size() > kGroupBytes)
                break;
            bytes += next->encoded.Size();
            group_[size++] = next;
        }
    }
    queued.unlock();
    const std::span<Change* const> group(group_.data(), size);
    try {
        vrex::ScopedLock guard(lock_);
        Apply(group);
    } catch (...) {
        for (Change* c : group) c->result = E_FAIL;
    }
    queued.lock();
    for (Change* c : group) {
        queue_.pop_front();
        c->done = true;
    }
    inPlay_ = group.size() + queue_.size();
    const bool waiting = !queue_.empty() || group.size() > 1;
    // The condition is the store's, so it may be told after the lock is left: the woken do not
    // queue up behind this thread for the lock they need to return.
    queued.unlock();
    if (waiting) wake_.notify_all();
    return change.result;
}

void CLogStore::Apply(std::span<Change* const> group) {
    HRESULT refused = S_OK;
    if (!IsOpen()) {
        refused = E_UNEXPECTED;
    } else if (FAILED(refusal_)) {
        refused = refusal_;
    }
    if (FAILED(refused)) {
        for (Change* c : group) c->result = refused;
        return;
    }
    Change& first = *group.front();
    switch (first.kind) {
        case Change::Kind::kDelete:
            first.result = DeleteNow(first.item);
            return;
        case Change::Kind::kClear:
            first.result = ClearNow();
            return;
        case Change::Kind::kAppend:
            AppendGroup(group);
            return;
    }
}

void CLogStore::AppendGroup(std::span<Change* const> group) {
    auto failAll = [&](HRESULT hr) {
        for (Change* c : group) c->result = hr;
    };
    // Room in the list first: a record on the disk but missing from the list would surface
    // only at the next open.
    try {
        if (listed_) records_.Reserve(records_.Count() + group.size());
    } catch (...) {
        return failAll(E_OUTOFMEMORY);
    }
    HRESULT hr = RepairTail();
    if (FAILED(hr)) return failAll(hr);
    std::int64_t end = 0;
    if (file_->GetSize(&end) != 0) return failAll(E_FAIL);

    // A record that would end past the format's limit fails alone; the others still go.
    std::array<CLogRecord*, kGroupChanges> records{};
    std::array<const EncodedRecord*, kGroupChanges> encoded{};
    std::array<Change*, kGroupChanges> written{};
    std::size_t n = 0;
    for (Change* c : group) {
        if (end + c->encoded.Size() > kMaxLogFileSize) {
            c->result = E_FAIL;
            continue;
        }
        end += c->encoded.Size();
        records[n] = &c->record;
        encoded[n] = &c->encoded;
        written[n++] = c;
    }
    if (n == 0) return;
    hr = CLogRecord::AppendGroupToFile(*file_, {records.data(), n}, {encoded.data(), n});
    for (std::size_t i = 0; i < n; ++i) {
        Change& c = *written[i];
        c.result = hr;
        if (FAILED(hr)) continue;
        if (listed_) {
            records_.Append(c.record.Offset, c.record.Length);
        } else {
            ++unlisted_;
        }
        c.count = static_cast<LONG>(Count());
        soundEnd_ = std::int64_t{c.record.Offset} + c.record.Length;
    }
}

HRESULT CLogStore::AddRecord(BSTR User, DATE Date, BSTR SDescription, BSTR FDescription, LONG Type,
                             const VARIANT& Data, LONG* count) {
    return vrex::Guard([&]() -> HRESULT {
        if (!IsOpen()) return E_UNEXPECTED;
        Change change;
        CLogRecord& record = change.record;
        try {
            record.User = ToAnsiText(User);
            record.SDescription = ToAnsiText(SDescription);
            record.FDescription = ToAnsiText(FDescription);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        record.Date = Date;
        record.Type = Type;
        // Put together before the queue, so that the group's writer only writes.
        HRESULT hr = record.Encode(Data, &change.encoded);
        if (FAILED(hr)) return hr;
        hr = Submit(change);
        if (SUCCEEDED(hr) && count) *count = change.count;
        return hr;
    });
}

HRESULT CLogStore::DeleteRecord(LONG Item) {
    return vrex::Guard([&]() -> HRESULT {
        Change change;
        change.kind = Change::Kind::kDelete;
        change.item = Item;
        return Submit(change);
    });
}

HRESULT CLogStore::Clear() {
    return vrex::Guard([&]() -> HRESULT {
        Change change;
        change.kind = Change::Kind::kClear;
        return Submit(change);
    });
}

std::size_t CLogStore::QueuedChanges() {
    std::lock_guard<std::mutex> queued(queueLock_);
    return queue_.size();
}

void CLogStore::RefuseChanges(HRESULT refusal) {
    vrex::ScopedLock guard(lock_);
    refusal_ = refusal;
}

HRESULT CLogStore::DeleteNow(LONG Item) {
    if (Item < 0 || static_cast<std::size_t>(Item) >= Count()) return E_INVALIDARG;
    HRESULT hr = ListNow();
    if (FAILED(hr)) return hr;
    hr = RepairTail();
    if (FAILED(hr)) return hr;
    const CRecordList::Entry entry = records_.At(static_cast<std::size_t>(Item));
    CLogRecord record;
    record.Offset = entry.offset;
    record.Length = entry.length;
    hr = record.DeleteFromFile(*file_);
    if (FAILED(hr)) return hr;
    records_.RemoveAt(static_cast<std::size_t>(Item));
    NoteSoundEnd();
    return S_OK;
}

HRESULT CLogStore::ClearNow() {
    if (file_->SetSize(0) != 0) return E_FAIL;
    records_.Clear();
    listed_ = true;
    soundEnd_ = 0;
    return file_->Flush() == 0 ? S_OK : E_FAIL;
}

}  // namespace vrexlog
