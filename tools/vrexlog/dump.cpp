// vrexlog dump: the records of a log in order, one a line.
#include <cstdio>

#include "cli.h"
#include "location.h"
#include "log_target.h"
#include "record_output.h"
#include "shared_log_file.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {

// The scan collects the entries first, then each one is read and printed in file order. Output
// made before a failure stays on stdout, and the exit status tells how the run ended.
int RunDump(const Options& options) {
    const TextDecoder decode(options.codePage);
    if (!decode.Usable()) {
        std::fprintf(stderr, "vrexlog dump: code page %u is not known\n", options.codePage);
        return kUsage;
    }
    LogTarget log;
    if (!ResolveLog(options.logs.front(), &log)) return kUsage;
    SharedLogFile file;
    if (DWORD error = file.Open(log.path.c_str()); error != 0) {
        std::fprintf(stderr, "vrexlog dump: %s: %s\n", log.shown.c_str(),
                     vrex::StatusText(static_cast<HRESULT>(error)).c_str());
        return kCannotRead;
    }
    LogScan scan;
    std::string error;
    if (!ScanWhole(file, &scan, &error)) {
        std::fprintf(stderr, "vrexlog dump: %s: %s\n", log.shown.c_str(), error.c_str());
        return kCannotRead;
    }
    const std::string dict = DictIdOf(log.path);
    Damage damage;
    for (const Entry& entry : scan.entries) {
        // Skipped deleted records are not read at all, so damage inside one goes unreported here
        // unless `all` is set.
        if (entry.deleted && !options.all) continue;
        // A false return means either damage or a failed read; `error` is left empty for damage,
        // which is how the code below the loop tells them apart.
        if (!ShowRecord(file, entry, options, decode, dict, &damage, &error)) break;
    }
    if (std::fflush(stdout) != 0) return kFailed;
    if (!error.empty()) {
        std::fprintf(stderr, "vrexlog dump: %s: %s\n", log.shown.c_str(), error.c_str());
        return kCannotRead;
    }
    // Damage met in a record takes precedence, because the loop stopped there; the scan's own
    // finding counts only when every record asked for was shown.
    if (!damage.Found()) damage = scan.damage;
    if (damage.Found()) {
        std::fprintf(stderr,
                     "vrexlog dump: %s is damaged at offset %lld: %s; nothing from there on is "
                     "shown (vrexlog repair sets the file aside and cuts it there)\n",
                     log.shown.c_str(), static_cast<long long>(damage.offset),
                     damage.reason.c_str());
        return kDamaged;
    }
    return kOk;
}

}  // namespace vrexlog_tool
