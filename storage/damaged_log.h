// Keeping the bytes of a damaged log before it is cut back to its sound records.
#pragma once

#include <string>

#include "storage/log_file.h"
#include "vrex/clock.h"
#include "vrex/hresult.h"

namespace vrexlog {

// The name beside `logPath` for a copy made at the local time of `stamp`:
// <logPath>.damaged-YYYYMMDD-HHMMSS, with -2, -3 ... behind it for the `attempt`s after the
// first (up to -1000). A file name may be at most 255 bytes (NAME_MAX, counted in the UTF-8
// the disk keeps): when the log's file name is longer than 226 bytes, so that the stamp and
// the longest counter would not fit, the copy is named by the first characters of the log's
// name, up to 209 bytes, then "~" and 16 lowercase hexadecimal digits of the 64-bit FNV-1a
// hash of the log's whole file name, then the same stamp: two long names that share their
// first 209 bytes still get different copies.
std::string DamagedLogName(const std::string& logPath, const SYSTEMTIME& stamp, int attempt);

// The name, as DamagedLogName with "partial" for "damaged", that a copy is written under until
// all of it is on the disk. A crash while copying leaves only such a file.
std::string PartialCopyName(const std::string& logPath, const SYSTEMTIME& stamp, int attempt);

// Copies the whole of `log` to a new file beside it, named by PartialCopyName, syncs it, then
// renames it to DamagedLogName at the same local time (never over an existing file) and syncs
// the folder: a copy under the damaged name is always whole.
// The copy has the log's permission bits and group (no group bits where that group cannot be
// set), never more than the log; a log without a platform file underneath is refused (0x80070006).
// On failure no copy is left behind and the log is untouched.
HRESULT SetAsideDamagedLog(LogFile& log, std::string* copyPath);

}  // namespace vrexlog
