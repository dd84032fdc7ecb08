// A window over the log file at one record, so that reading a record's header costs one read of
// the file in the usual case (the record's own bytes, its data included when it is small) and
// two at most for any record of up to 16 MiB.
//
// The reader never trusts a count: Need fails with E_UNEXPECTED for bytes past the record's end
// or the file's, before anything is allocated for them, so that no field of a record is read
// from the bytes of the record behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "storage/log_file.h"
#include "vrex/hresult.h"

namespace vrexlog {

class RecordReader {
  public:
    // Reads from `position` on, up to `recordEnd` and never past `fileSize`.
    RecordReader(LogFile& file, std::int64_t fileSize, std::int64_t position,
                 std::int64_t recordEnd) noexcept;
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Makes `n` bytes at the cursor available: E_UNEXPECTED when the record or the file ends
    // before them, E_FAIL when the file cannot be read.
    HRESULT Need(std::int64_t n);
    const char* Cursor() const noexcept { return data_.get() + cursor_; }
    void Skip(std::size_t n) noexcept { cursor_ += n; }
    // File position of the cursor.
    std::int64_t Position() const noexcept { return base_ + static_cast<std::int64_t>(cursor_); }
    // Bytes already in memory at the cursor.
    std::size_t Available() const noexcept { return size_ - cursor_; }
    // Bytes from the cursor to the end of the record (or of the file, when that comes first).
    std::int64_t BytesLeft() const noexcept { return end_ - Position(); }

    HRESULT ReadInt32(std::int32_t* value);
    HRESULT ReadDouble(double* value);

  private:
    LogFile& file_;
    std::int64_t end_;   // no read goes past this
    std::int64_t base_;  // file position of data_[0]
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t cursor_ = 0;
};

}  // namespace vrexlog
