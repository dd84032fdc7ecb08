// vrexlog repair: what the component does on opening a damaged log, done on purpose and told:
// the whole file copied aside (synced), then cut where the damage begins.
#include <cstdio>

#include "cli.h"
#include "exclusive_open.h"
#include "inspection.h"
#include "log_target.h"
#include "storage/damaged_log.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {

int RunRepair(const Options& options) {
    LogTarget log;
    if (!ResolveLog(options.logs.front(), &log)) return kUsage;
    int status = kOk;
    auto file = OpenToChange("repair", log, &status);
    if (!file) return status;
    LogScan scan;
    std::string error;
    if (!ScanWhole(*file, &scan, &error)) {
        std::fprintf(stderr, "vrexlog repair: %s: %s\n", log.shown.c_str(), error.c_str());
        return kCannotRead;
    }
    if (scan.cut < 0) {
        // Sound to the scan; a record whose fields do not fit is the component's to refuse on
        // reading, not a reason to cut, so it is only reported.
        for (const Entry& entry : scan.entries) {
            RecordFields fields;
            Damage damage;
            if (!ReadFields(*file, entry, &fields, &damage, &error)) {
                if (!error.empty()) {
                    std::fprintf(stderr, "vrexlog repair: %s: %s\n", log.shown.c_str(),
                                 error.c_str());
                    return kCannotRead;
                }
                std::printf(
                    "%s: nothing done. The record at offset %lld cannot be read (%s), but the "
                    "component does not cut a log there either: it lists the record and refuses "
                    "to read it.\n",
                    log.shown.c_str(), static_cast<long long>(damage.offset),
                    damage.reason.c_str());
                return kDamaged;
            }
        }
        std::printf("%s: sound, nothing done (%zu records)\n", log.shown.c_str(),
                    scan.entries.size());
        return kOk;
    }
    std::string copy;
    HRESULT hr = vrexlog::SetAsideDamagedLog(*file, &copy);
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "vrexlog repair: %s: the copy could not be made: %s Nothing was "
                     "cut.\n",
                     log.shown.c_str(), vrex::StatusText(hr).c_str());
        return kFailed;
    }
    std::printf("%s: damaged at offset %lld: %s\n", log.shown.c_str(),
                static_cast<long long>(scan.damage.offset), scan.damage.reason.c_str());
    std::printf("copied whole to %s\n", Shown(copy).c_str());
    if (file->SetSize(scan.cut) != 0 || file->Flush() != 0) {
        std::fprintf(stderr, "vrexlog repair: %s: the cut failed: %s\n", log.shown.c_str(),
                     vrex::StatusText(static_cast<HRESULT>(file->LastError())).c_str());
        return kFailed;
    }
    std::printf("cut at offset %lld: %lld bytes removed, %zu records kept\n",
                static_cast<long long>(scan.cut), static_cast<long long>(scan.size - scan.cut),
                scan.entries.size());
    return std::fflush(stdout) == 0 ? kOk : kFailed;
}

}  // namespace vrexlog_tool
