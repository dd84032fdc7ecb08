// vrexlog compact: the log rewritten without its deleted records, so that their texts leave the
// disk. Crash-safe at every step: the new log is written and synced under a name of its own
// beside the old one, then renamed over it in one step, then the folder is synced. A crash
// before the rename leaves the old log whole (and a leftover that the next compact removes);
// after it, the new log whole.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "exclusive_open.h"
#include "log_reading.h"
#include "log_target.h"
#include "vrex/file.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {
namespace {

// Test hook: VREXLOG_TEST_KILL_AT=<step> kills the process with SIGKILL right after that step
// (created, written, synced, renamed, done), so that a test can look at what a crash there
// leaves. Unset, it does nothing.
void Step(const char* name) {
    const char* at = std::getenv("VREXLOG_TEST_KILL_AT");
    if (at && std::strcmp(at, name) == 0) std::raise(SIGKILL);
}

int Failed(const LogTarget& log, const char* what, DWORD error) {
    std::fprintf(stderr, "vrexlog compact: %s: %s failed: %s The log is unchanged.\n",
                 log.shown.c_str(), what, vrex::StatusText(static_cast<HRESULT>(error)).c_str());
    return kFailed;
}

}  // namespace

int RunCompact(const Options& options) {
    LogTarget log;
    if (!ResolveLog(options.logs.front(), &log)) return kUsage;
    int status = kOk;
    auto file = OpenToChange("compact", log, &status);
    if (!file) return status;
    LogScan scan;
    std::string error;
    if (!ScanWhole(*file, &scan, &error)) {
        std::fprintf(stderr, "vrexlog compact: %s: %s\n", log.shown.c_str(), error.c_str());
        return kCannotRead;
    }
    // Every record is read first: a damaged log is repaired, never rewritten around its damage.
    Damage damage = scan.damage;
    for (const Entry& entry : scan.entries) {
        if (damage.Found()) break;
        RecordFields fields;
        if (!ReadFields(*file, entry, &fields, &damage, &error) && !error.empty()) {
            std::fprintf(stderr, "vrexlog compact: %s: %s\n", log.shown.c_str(), error.c_str());
            return kCannotRead;
        }
    }
    if (damage.Found()) {
        std::fprintf(stderr,
                     "vrexlog compact: %s is damaged at offset %lld: %s; nothing was changed "
                     "(vrexlog repair first)\n",
                     log.shown.c_str(), static_cast<long long>(damage.offset),
                     damage.reason.c_str());
        return kDamaged;
    }
    if (scan.deleted == 0) {
        std::printf("%s: no deleted records, nothing done\n", log.shown.c_str());
        return kOk;
    }

    const std::string temporary = log.path + ".compacting";
    // Left by a compact that died before its rename: never part of the log.
    if (!DeleteFileA(temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return Failed(log, "removing the leftover of an earlier compact", GetLastError());
    vrex::File fresh;
    // The log's own permission bits and group, whatever the umask: a private log stays private.
    DWORD e = fresh.Open(temporary.c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                         FILE_FLAG_OPEN_REPARSE_POINT, file->PlatformFile());
    if (e != 0) return Failed(log, "creating the new log", e);
    Step("created");
    auto discard = [&](const char* what, DWORD cause) {
        fresh.Close();
        DeleteFileA(temporary.c_str());
        return Failed(log, what, cause);
    };
    std::int64_t at = 0;
    std::vector<char> bytes;
    for (const Entry& entry : scan.entries) {
        if (entry.deleted) continue;
        // The record's bytes exactly as they are, those behind its data included.
        bytes.resize(static_cast<std::size_t>(entry.length));
        std::size_t got = 0;
        e = file->ReadAt(entry.offset, bytes.data(), bytes.size(), &got);
        if (e == 0 && got != bytes.size()) e = ERROR_HANDLE_EOF;
        if (e != 0) return discard("reading the log", e);
        if ((e = fresh.WriteAt(at, bytes.data(), bytes.size())) != 0)
            return discard("writing the new log", e);
        at += entry.length;
    }
    Step("written");
    if ((e = fresh.Flush()) != 0) return discard("syncing the new log", e);
    if ((e = fresh.Close()) != 0) return discard("closing the new log", e);
    Step("synced");
    if (!MoveFileExA(temporary.c_str(), log.path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return discard("renaming the new log over the old one", GetLastError());
    Step("renamed");
    // The rename is made; a folder that cannot be synced leaves it to the next sync.
    vrex::SyncParentFolder(log.path.c_str());
    Step("done");
    std::printf("%s: %zu deleted records removed, %lld bytes freed, %zu records kept\n",
                log.shown.c_str(), scan.deleted, static_cast<long long>(scan.size - at), scan.live);
    return std::fflush(stdout) == 0 ? kOk : kFailed;
}

}  // namespace vrexlog_tool
