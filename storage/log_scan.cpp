#include "storage/log_scan.h"

#include <algorithm>
#include <memory>

#include "storage/log_format.h"
#include "vrex/com_error.h"

namespace vrexlog {

namespace {
constexpr std::int64_t kBlock = 1024 * 1024;
// After a jump over a record larger than a block the next few records are likely large too;
// reading a whole block for their 5 bytes would read most of the file for nothing.
constexpr std::int64_t kSmallBlock = 64 * 1024;
// Length and State: all the scan reads of a record.
constexpr std::int64_t kScanned = kLengthFieldSize + 1;
}  // namespace

HRESULT ScanLog(LogFile& file, CRecordList& records, ScanFindings* findings, CRecordList* deleted) {
    ScanFindings local;
    ScanFindings& found = findings ? *findings : local;
    found = ScanFindings{};
    return vrex::Guard([&]() -> HRESULT {
        std::int64_t size = 0;
        if (file.GetSize(&size) != 0) return E_FAIL;
        if (size <= 0) return S_OK;

        const auto bufferSize = static_cast<std::size_t>(std::min(kBlock, size));
        auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
        std::int64_t windowStart = 0;
        std::int64_t windowEnd = 0;
        std::int64_t position = 0;
        while (position < size) {
            if (position + kScanned > windowEnd) {
                const std::int64_t block = position - windowEnd > kBlock ? kSmallBlock : kBlock;
                const auto want = static_cast<std::size_t>(
                    std::min({block, size - position, static_cast<std::int64_t>(bufferSize)}));
                std::size_t got = 0;
                if (file.ReadAt(position, buffer.get(), want, &got) != 0) return E_FAIL;
                windowStart = position;
                windowEnd = position + static_cast<std::int64_t>(got);
                // Room for as many records as can start in the bytes just read, not as many as
                // the file could hold: a sparse file of 2 GiB may hold a single record, and
                // room for 65 million would take 512 MiB of address space. The list grows by
                // doubling, so a log of many small records still costs few moves.
                records.Reserve(records.Count() + got / kSmallestRecord + 1);
            }
            const std::int64_t available = windowEnd - position;
            const char* bytes = buffer.get() + (position - windowStart);
            const std::int32_t length = available >= kLengthFieldSize ? LoadInt32(bytes) : 0;
            const std::int64_t end = position + length;
            // Only a file larger than the format allows has a record ending past the limit.
            if (available < kScanned || length < kSmallestRecord ||
                (end <= size && end > kMaxLogFileSize)) {
                found.damageOffset = position;
                found.cutOffset = position;
                return E_UNEXPECTED;
            }
            if (static_cast<unsigned char>(bytes[kStateOffset]) == kStateLive) {
                records.Append(static_cast<std::int32_t>(position), length);
            } else if (deleted) {
                deleted->Append(static_cast<std::int32_t>(position), length);
            }
            if (end > size) {
                found.shortTailOffset = position;
                found.cutOffset = position;
            }
            position = end;
        }
        return S_OK;
    });
}

}  // namespace vrexlog
