// The platform's handle-based file calls over vrex::File. A HANDLE is a heap File.
#include <limits>
#include <new>

#include "file_internal.h"

namespace {

using vrex::internal::Report;

// Null and INVALID_HANDLE_VALUE both become nullptr, which the callers turn into
// ERROR_INVALID_HANDLE. Any other value is cast without a check, so it must come from CreateFileA
// and not yet have gone through CloseHandle.
vrex::File* FileOf(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return nullptr;
    return static_cast<vrex::File*>(handle);
}

}  // namespace

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* /*security*/, DWORD disposition,
                   DWORD flags, HANDLE templateFile) noexcept {
    auto* file = new (std::nothrow) vrex::File;
    if (!file) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // A null or invalid template handle reaches Open as nullptr rather than failing the call.
    DWORD error = file->Open(path, access, share, disposition, flags, FileOf(templateFile));
    if (error != ERROR_SUCCESS) {
        delete file;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Opening an existing file under these two dispositions still succeeds: the caller gets a
    // usable handle and ERROR_ALREADY_EXISTS as the last error. Success therefore writes the last
    // error here, which Report would leave alone.
    bool found = (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && !file->Created();
    SetLastError(found ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return file;
}

BOOL CloseHandle(HANDLE handle) noexcept {
    vrex::File* file = FileOf(handle);
    if (!file) return Report(ERROR_INVALID_HANDLE);
    DWORD error = file->Close();
    // The File goes even when Close reports an error, so the handle is dead after either result
    // and must not be closed again.
    delete file;
    return Report(error);
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD toRead, DWORD* read, void* overlapped) noexcept {
    // Zeroed before the checks, so a refused call never leaves a stale count behind.
    if (read) *read = 0;
    vrex::File* file = FileOf(handle);
    if (!file) return Report(ERROR_INVALID_HANDLE);
    if (overlapped) return Report(ERROR_INVALID_PARAMETER);
    std::size_t got = 0;
    DWORD error = file->Read(buffer, toRead, &got);
    // Stored before the status is looked at, so a failing read still passes on the count that Read
    // left in got.
    if (read) *read = static_cast<DWORD>(got);
    return Report(error);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD toWrite, DWORD* written,
               void* overlapped) noexcept {
    if (written) *written = 0;
    vrex::File* file = FileOf(handle);
    if (!file) return Report(ERROR_INVALID_HANDLE);
    if (overlapped) return Report(ERROR_INVALID_PARAMETER);
    DWORD error = file->Write(buffer, toWrite);
    // Write hands back no count, so a failure leaves the 0 set above.
    if (error == ERROR_SUCCESS && written) *written = toWrite;
    return Report(error);
}

// A distance of -1 without a high part moves back one byte; with *distanceHigh == 0 the same low
// part means 4294967295 forward, and with *distanceHigh == -1 it is one byte back again.
DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) noexcept {
    vrex::File* file = FileOf(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // With a high part the two halves form one signed 64-bit distance; without, the low part is
    // signed on its own.
    std::int64_t move =
        distanceHigh
            ? static_cast<std::int64_t>(
                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                  static_cast<std::uint32_t>(distance))
            : static_cast<std::int64_t>(distance);
    std::int64_t base = 0;
    switch (method) {
        case FILE_BEGIN:
            break;
        case FILE_CURRENT:
            base = file->GetPosition();
            break;
        case FILE_END:
            if (DWORD e = file->GetSize(&base)) {
                SetLastError(e);
                return INVALID_SET_FILE_POINTER;
            }
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
    }
    // The first test keeps base + move from overflowing, and short-circuits before the sum is
    // formed. From position 10, a move of -11 gives -1 and is refused.
    if ((move > 0 && base > std::numeric_limits<std::int64_t>::max() - move) || base + move < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t target = base + move;
    // Without a high part only positions below 2^32 - 1 can be told apart from the failure value.
    if (!distanceHigh && target >= static_cast<std::int64_t>(INVALID_SET_FILE_POINTER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Every refusal above happens before this call, so it leaves the position alone; *distanceHigh
    // is likewise rewritten only once the seek has succeeded.
    if (DWORD e = file->Seek(target)) {
        SetLastError(e);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
    SetLastError(ERROR_SUCCESS);  // the low part may equal INVALID_SET_FILE_POINTER
    return static_cast<DWORD>(static_cast<std::uint64_t>(target) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE handle) noexcept {
    vrex::File* file = FileOf(handle);
    if (!file) return Report(ERROR_INVALID_HANDLE);
    // The new length is this handle's current position, so callers move there with SetFilePointer
    // first.
    return Report(file->SetSize(file->GetPosition()));
}

BOOL FlushFileBuffers(HANDLE handle) noexcept {
    vrex::File* file = FileOf(handle);
    if (!file) return Report(ERROR_INVALID_HANDLE);
    return Report(file->Flush());
}

DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) noexcept {
    vrex::File* file = FileOf(handle);
    std::int64_t size = 0;
    DWORD error = file ? file->GetSize(&size) : ERROR_INVALID_HANDLE;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_FILE_SIZE;
    }
    // A 5 GiB file (0x140000000) gives 1 here and returns 0x40000000. On failure *sizeHigh is not
    // touched.
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32);
    SetLastError(ERROR_SUCCESS);  // the low part may equal INVALID_FILE_SIZE
    return static_cast<DWORD>(static_cast<std::uint64_t>(size) & 0xFFFFFFFFu);
}
