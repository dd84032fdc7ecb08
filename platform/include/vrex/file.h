// Files with the platform's access rights and share modes, on POSIX.
//
// Share modes are enforced between every opener that goes through this layer, in this and in
// other processes (see src/file_share.cpp for how). Programs that do not use this layer are not
// governed by them. A handle with delete access (DELETE or FILE_FLAG_DELETE_ON_CLOSE) is refused
// while another handle that does not share delete is open, and the other way round.
//
// Errors are system error numbers (0 = success), mapped from errno:
//   ENOENT 2 (3 when the folder is missing), ENOTDIR 3, EACCES/EPERM/EROFS/EISDIR 5,
//   share conflict 32, EEXIST 80, ENOSPC 112, ENAMETOOLONG 206, EFBIG 223, anything else 31.
// A file without any write permission bit is read-only: opening it for writing gives 5, for root
// too.
//
// Paths are text in the ANSI code page, as the platform's 8-bit calls take them; the file system's
// names are UTF-8, and every call here converts between the two (under code page 65001 names pass
// unchanged). A path that is no text of the code page is 123. Names given back (Path(), the
// names of a FolderListing) are in the code page too; one that the code page cannot hold is never
// given back as a look-alike with '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vrex/hresult.h"
#include "vrex/last_error.h"

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD DELETE = 0x00010000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(-1);

namespace vrex {

// Maps an errno value to a system error number. `path` (may be null) lets ENOENT tell a missing
// file (2) from a missing folder (3).
VREX_API DWORD SystemErrorFromErrno(int error, const char* path = nullptr) noexcept;

// One open file: the descriptor, the path it was opened with, the share-mode locks it holds and
// a position for the cursor-style calls. Positional calls (ReadAt/WriteAt) do not move it and may
// run on several threads at once; the cursor-style calls, like the platform's file class, are
// for one thread at a time.
class VREX_API File {
  public:
    File() noexcept = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    // `access`: GENERIC_READ, GENERIC_WRITE and/or DELETE; `share`: FILE_SHARE_* that others
    // may have; `disposition`: CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS or
    // TRUNCATE_EXISTING; `flags`: FILE_FLAG_DELETE_ON_CLOSE, FILE_FLAG_WRITE_THROUGH,
    // FILE_FLAG_OPEN_REPARSE_POINT, and FILE_ATTRIBUTE_READONLY for a file that the open creates
    // (other attribute and hint bits are accepted and ignored; FILE_FLAG_OVERLAPPED is refused
    // with 87). Without FILE_FLAG_OPEN_REPARSE_POINT a final symbolic link is followed, as the
    // platform follows a reparse point; with it, a path whose last part is a symbolic link
    // (dangling or not) is refused with 5 and nothing is opened, created or deleted through it
    // (links in the folders above are followed). Anything but a regular file (a folder, a FIFO,
    // a device) is refused with 5, and a FIFO never blocks the open. A file opened here whose
    // path was unlinked or replaced meanwhile is never returned: the open retries, or reports 2.
    // An open that fails leaves no file that it created. An open File is closed first.
    // `model`, like the platform's template file, matters only when the open creates the file:
    // it then gets the model's permission bits exactly, whatever the umask (less the write bits
    // with FILE_ATTRIBUTE_READONLY), and the model's group; where that group cannot be set the
    // group bits are dropped, so the file is never open to more people than the model. Until
    // then only its owner can open it. A closed model is 6.
    DWORD Open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0,
               const File* model = nullptr) noexcept;
    // Releases the handle (unlinking the path first for delete-on-close). Always leaves the
    // object closed; reports a failure of close(2) or of the unlink.
    DWORD Close() noexcept;
    bool IsOpen() const noexcept { return fd_ >= 0; }
    int Descriptor() const noexcept { return fd_; }
    // The absolute path the file was opened by, in the ANSI code page; the path as given when it
    // was relative and the working folder's name cannot be held in the code page.
    const std::string& Path() const noexcept { return name_; }
    // True when the last Open created the file (CREATE_* and OPEN_ALWAYS found none).
    bool Created() const noexcept { return created_; }

