#include "storage/log_scan.h"

#include <algorithm>
#include <memory>
#include <new>

#include "storage/log_format.h"
#include "vrex/com_error.h"

namespace vrexlog {

namespace {
// Half the second-level cache of the processors we run on: the walk then reads the Length
// fields where the copy into the block has just left them, not from memory further out.
constexpr std::int64_t kBlock = 256 * 1024;
// After a jump over a record larger than a block the next few records are likely large too;
// reading a whole block for their 5 bytes would read most of the file for nothing.
constexpr std::int64_t kSmallBlock = 64 * 1024;
// Length and State: all the scan reads of a record.
constexpr std::int64_t kScanned = kLengthFieldSize + 1;
// Each read starts at a page of the file and lands at the start of a page of the block. The
// kernel's copy out of the page cache runs several times slower on some x86 processors when the
// destination lies a few bytes past the source within a page, as it does for a block that malloc
// places 16 bytes into a page and a read from a page boundary.
constexpr std::int64_t kPage = 4096;

struct PageAlignedDelete {
    void operator()(char* bytes) const noexcept {
        ::operator delete[](bytes, std::align_val_t{kPage});
    }
};

// The damage rules, once for every scan. The visitor is told of each read (Room: how many bytes
// from the record at hand it brought in) and of each record passed (Record), in file order.
template <typename Visitor>
HRESULT Walk(LogFile& file, ScanFindings* findings, Visitor& visitor) {
    ScanFindings local;
    ScanFindings& found = findings ? *findings : local;
    found = ScanFindings{};
    return vrex::Guard([&]() -> HRESULT {
        std::int64_t size = 0;
        if (file.GetSize(&size) != 0) return E_FAIL;
        if (size <= 0) return S_OK;

        const auto bufferSize = static_cast<std::size_t>(std::min(kBlock, size));
        const std::unique_ptr<char[], PageAlignedDelete> buffer(
            static_cast<char*>(::operator new[](bufferSize, std::align_val_t{kPage})));
        std::int64_t windowStart = 0;
        std::int64_t windowSize = 0;
        // The record at hand, from windowStart. The walk carries only this, so that from one
        // record's Length to the next one's is a load and an add.
        std::int64_t at = 0;
        while (windowStart + at < size) {
            if (at + kScanned > windowSize) {
                const std::int64_t position = windowStart + at;
                const std::int64_t block = at - windowSize > kBlock ? kSmallBlock : kBlock;
                // The buffer holds a page or the whole file: `position` lands in it either way.
                const std::int64_t start = position - position % kPage;
                const auto want = static_cast<std::size_t>(
                    std::min({block, size - start, static_cast<std::int64_t>(bufferSize)}));
                std::size_t got = 0;
                if (file.ReadAt(start, buffer.get(), want, &got) != 0) return E_FAIL;
                windowStart = start;
                windowSize = static_cast<std::int64_t>(got);
                at = position - start;
                visitor.Room(windowSize - at);
            }
            // The common record, in few instructions: its Length and State in the block, and
            // ending inside the file and the format's limit, so that it is neither damage nor
            // cut short. Any other record takes the full checks below.
            const std::int64_t from = at;
            const std::int64_t soundUpTo = std::min(size, kMaxLogFileSize) - windowStart;
            while (at + kScanned <= windowSize) {
                const char* bytes = buffer.get() + at;
                const std::int32_t length = LoadInt32(bytes);
                if (length < kSmallestRecord || at + length > soundUpTo) break;
                visitor.Record(static_cast<std::int32_t>(windowStart + at), length,
                               static_cast<unsigned char>(bytes[kStateOffset]) == kStateLive,
                               false);
                at += length;
            }
            if (at != from) continue;
            const std::int64_t position = windowStart + at;
            const std::int64_t available = windowSize - at;
            const char* bytes = buffer.get() + at;
            const std::int32_t length = available >= kLengthFieldSize ? LoadInt32(bytes) : 0;
            const std::int64_t end = position + length;
            // Only a file larger than the format allows has a record ending past the limit.
            if (available < kScanned || length < kSmallestRecord ||
                (end <= size && end > kMaxLogFileSize)) {
                found.damageOffset = position;
                found.cutOffset = position;
                return E_UNEXPECTED;
            }
            const bool live = static_cast<unsigned char>(bytes[kStateOffset]) == kStateLive;
            visitor.Record(static_cast<std::int32_t>(position), length, live, end > size);
            if (end > size) {
                found.shortTailOffset = position;
                found.cutOffset = position;
            }
            at += length;
        }
        return S_OK;
    });
}

struct Lister {
    CRecordList& records;
    CRecordList* deleted;

    void Room(std::int64_t bytes) {
        // Room for as many records as can start in the bytes just read, not as many as the
        // file could hold: a sparse file of 2 GiB may hold a single record, and room for 65
        // million would take 512 MiB of address space. The list grows by doubling, so a log
        // of many small records still costs few moves.
        if (bytes > 0)
            records.Reserve(records.Count() + static_cast<std::size_t>(bytes) / kSmallestRecord +
                            1);
    }
    void Record(std::int32_t offset, std::int32_t length, bool live, bool) {
        if (live) {
            records.Append(offset, length);
        } else if (deleted) {
            deleted->Append(offset, length);
        }
    }
};

// Counts in its own fields, which the compiler keeps in registers: through a pointer to the
// caller's, every record would store and load them again, as any byte read from the block
// might be them.
struct Counter {
    LiveCount count;

    void Room(std::int64_t) noexcept {}
    void Record(std::int32_t, std::int32_t, bool live, bool cutShort) noexcept {
        count.listed += live;
        count.kept += live && !cutShort;
    }
};

}  // namespace

HRESULT ScanLog(LogFile& file, CRecordList& records, ScanFindings* findings, CRecordList* deleted) {
    Lister lister{records, deleted};
    return Walk(file, findings, lister);
}

HRESULT CountLog(LogFile& file, LiveCount* count, ScanFindings* findings) {
    Counter counter;
    const HRESULT hr = Walk(file, findings, counter);
    *count = counter.count;
    return hr;
}

}  // namespace vrexlog
