// A window over the log file at one record, so that reading a record's header costs one read of
// the file in the usual case (the record's own bytes, its data included when it is small) and
// two at most for any record of up to 16 MiB.
//
// The reader never trusts a count: Need fails with E_UNEXPECTED for bytes that the file does not
// hold, before anything is allocated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "storage/log_file.h"
#include "vrex/hresult.h"

namespace vrexlog {

class RecordReader {
  public:
    // Reads from `position` on; `fileSize` bounds every read; `expected` is how many bytes the
    // caller believes follow (the rest of the record), which sizes the first read.
    RecordReader(LogFile& file, std::int64_t fileSize, std::int64_t position,
                 std::int64_t expected) noexcept;
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Makes `n` bytes at the cursor available: E_UNEXPECTED when the file ends before them,
    // E_FAIL when the file cannot be read.
    HRESULT Need(std::int64_t n);
    const char* Cursor() const noexcept { return data_.get() + cursor_; }
    void Skip(std::size_t n) noexcept { cursor_ += n; }
    // File position of the cursor.
    std::int64_t Position() const noexcept { return base_ + static_cast<std::int64_t>(cursor_); }
    // Bytes already in memory at the cursor.
    std::size_t Available() const noexcept { return size_ - cursor_; }
    std::int64_t BytesLeftInFile() const noexcept { return fileSize_ - Position(); }

    HRESULT ReadInt32(std::int32_t* value);
    HRESULT ReadDouble(double* value);

  private:
    LogFile& file_;
    std::int64_t fileSize_;
    std::int64_t expectedEnd_;
    std::int64_t base_;  // file position of data_[0]
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t cursor_ = 0;
};

}  // namespace vrexlog
