// vrexlog list: every log of the log folder, its records, its soundness, whether it is held,
// and the copies of damaged logs beside it.
#include <algorithm>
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

// The name must be longer than the tail, so a file called just ".vdl" does not count as a log. The
// size test comes first because the subtraction would wrap around for a shorter name.
bool HasTailNoCase(const std::string& name, const std::string& tail) {
    return name.size() > tail.size() &&
           vrex::CompareAnsiNoCase(name.substr(name.size() - tail.size()), tail) == 0;
}

}  // namespace

// The folder is read once, and both the logs and their copies are picked from that one list of
// names. A log that cannot be read gets its own line and the loop goes on to the next.
int RunList(const Options& options) {
    const Location where = FindLocation();
    if (!where.ok) {
        std::fprintf(stderr, "vrexlog list: no log folder: %s\n", where.verdict.c_str());
        return kCannotRead;
    }
    vrex::FolderListing listing;
    if (DWORD error = listing.Open(where.folder.c_str()); error != ERROR_SUCCESS) {
        std::fprintf(stderr, "vrexlog list: %s: %s\n", Shown(where.folder).c_str(),
                     vrex::StatusText(static_cast<HRESULT>(error)).c_str());
        return kCannotRead;
    }
    std::vector<std::string> names;
    std::string name;
    while (listing.Next(&name) == ERROR_SUCCESS) names.push_back(name);
    // A folder hands out its names in no particular order; sorting keeps the output the same from
    // run to run.
    std::sort(names.begin(), names.end());

    int status = kOk;
    if (!options.json) {
        std::printf("%-40s %8s %8s %10s  %-8s %s\n", "ID", "LIVE", "DELETED", "BYTES", "STATE",
                    "HELD");
    }
    for (const std::string& log : names) {
        if (!HasTailNoCase(log, ".vdl")) continue;
        const std::string path = where.folder + "/" + log;
        std::vector<std::string> copies;
        for (const std::string& other : names) {
            // rfind with position 0 tests only the start of the name: "a.vdl.damaged-1" belongs to
            // "a.vdl". Unlike the ".vdl" test, this one minds upper and lower case.
            if (other.rfind(log + ".damaged-", 0) == 0 || other.rfind(log + ".partial-", 0) == 0)
                copies.push_back(Shown(other));
        }
        const Inspection seen = Inspect(path);
        const std::string id = DictIdOf(log);
        std::string problem;
        // An open error is looked at first, since Inspect returns at once after one and fills in
        // nothing else.
        if (seen.openError != 0) {
            problem = vrex::StatusText(static_cast<HRESULT>(seen.openError));
        } else if (!seen.readError.empty()) {
            problem = seen.readError;
        }
        // One unreadable log marks the whole run, and later readable ones do not reset it. Damage
        // leaves the status alone: it is reported in the log's line only.
        if (!problem.empty()) status = kCannotRead;
        if (options.json) {
            nlohmann::json j;
            j["id"] = id;
            j["path"] = Shown(path);
            // The counts are written only for a log that was read, so an object has either these
            // keys or "error"; "id", "path" and "copies" are in both.
            if (problem.empty()) {
                j["live"] = seen.scan.live;
                j["deleted"] = seen.scan.deleted;
                j["bytes"] = seen.scan.size;
                j["sound"] = !seen.damage.Found();
                j["damage"] = seen.damage.Found() ? nlohmann::json{{"offset", seen.damage.offset},
                                                                   {"reason", seen.damage.reason}}
                                                  : nlohmann::json(nullptr);
                j["held"] = seen.held;
            } else {
                j["error"] = problem;
            }
            j["copies"] = copies;
            std::printf("%s\n", JsonLine(j).c_str());
            continue;
        }
        if (!problem.empty()) {
            std::printf("%-40s %s\n", id.c_str(), Bad("unreadable: " + problem).c_str());
        } else {
            // Both words are padded to 8 characters here, the width of the STATE column in the
            // heading, as the format prints them with a plain %s.
            const std::string state = seen.damage.Found() ? Bad("damaged ") : Good("sound   ");
            std::printf("%-40s %8zu %8zu %10lld  %s %s\n", id.c_str(), seen.scan.live,
                        seen.scan.deleted, static_cast<long long>(seen.scan.size), state.c_str(),
                        seen.held ? "yes" : "no");
            if (seen.damage.Found()) {
                std::printf("    damaged at offset %lld: %s\n",
                            static_cast<long long>(seen.damage.offset), seen.damage.reason.c_str());
            }
        }
        for (const std::string& copy : copies) std::printf("    copy: %s\n", copy.c_str());
    }
    if (std::fflush(stdout) != 0) return kFailed;
    return status;
}

}  // namespace vrexlog_tool
