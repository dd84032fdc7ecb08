// The log file on the disk: the platform's file with the store's access and share mode.
#pragma once

#include <memory>

#include "storage/log_file.h"
#include "vrex/file.h"

namespace vrexlog {

class PosixLogFile final : public LogFile {
  public:
    // Opens `path` for reading and writing, letting others read but not write. `disposition`
    // is OPEN_EXISTING (load) or CREATE_NEW (create). A symbolic link or anything else that is
    // not a regular file is refused with 5. Returns the system error of a failure.
    static DWORD Open(const char* path, DWORD disposition, std::unique_ptr<PosixLogFile>* out);

    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override;
    DWORD WriteAt(std::int64_t offset, std::span<const WritePiece> pieces) override;
    DWORD GetSize(std::int64_t* size) override;
    DWORD SetSize(std::int64_t size) override;
    DWORD Flush() override;
    const std::string& Path() const override { return file_.Path(); }
    const vrex::File* PlatformFile() const override { return &file_; }
    DWORD LastError() const override { return lastError_; }

  private:
    PosixLogFile() = default;
    DWORD Note(DWORD error) noexcept;

    vrex::File file_;
    // The size as our own writes and cuts left it, so that finding the end for an append costs
    // no system call; -1 after a failure, when only the system knows. Sound because the share
    // mode keeps every other writer out while we hold the file.
    std::int64_t size_ = -1;
    DWORD lastError_ = 0;
};

}  // namespace vrexlog
