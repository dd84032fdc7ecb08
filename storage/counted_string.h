// Texts in the log file: a 32-bit little-endian byte count, then the bytes, no terminator.
//
// Every failure is E_UNEXPECTED, as the format's procedures report it. A count read from the
// file is checked against the bytes that are left (in the record, for a record reader) before
// anything is allocated for it; a text that is read ends at its first zero byte.
#pragma once

#include <string>
#include <string_view>

#include "storage/record_reader.h"
#include "vrex/hresult.h"

namespace vrexlog {

// Into a record being put together in memory (an append writes a whole record at once).
HRESULT WriteCountedString(std::string& record, std::string_view text);
// From a record reader's cursor.
HRESULT ReadCountedString(RecordReader& reader, std::string& text);

}  // namespace vrexlog
