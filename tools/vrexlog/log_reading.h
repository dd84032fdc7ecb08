// A whole log read with the storage library's own scanner and record reader, so that the tool
// and the component agree on every byte: what is a record, what is deleted, what is damage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/log_file.h"
#include "vrex/oleauto.h"

namespace vrexlog_tool {

struct Entry {
    std::int32_t offset;
    std::int32_t length;
    bool deleted;
    long position;  // among the live records, from 0 as the component counts; -1 when deleted
};

struct Damage {
    std::int64_t offset = -1;  // -1: none
    std::string reason;
    bool Found() const { return offset >= 0; }
};

// The records as the scan lists them, in the order of the file, up to the first damage.
struct LogScan {
    std::int64_t size = 0;
    std::vector<Entry> entries;
    std::size_t live = 0;
    std::size_t deleted = 0;
    Damage damage;  // what the scan found: the component cuts the file here on opening
    std::int64_t cut = -1;
};

// One record's fields, read as the component reads them.
struct RecordFields {
    LONG type = 0;
    DATE date = 0;
    std::string user, shortText, fullText;  // ANSI bytes, as stored
    std::optional<std::string> data;        // null without data
};

// False when the file could not be read (`error` says why).
bool ScanWhole(vrexlog::LogFile& file, LogScan* scan, std::string* error);
// False when the record's fields do not fit in it (the damage is in `damage`) or the file could
// not be read (`error`).
bool ReadFields(vrexlog::LogFile& file, const Entry& entry, RecordFields* fields, Damage* damage,
                std::string* error);

}  // namespace vrexlog_tool
