#include "storage/damaged_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "vrex/file.h"

namespace vrexlog {

namespace {
constexpr std::size_t kCopyBlock = 1024 * 1024;
constexpr int kMaxAttempts = 1000;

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
}  // namespace

std::string DamagedLogName(const std::string& logPath, const SYSTEMTIME& stamp, int attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".damaged-%04u%02u%02u-%02u%02u%02u", stamp.wYear,
                  stamp.wMonth, stamp.wDay, stamp.wHour, stamp.wMinute, stamp.wSecond);
    std::string name = logPath + suffix;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name;
}

HRESULT SetAsideDamagedLog(LogFile& log, std::string* copyPath) {
    try {
        // The copy takes the log's own permission bits, not the umask's: a copy of a private
        // log stays private. Without the log's file there is nothing to take them from.
        if (!log.PlatformFile()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        SYSTEMTIME now;
        GetLocalTime(&now);
        vrex::File copy;
        std::string name;
        DWORD error = ERROR_FILE_EXISTS;
        // CREATE_NEW, not a test for the name first: nothing can take the name in between.
        for (int attempt = 1; attempt <= kMaxAttempts && error == ERROR_FILE_EXISTS; ++attempt) {
            name = DamagedLogName(log.Path(), now, attempt);
            error = copy.Open(name.c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                              FILE_FLAG_OPEN_REPARSE_POINT, log.PlatformFile());
        }
        if (error != 0) return HRESULT_FROM_WIN32(error);
        error = CopyAll(log, copy);
        if (error == 0) error = copy.Close();
        if (error == 0) error = vrex::SyncParentFolder(name.c_str());
        if (error != 0) {
            copy.Close();
            ::unlink(name.c_str());
            return HRESULT_FROM_WIN32(error);
        }
        if (copyPath) *copyPath = name;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace vrexlog
