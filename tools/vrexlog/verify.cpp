// vrexlog verify: every record of each log read whole; the first damage, where and why.
#include <cstdio>
#include <vector>

#include "cli.h"
#include "inspection.h"
#include "location.h"
#include "log_target.h"
#include "record_output.h"
#include "terminal.h"
#include "vrex/codepage.h"
#include "vrex/folder_listing.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {
namespace {

// Every .vdl of the log folder; false when there is none to look in.
bool AllLogs(std::vector<LogTarget>* logs) {
    const Location where = FindLocation();
    if (!where.ok) {
        std::fprintf(stderr, "vrexlog verify: no log folder: %s\n", where.verdict.c_str());
        return false;
    }
    vrex::FolderListing listing;
    if (DWORD error = listing.Open(where.folder.c_str()); error != ERROR_SUCCESS) {
        std::fprintf(stderr, "vrexlog verify: %s: %s\n", Shown(where.folder).c_str(),
                     vrex::StatusText(static_cast<HRESULT>(error)).c_str());
        return false;
    }
    std::string name;
    while (listing.Next(&name) == ERROR_SUCCESS) {
        // The size test leaves out a file named just `.vdl` and keeps the subtraction from
        // wrapping.
        if (name.size() > 4 && vrex::CompareAnsiNoCase(name.substr(name.size() - 4), ".vdl") == 0) {
            const std::string path = where.folder + "/" + name;
            // The path stays in the ANSI code page for opening; the second form is for output.
            logs->push_back({path, Shown(path)});
        }
    }
    return true;
}

}  // namespace

// Collects the logs first, then inspects and reports them one by one, while two flags gather the
// outcome for the exit status. A damaged or unreadable log does not stop the run.
int RunVerify(const Options& options) {
    std::vector<LogTarget> logs;
    if (options.all) {
        if (!AllLogs(&logs)) return kCannotRead;
    } else {
        for (const std::string& argument : options.logs) {
            LogTarget log;
            // One argument that cannot be resolved ends the command before a single log is
            // inspected.
            if (!ResolveLog(argument, &log)) return kUsage;
            logs.push_back(log);
        }
    }
    bool damaged = false, unreadable = false;
    for (const LogTarget& log : logs) {
        const Inspection seen = Inspect(log.path);
        std::string problem;
        // An open error takes precedence over a read error. From here on an empty `problem` means
        // that the log was read and `damage` counts.
        if (seen.openError != 0) {
            problem = vrex::StatusText(static_cast<HRESULT>(seen.openError));
        } else {
            problem = seen.readError;
        }
        if (options.json) {
            nlohmann::json j;
            j["log"] = log.shown;
            // A line has either `error` or the keys sound, records and damage, so a log that could
            // not be read is not given as sound.
            if (!problem.empty()) {
                j["error"] = problem;
            } else {
                j["sound"] = !seen.damage.Found();
                j["records"] = seen.soundBefore;
                j["damage"] = seen.damage.Found() ? nlohmann::json{{"offset", seen.damage.offset},
                                                                   {"reason", seen.damage.reason}}
                                                  : nlohmann::json(nullptr);
            }
            std::printf("%s\n", JsonLine(j).c_str());
        } else if (!problem.empty()) {
            // Goes to stderr, whereas with --json the problem is part of the log's line on stdout.
            std::fprintf(stderr, "vrexlog verify: %s: %s\n", log.shown.c_str(), problem.c_str());
        } else if (seen.damage.Found()) {
            std::printf("%s: %s at offset %lld: %s; %zu sound records before it\n",
                        log.shown.c_str(), Bad("damaged").c_str(),
                        static_cast<long long>(seen.damage.offset), seen.damage.reason.c_str(),
                        seen.soundBefore);
        } else {
            std::printf("%s: %s, %zu records\n", log.shown.c_str(), Good("sound").c_str(),
                        seen.soundBefore);
        }
        unreadable = unreadable || !problem.empty();
        damaged = damaged || (problem.empty() && seen.damage.Found());
    }
    // Output that could not be written outranks the rest, and an unreadable log outranks a damaged
    // one: one of each gives kCannotRead. A folder without logs under --all gives kOk.
    if (std::fflush(stdout) != 0) return kFailed;
    if (unreadable) return kCannotRead;
    return damaged ? kDamaged : kOk;
}

}  // namespace vrexlog_tool
