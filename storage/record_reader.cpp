#include "storage/record_reader.h"

#include <algorithm>
#include <cstring>

#include "storage/log_format.h"

namespace vrexlog {

namespace {
// The first read takes the whole record when it is no larger than this, else this much.
constexpr std::int64_t kFirstWindow = 64 * 1024;
// A header that needs more than the first read gets the rest of its record in one more read,
// unless the record is larger than this; then only what it needs and a window more.
constexpr std::int64_t kWholeRecordLimit = 16 * 1024 * 1024;
}  // namespace

RecordReader::RecordReader(LogFile& file, std::int64_t fileSize, std::int64_t position,
                           std::int64_t recordEnd) noexcept
    : file_(file), end_(std::max(position, std::min(fileSize, recordEnd))), base_(position) {}

HRESULT RecordReader::Need(std::int64_t n) {
    if (n < 0) return E_UNEXPECTED;
    if (static_cast<std::int64_t>(Available()) >= n) return S_OK;
    const std::int64_t needEnd = Position() + n;
    if (needEnd > end_) return E_UNEXPECTED;

    std::int64_t readEnd;
    if (size_ == 0) {
        readEnd = Position() + kFirstWindow;
    } else if (end_ - base_ <= kWholeRecordLimit) {
        readEnd = end_;
    } else {
        readEnd = needEnd + kFirstWindow;
    }
    readEnd = std::min(std::max(readEnd, needEnd), end_);

    // Keep only the unread bytes, then read the missing ones behind them in one request.
    const std::int64_t from = Position();
    const std::size_t kept = Available();
    const auto newSize = static_cast<std::size_t>(readEnd - from);
    auto fresh = std::make_unique_for_overwrite<char[]>(newSize);
    if (kept > 0) std::memcpy(fresh.get(), Cursor(), kept);
    std::size_t got = 0;
    if (file_.ReadAt(from + static_cast<std::int64_t>(kept), fresh.get() + kept, newSize - kept,
                     &got) != 0) {
        return E_FAIL;
    }
    data_ = std::move(fresh);
    base_ = from;
    cursor_ = 0;
    size_ = kept + got;
    // Fewer bytes than the size promised: the file is shorter than it was said to be.
    return static_cast<std::int64_t>(size_) >= n ? S_OK : E_UNEXPECTED;
}

HRESULT RecordReader::ReadInt32(std::int32_t* value) {
    HRESULT hr = Need(4);
    if (FAILED(hr)) return hr;
    *value = LoadInt32(Cursor());
    Skip(4);
    return S_OK;
}

HRESULT RecordReader::ReadDouble(double* value) {
    HRESULT hr = Need(8);
    if (FAILED(hr)) return hr;
    *value = LoadDouble(Cursor());
    Skip(8);
    return S_OK;
}

}  // namespace vrexlog
