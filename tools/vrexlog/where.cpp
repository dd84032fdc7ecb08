// vrexlog where: the registry in use, the root value, the log folder and whether logs land in it.
#include <cstdio>

#include "cli.h"
#include "location.h"
#include "log_target.h"
#include "record_output.h"
#include "terminal.h"
#include "vrex/file.h"

namespace vrexlog_tool {

// Builds one report in two forms, JSON or aligned text, from a single FindLocation result, so both
// carry the same facts. A given dictId is resolved before anything is printed, and one that does
// not resolve ends the run with kUsage and no partial report. The exit status follows the
// location: kOk when it is ok, otherwise kDamaged, even though the report was printed.
int RunWhere(const Options& options) {
    const Location where = FindLocation();
    LogTarget log;
    bool exists = false;
    if (!options.dictId.empty()) {
        if (!ResolveLog(options.dictId, &log)) return kUsage;
        exists = GetFileAttributesA(log.path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    if (options.json) {
        nlohmann::json j;
        j["registry"] = where.hive;
        // An unset root becomes null, while one that is set but empty stays "", so a reader can
        // tell them apart.
        j["root"] = where.rootSet ? nlohmann::json(where.root) : nlohmann::json(nullptr);
        j["folder"] = where.ok ? nlohmann::json(Shown(where.folder)) : nlohmann::json(nullptr);
        j["ok"] = where.ok;
        j["verdict"] = where.verdict;
        if (!options.dictId.empty()) {
            j["log"] = log.shown;
            j["exists"] = exists;
        }
        std::printf("%s\n", JsonLine(j).c_str());
    } else {
        std::printf("registry:   %s\n", where.hive.c_str());
        std::printf("root value: %s\n",
                    where.rootSet ? ("\"" + where.root + "\"").c_str() : "(none)");
        std::printf("log folder: %s\n", where.ok ? Shown(where.folder).c_str() : "(none)");
        std::printf("verdict:    %s\n",
                    where.ok ? Good(where.verdict).c_str() : Bad(where.verdict).c_str());
        if (!options.dictId.empty()) {
            std::printf("log:        %s (%s)\n", log.shown.c_str(),
                        exists ? "exists" : "does not exist yet");
        }
    }
    // Failed output outranks the verdict.
    if (std::fflush(stdout) != 0) return kFailed;
    return where.ok ? kOk : kDamaged;
}

}  // namespace vrexlog_tool
