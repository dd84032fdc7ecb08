// A log looked over whole without changing it: every record read, the first damage found, and
// whether a process holds the log.
#pragma once

#include <string>

#include "log_reading.h"
#include "shared_log_file.h"

namespace vrexlog_tool {

struct Inspection {
    DWORD openError = 0;    // the open's system error; nothing else is set when it failed
    std::string readError;  // set when the file could not be read
    LogScan scan;
    Damage damage;                // the first: a record that does not fit, or what the scan found
    std::size_t soundBefore = 0;  // records before it, read whole
    bool held = false;            // another process has the log open for writing
};

Inspection Inspect(const std::string& path);

}  // namespace vrexlog_tool
