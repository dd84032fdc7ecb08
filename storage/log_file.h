// The file that the log procedures work on.
//
// The procedures never call the system themselves: they go through this small interface, so that
// tests can put a file between them and the disk that fails the k-th write, cut or flush, or that
// plays a power cut. PosixLogFile (posix_log_file.h) is the one the store uses.
//
// Every call is positional: the procedures say where each step reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vrex/base.h"
#include "vrex/file.h"

namespace vrexlog {

// One run of bytes of a gathered write.
using WritePiece = vrex::File::Piece;

// Results are system error numbers: 0 for success (vrex/file.h lists the others).
class LogFile {
  public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    virtual ~LogFile() = default;

    // Reads up to n bytes at `offset`; fewer only where the file ends.
    virtual DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) = 0;
    // Writes the pieces back to back from `offset` as one request: all of them, or a failure.
    virtual DWORD WriteAt(std::int64_t offset, std::span<const WritePiece> pieces) = 0;
    virtual DWORD GetSize(std::int64_t* size) = 0;
    // Cuts (or extends) the file to `size` bytes.
    virtual DWORD SetSize(std::int64_t size) = 0;
    // Returns only once everything written so far is on the disk.
    virtual DWORD Flush() = 0;
    // The path the file was opened with; empty for a file that has none.
    virtual const std::string& Path() const = 0;
    // The platform's file underneath, whose permission bits a copy of the log takes; null for a
    // file that has none on the disk.
    virtual const vrex::File* PlatformFile() const { return nullptr; }
    // The system error of the last call that failed on the disk (0 when none has), kept for
    // diagnosis: the store reports such failures outward as E_FAIL.
    virtual DWORD LastError() const { return 0; }

    DWORD WriteBytesAt(std::int64_t offset, const void* data, std::size_t n) {
        const WritePiece piece{data, n};
        return WriteAt(offset, {&piece, 1});
    }
};

}  // namespace vrexlog
