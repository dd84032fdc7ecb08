#include "storage/posix_log_file.h"

namespace vrexlog {

DWORD PosixLogFile::Open(const char* path, DWORD disposition, std::unique_ptr<PosixLogFile>* out) {
    std::unique_ptr<PosixLogFile> file(new PosixLogFile);
    // Never through a final link: in a folder shared by a group, a neighbour could point the
    // name at a file of ours elsewhere and have it judged damaged, copied and cut.
    DWORD error = file->file_.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition,
                                   FILE_FLAG_OPEN_REPARSE_POINT);
    if (error != 0) return error;
    error = file->file_.GetSize(&file->size_);
    if (error != 0) return error;
    *out = std::move(file);
    return 0;
}

// Every failure is kept as the last error before it is handed on, as a diagnosis of the E_FAIL
// that the store reports outward.
DWORD PosixLogFile::Note(DWORD error) noexcept {
    if (error != 0) lastError_ = error;
    return error;
}

DWORD PosixLogFile::ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) {
    return Note(file_.ReadAt(offset, buffer, n, read));
}

DWORD PosixLogFile::WriteAt(std::int64_t offset, std::span<const WritePiece> pieces) {
    std::int64_t total = 0;
    for (const WritePiece& piece : pieces) total += static_cast<std::int64_t>(piece.size);
    // A record and its data go out in one gathered write: no copy of the data, one system call.
    const DWORD error = file_.WriteAt(offset, pieces);
    if (error != 0) {
        size_ = -1;
    } else if (size_ >= 0 && offset + total > size_) {
        size_ = offset + total;
    }
    return Note(error);
}

DWORD PosixLogFile::GetSize(std::int64_t* size) {
    if (size_ < 0) {
        DWORD error = file_.GetSize(&size_);
        if (error != 0) {
            size_ = -1;
            return Note(error);
        }
    }
    *size = size_;
    return 0;
}

DWORD PosixLogFile::SetSize(std::int64_t size) {
    DWORD error = file_.SetSize(size);
    size_ = error == 0 ? size : -1;
    return Note(error);
}

DWORD PosixLogFile::Flush() {
    return Note(file_.Flush());
}

}  // namespace vrexlog
