#include "storage/posix_log_file.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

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

DWORD PosixLogFile::ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) {
    return file_.ReadAt(offset, buffer, n, read);
}

DWORD PosixLogFile::WriteAt(std::int64_t offset, std::span<const WritePiece> pieces) {
    std::int64_t total = 0;
    for (const WritePiece& piece : pieces) total += static_cast<std::int64_t>(piece.size);
    DWORD error = 0;
    std::size_t filled = 0;
    for (const WritePiece& piece : pieces) filled += piece.size > 0;
    if (filled <= 1) {
        const WritePiece* only = pieces.data();
        for (const WritePiece& piece : pieces) {
            if (piece.size > 0) only = &piece;
        }
        error = only ? file_.WriteAt(offset, only->data, only->size) : 0;
    } else {
        // A record and its data go out in one pwritev: no copy of the data, one system call.
        std::vector<iovec> vectors;
        vectors.reserve(pieces.size());
        for (const WritePiece& piece : pieces) {
            if (piece.size > 0) vectors.push_back({const_cast<void*>(piece.data), piece.size});
        }
        std::size_t first = 0;
        std::int64_t at = offset;
        while (first < vectors.size()) {
            int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
            ssize_t n = ::pwritev(file_.Descriptor(), vectors.data() + first, count, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = vrex::SystemErrorFromErrno(errno);
                break;
            }
            if (n == 0) {
                error = ERROR_DISK_FULL;
                break;
            }
            at += n;
            auto done = static_cast<std::size_t>(n);
            while (first < vectors.size() && done >= vectors[first].iov_len) {
                done -= vectors[first].iov_len;
                ++first;
            }
            if (done > 0) {
                vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + done;
                vectors[first].iov_len -= done;
            }
        }
    }
    if (error != 0) {
        size_ = -1;
    } else if (size_ >= 0 && offset + total > size_) {
        size_ = offset + total;
    }
    return error;
}

DWORD PosixLogFile::GetSize(std::int64_t* size) {
    if (size_ < 0) {
        DWORD error = file_.GetSize(&size_);
        if (error != 0) {
            size_ = -1;
            return error;
        }
    }
    *size = size_;
    return 0;
}

DWORD PosixLogFile::SetSize(std::int64_t size) {
    DWORD error = file_.SetSize(size);
    size_ = error == 0 ? size : -1;
    return error;
}

DWORD PosixLogFile::Flush() {
    return file_.Flush();
}

}  // namespace vrexlog
