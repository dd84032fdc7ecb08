#include "storage/damaged_log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "vrex/codepage.h"
#include "vrex/file.h"

namespace vrexlog {

namespace {
constexpr std::size_t kCopyBlock = 1024 * 1024;
constexpr int kMaxAttempts = 1000;
// NAME_MAX of the file systems we run on, in the bytes the disk holds.
constexpr std::size_t kMaxNameBytes = 255;
// ".damaged-YYYYMMDD-HHMMSS" and the longest counter behind it, "-1000".
constexpr std::size_t kStampBytes = 24 + 5;
constexpr std::size_t kMaxIdBytes = kMaxNameBytes - kStampBytes;
// "~" and 16 hexadecimal digits.
constexpr std::size_t kHashBytes = 17;

// What one UTF-16 unit takes in UTF-8: a surrogate is half of a 4-byte character.
std::size_t Utf8Bytes(char16_t unit) {
    if (unit < 0x80) return 1;
    if (unit < 0x800) return 2;
    if (unit >= 0xD800 && unit <= 0xDFFF) return 2;
    return 3;
}

// 64-bit FNV-1a: short, and the same for a name on every run.
std::uint64_t NameHash(const std::string& name) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3u;
    }
    return hash;
}

// The log's file name, or, where the stamp would carry the name past NAME_MAX, as much of its
// front as leaves room for the stamp and a hash of the whole name. The name is measured in UTF-8,
// the form the disk keeps it in, which is never shorter than its ANSI form; the cut falls
// between characters.
std::string IdPart(const std::string& fileName) {
    const std::u16string wide = vrex::AnsiToWide(fileName);
    std::size_t bytes = 0;
    for (char16_t unit : wide) bytes += Utf8Bytes(unit);
    if (bytes <= kMaxIdBytes) return fileName;
    std::size_t keep = 0;
    bytes = 0;
    while (keep < wide.size() && bytes + Utf8Bytes(wide[keep]) <= kMaxIdBytes - kHashBytes) {
        bytes += Utf8Bytes(wide[keep]);
        ++keep;
    }
    // Never half of a surrogate pair.
    if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
    char hash[kHashBytes + 1];
    std::snprintf(hash, sizeof hash, "~%016llx",
                  static_cast<unsigned long long>(NameHash(fileName)));
    return vrex::WideToAnsi(std::u16string_view(wide).substr(0, keep)) + hash;
}

// <folder>/<IdPart>.<kind>-YYYYMMDD-HHMMSS[-attempt]
std::string CopyName(const std::string& logPath, const char* kind, const SYSTEMTIME& stamp,
                     int attempt) {
    const std::size_t slash = logPath.rfind('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%s-%04u%02u%02u-%02u%02u%02u", kind, stamp.wYear,
                  stamp.wMonth, stamp.wDay, stamp.wHour, stamp.wMinute, stamp.wSecond);
    std::string name = logPath.substr(0, nameAt) + IdPart(logPath.substr(nameAt)) + suffix;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name;
}

// Copies every byte of `log` into `copy`, then makes them durable.
DWORD CopyAll(LogFile& log, vrex::File& copy) noexcept {
    std::int64_t size = 0;
    if (DWORD error = log.GetSize(&size); error != 0) return error;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBlock]);
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    for (std::int64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kCopyBlock), size - at));
        std::size_t got = 0;
        if (DWORD error = log.ReadAt(at, buffer.get(), want, &got); error != 0) return error;
        if (got == 0) return ERROR_HANDLE_EOF;
        if (DWORD error = copy.WriteAt(at, buffer.get(), got); error != 0) return error;
        at += static_cast<std::int64_t>(got);
    }
    return copy.Flush();
}
// Takes away a copy that could not be finished; never through a link put in its place.
void RemoveCopy(const std::string& path) {
    vrex::File doomed;
    if (doomed.Open(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    OPEN_EXISTING,
                    FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT) == ERROR_SUCCESS) {
        doomed.Close();
    }
}

}  // namespace

std::string DamagedLogName(const std::string& logPath, const SYSTEMTIME& stamp, int attempt) {
    return CopyName(logPath, "damaged", stamp, attempt);
}

std::string PartialCopyName(const std::string& logPath, const SYSTEMTIME& stamp, int attempt) {
    return CopyName(logPath, "partial", stamp, attempt);
}

HRESULT SetAsideDamagedLog(LogFile& log, std::string* copyPath) {
    try {
        // The copy takes the log's own permission bits, not the umask's: a copy of a private
        // log stays private. Without the log's file there is nothing to take them from.
        if (!log.PlatformFile()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        SYSTEMTIME now;
        GetLocalTime(&now);
        // Written under a name of its own and renamed only once all of it is on the disk: a
        // crash midway must not leave a part of the log under a name that says it is the copy.
        vrex::File copy;
        std::string partial;
        DWORD error = ERROR_FILE_EXISTS;
        // CREATE_NEW, not a test for the name first: nothing can take the name in between.
        for (int attempt = 1; attempt <= kMaxAttempts && error == ERROR_FILE_EXISTS; ++attempt) {
            partial = PartialCopyName(log.Path(), now, attempt);
            error = copy.Open(partial.c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                              FILE_FLAG_OPEN_REPARSE_POINT, log.PlatformFile());
        }
        // A failed open has taken away whatever it created.
        if (error != 0) return HRESULT_FROM_WIN32(error);
        error = CopyAll(log, copy);
        if (error == 0) error = copy.Close();
        std::string name;
        if (error == 0) {
            // Never over an existing file, checked and renamed in one step; the folder synced.
            error = ERROR_ALREADY_EXISTS;
            for (int attempt = 1; attempt <= kMaxAttempts && error == ERROR_ALREADY_EXISTS;
                 ++attempt) {
                name = DamagedLogName(log.Path(), now, attempt);
                error = MoveFileExA(partial.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)
                            ? ERROR_SUCCESS
                            : GetLastError();
            }
        }
        if (error != 0) {
            copy.Close();
            RemoveCopy(partial);
            return HRESULT_FROM_WIN32(error);
        }
        if (copyPath) *copyPath = name;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace vrexlog
