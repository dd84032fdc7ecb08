// Opening a log to change it, as the component opens it: reading and writing, with writing
// denied to every other opener.
#pragma once

#include <memory>

#include "log_target.h"
#include "storage/posix_log_file.h"

namespace vrexlog_tool {

// The log or, having said why on stderr, null with the exit status in `status`: kHeld when
// another process holds the log (a sharing violation), kCannotRead otherwise.
std::unique_ptr<vrexlog::PosixLogFile> OpenToChange(const char* command, const LogTarget& log,
                                                    int* status);

}  // namespace vrexlog_tool
