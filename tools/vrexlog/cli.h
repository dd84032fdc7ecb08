// What every command of vrexlog is given, and the exit statuses they share.
#pragma once

#include <string>
#include <vector>

namespace vrexlog_tool {

enum ExitCode {
    kOk = 0,
    kDamaged = 1,     // verify found damage; where: logs would land in the working folder
    kCannotRead = 2,  // a log, the folder or the registry could not be read
    kHeld = 3,        // repair or compact: another process holds the log
    kFailed = 4,      // a change could not be made
    kUsage = 64,      // bad command line (sysexits' EX_USAGE)
};

struct Options {
    bool json = false;
    bool all = false;       // dump, follow: deleted records too; verify: every log
    bool fromEnd = false;   // follow: only what comes after the start
    unsigned codePage = 0;  // 0: the ANSI code page, as the component reads it
    std::string dictId;     // where
    std::vector<std::string> logs;
};

int RunWhere(const Options& options);
int RunList(const Options& options);
int RunDump(const Options& options);
int RunVerify(const Options& options);
int RunRepair(const Options& options);
int RunCompact(const Options& options);
int RunFollow(const Options& options);

}  // namespace vrexlog_tool