    // Reading needs GENERIC_READ, changing the file GENERIC_WRITE (else 5). Negative offsets and
    // sizes are 87 (131 for a seek).

    // Reads up to n bytes; fewer only at the end of the file.
    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) noexcept;
    // Writes all n bytes, or fails.
    DWORD WriteAt(std::int64_t offset, const void* buffer, std::size_t n) noexcept;
    // One run of bytes of a gathered write.
    struct Piece {
        const void* data;
        std::size_t size;
    };
    // Writes the pieces back to back from `offset`, all of them or a failure, in as few system
    // calls as the kernel allows (one, for up to IOV_MAX pieces written whole).
    DWORD WriteAt(std::int64_t offset, std::span<const Piece> pieces) noexcept;
    DWORD GetSize(std::int64_t* size) noexcept;
    DWORD SetSize(std::int64_t size) noexcept;
    // Returns only once the data is on disk (fdatasync).
    DWORD Flush() noexcept;

    // Cursor-style calls, as the platform's file class offers them.
    DWORD Seek(std::int64_t position) noexcept;
    DWORD SeekToEnd(std::int64_t* newPosition) noexcept;
    std::int64_t GetPosition() const noexcept { return position_; }
    DWORD Read(void* buffer, std::size_t n, std::size_t* read) noexcept;
    DWORD Write(const void* buffer, std::size_t n) noexcept;

  private:
    int fd_ = -1;
    std::int64_t position_ = 0;
    DWORD access_ = 0;
    bool deleteOnClose_ = false;
    bool noFollow_ = false;
    bool created_ = false;
    std::string path_;  // the file system's name, absolute
    std::string name_;  // Path()
};

// Syncs the folder that holds `path`, so a created or deleted entry survives a power cut.
VREX_API DWORD SyncParentFolder(const char* path) noexcept;

}  // namespace vrex

// The platform's C entry points over the same layer. Failures set the thread's last error. A
// HANDLE is a heap vrex::File; CreateFileA sets the last error to 183 when CREATE_ALWAYS or
// OPEN_ALWAYS found the file, to 0 otherwise; `templateFile` is File::Open's model. DeleteFileA
// honours share modes like an open with DELETE access; CreateDirectoryA reports an existing entry
// as 183, RemoveDirectoryA a folder that is not empty as 145. SetFileAttributesA and
// GetFileAttributesA treat FILE_ATTRIBUTE_READONLY as the absence of every write permission bit of
// a file; clearing it gives back the write bits of the classes that may read, less the umask.
// Folders keep their bits.
VREX_C_API HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) noexcept;
VREX_C_API BOOL CloseHandle(HANDLE handle) noexcept;
VREX_C_API BOOL ReadFile(HANDLE handle, void* buffer, DWORD toRead, DWORD* read,
                         void* overlapped) noexcept;
VREX_C_API BOOL WriteFile(HANDLE handle, const void* buffer, DWORD toWrite, DWORD* written,
                          void* overlapped) noexcept;
VREX_C_API DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh,
                                DWORD method) noexcept;
VREX_C_API BOOL SetEndOfFile(HANDLE handle) noexcept;
VREX_C_API BOOL FlushFileBuffers(HANDLE handle) noexcept;
VREX_C_API DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) noexcept;
VREX_C_API DWORD GetFileAttributesA(LPCSTR path) noexcept;
VREX_C_API BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) noexcept;
VREX_C_API BOOL CreateDirectoryA(LPCSTR path, void* security) noexcept;
VREX_C_API BOOL RemoveDirectoryA(LPCSTR path) noexcept;
VREX_C_API BOOL DeleteFileA(LPCSTR path) noexcept;
// Renames a file or folder; a link is renamed itself, never what it points at. An existing
// `newName` is refused with 183 and left as it is unless MOVEFILE_REPLACE_EXISTING, checked and
// renamed in one step; with MOVEFILE_WRITE_THROUGH the call returns once the folders of both
// names are synced. A move to another file system is 17: files are not copied
// (MOVEFILE_COPY_ALLOWED, like every other flag, is 87). Share modes are not consulted.
VREX_C_API BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags) noexcept;
