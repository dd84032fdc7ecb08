// A log file opened only to read it, sharing reading, writing and deleting with everyone, so
// that the process that holds the log is neither refused nor kept from destroying it.
#pragma once

#include "storage/log_file.h"
#include "vrex/file.h"

namespace vrexlog_tool {

class SharedLogFile final : public vrexlog::LogFile {
  public:
    // The system error of the open: 2 for a missing file.
    DWORD Open(const char* path);

    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override {
        return file_.ReadAt(offset, buffer, n, read);
    }
    DWORD WriteAt(std::int64_t, std::span<const vrexlog::WritePiece>) override {
        return ERROR_ACCESS_DENIED;
    }
    DWORD GetSize(std::int64_t* size) override { return file_.GetSize(size); }
    DWORD SetSize(std::int64_t) override { return ERROR_ACCESS_DENIED; }
    DWORD Flush() override { return ERROR_SUCCESS; }
    const std::string& Path() const override { return file_.Path(); }
    const vrex::File* PlatformFile() const override { return &file_; }

  private:
    vrex::File file_;
};

}  // namespace vrexlog_tool
