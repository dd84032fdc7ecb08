// vrexlog follow: the records of a log as they are appended, until interrupted. It sleeps on
// the folder's change notices (inotify) and reads the log again only when it changed, sharing
// reading, writing and deleting, so the process that holds the log never notices it.
//
// What a change was is found by comparing the records seen with those scanned now: new offsets
// are appends, a record gone from the list (its State byte written, or the file cut before it)
// a deletion, a file of 0 bytes a clear, a missing file a destroyed log. A record half written
// (Length still 0) scans as damage and ends the scan there; the next notice shows it whole.
#include <cstdio>
#include <map>
#include <vector>

#include "cli.h"
#include "location.h"
#include "log_target.h"
#include "record_output.h"
#include "shared_log_file.h"
#include "vrex/folder_watch.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {
namespace {

class Follower {
  public:
    Follower(const Options& options, const LogTarget& log)
        : options_(options), log_(log), decode_(options.codePage), dict_(DictIdOf(log.path)) {}

    bool Usable() const { return decode_.Usable(); }

    // Reads the log again and reports what changed since the last look. `announce`: a file
    // that appears is said to be created.
    int Look(bool show, bool announce) {
        SharedLogFile file;
        const DWORD error = file.Open(log_.path.c_str());
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            if (present_) {
                Notice("destroyed", "the log was destroyed; waiting for it to be created");
            } else if (!announce) {
                Notice("waiting", "no such log yet; waiting for it to be created");
            }
            std::fflush(stdout);
            present_ = false;
            seen_.clear();
            return kOk;
        }
        if (error != 0) {
            std::fprintf(stderr, "vrexlog follow: %s: %s\n", log_.shown.c_str(),
                         vrex::StatusText(static_cast<HRESULT>(error)).c_str());
            return kCannotRead;
        }
        if (!present_ && announce) Notice("created", "the log was created");
        present_ = true;
        LogScan scan;
        std::string problem;
        if (!ScanWhole(file, &scan, &problem)) {
            std::fprintf(stderr, "vrexlog follow: %s: %s\n", log_.shown.c_str(), problem.c_str());
            return kCannotRead;
        }
        if (scan.size == 0 && !seen_.empty()) {
            Notice("cleared", "the log was cleared");
            seen_.clear();
        }
        std::map<std::int32_t, Entry> now;
        for (const Entry& entry : scan.entries) now.emplace(entry.offset, entry);
        // Deletions: a record seen live that is deleted now, or gone with a cut of the file. A
        // half-written record behind the damage is not gone: the scan only stopped before it.
        const std::int64_t scanned = scan.damage.Found() ? scan.damage.offset : scan.size;
        for (auto it = seen_.begin(); it != seen_.end();) {
            const auto found = now.find(it->first);
            const bool gone = found == now.end() && it->first < scanned;
            const bool cut = found == now.end() && it->first >= scan.size;
            if (!it->second.deleted &&
                (gone || cut || (found != now.end() && found->second.deleted))) {
                Deleted(it->second);
            }
            if (found == now.end() && (gone || cut)) {
                it = seen_.erase(it);
            } else {
                if (found != now.end()) it->second = found->second;
                ++it;
            }
        }
        for (const Entry& entry : scan.entries) {
            if (seen_.count(entry.offset)) continue;
            if (show && (!entry.deleted || options_.all)) {
                Damage damage;
                if (!ShowRecord(file, entry, options_, decode_, dict_, &damage, &problem)) {
                    if (!problem.empty()) {
                        std::fprintf(stderr, "vrexlog follow: %s: %s\n", log_.shown.c_str(),
                                     problem.c_str());
                        return kCannotRead;
                    }
                    break;  // read again at the next change
                }
            }
            seen_.emplace(entry.offset, entry);
        }
        std::fflush(stdout);
        return kOk;
    }

    void Replaced() {
        if (present_) Notice("replaced", "the log was replaced; following the new file");
        present_ = false;
        seen_.clear();
    }

  private:
    void Notice(const char* event, const char* text) {
        if (options_.json) {
            std::printf("%s\n", JsonLine({{"event", event}, {"dict", dict_}}).c_str());
        } else {
            std::printf("-- %s\n", text);
        }
    }
    void Deleted(const Entry& entry) {
        if (options_.json) {
            std::printf("%s\n", JsonLine({{"event", "deleted"},
                                          {"dict", dict_},
                                          {"position", entry.position},
                                          {"offset", entry.offset}})
                                    .c_str());
        } else {
            std::printf("-- deleted: the record at position %ld (offset %d)\n", entry.position,
                        entry.offset);
        }
    }

    const Options& options_;
    LogTarget log_;
    TextDecoder decode_;
    std::string dict_;
    bool present_ = false;
    std::map<std::int32_t, Entry> seen_;
};

}  // namespace

int RunFollow(const Options& options) {
    LogTarget log;
    if (!ResolveLog(options.logs.front(), &log)) return kUsage;
    Follower follower(options, log);
    if (!follower.Usable()) {
        std::fprintf(stderr, "vrexlog follow: code page %u is not known\n", options.codePage);
        return kUsage;
    }
    // Lines reach a pipe as they are made, not when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t slash = log.path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : log.path.substr(0, slash + 1);
    const std::string name =
        Shown(slash == std::string::npos ? log.path : log.path.substr(slash + 1));
    // Watching starts before the first look, so nothing between the two goes unnoticed.
    vrex::FolderWatch watch;
    if (DWORD error = watch.Open(folder.c_str()); error != 0) {
        std::fprintf(stderr, "vrexlog follow: the folder of %s cannot be watched: %s\n",
                     log.shown.c_str(), vrex::StatusText(static_cast<HRESULT>(error)).c_str());
        return kCannotRead;
    }
    if (int status = follower.Look(!options.fromEnd, false); status != kOk) return status;
    std::vector<vrex::FolderWatch::Event> events;
    for (;;) {
        events.clear();
        if (DWORD error = watch.Wait(-1, &events); error != 0) {
            std::fprintf(stderr, "vrexlog follow: %s\n",
                         vrex::StatusText(static_cast<HRESULT>(error)).c_str());
            return kCannotRead;
        }
        bool touched = false;
        for (const auto& event : events) {
            if (!event.name.empty() && event.name != name) continue;
            // A new file under the name (created, or renamed over the old one by a compact)
            // starts afresh.
            if (event.kinds & vrex::FolderWatch::kCreated) follower.Replaced();
            touched = true;
        }
        if (!touched) continue;
        if (int status = follower.Look(true, true); status != kOk) return status;
    }
}

}  // namespace vrexlog_tool
