// vrex::FolderSpellings: a large folder's names by their case-folded form, kept current from
// inotify(7) notices of entries made, renamed in or out, and removed. The pitfalls it avoids:
//   - A notice is queued by the call that makes the change, before that call returns, so a change
//     that some process finished before a question is read from the queue by that question. The
//     watch is set up before the folder is listed, so nothing made during the listing is missed;
//     a notice about an entry the listing already saw changes nothing.
//   - The watch follows the folder, not its path: a folder moved away, or a parent renamed and a
//     new folder made in its place, leaves the watch on the old one. So each question compares
//     the path's device and inode with those of the watched folder, and starts over on a change.
//   - A queue that overflowed, or a folder deleted or unmounted, means notices were lost or will
//     not come: the folder is listed anew.
//   - After fork(2) parent and child would read one queue and each lose what the other read, so
//     a process keeps only what it listed itself.
//   - IN_MODIFY and the like are not asked for: every append in the folder would queue one.
//   - Names that the code page cannot hold are left out, as the listing leaves them out.
#include "vrex/folder_spellings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "file_internal.h"
#include "vrex/codepage.h"
#include "vrex/folder_listing.h"
#include "vrex/folder_watch.h"

namespace vrex {

namespace {

struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

// The folder that `path` names now: 0, or the errno of stat(2).
int IdOf(const std::string& path, FolderId* id) {
    std::string name;
    if (internal::SystemName(path.c_str(), &name) != 0) return EINVAL;
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return errno;
    *id = {st.st_dev, st.st_ino};
    return 0;
}

}  // namespace

struct FolderSpellings::Kept {
    std::mutex mutex;
    std::string folder;  // as asked for; empty when nothing is kept
    FolderId id;
    pid_t owner = 0;
    FolderWatch watch;
    // Folded name -> the spellings that fold to it, in byte order.
    std::unordered_map<std::u16string, std::set<std::string>> names;

    void Forget() {
        folder.clear();
        watch.Close();
        names.clear();
    }
    void Add(const std::string& name) { names[FoldAnsiNoCase(name)].insert(name); }
    void Remove(const std::string& name) {
        auto it = names.find(FoldAnsiNoCase(name));
        if (it == names.end()) return;
        it->second.erase(name);
        if (it->second.empty()) names.erase(it);
    }
    // Takes in the notices queued so far; false when what is kept can no longer be trusted.
    bool CatchUp() {
        std::vector<FolderWatch::Event> events;
        if (watch.Wait(0, &events) != ERROR_SUCCESS) return false;
        for (const auto& event : events) {
            if ((event.kinds & FolderWatch::kGone) || event.name.empty()) return false;
            std::string name;
            if (!internal::AnsiFromSystem(event.name, &name)) continue;
            if (event.kinds & FolderWatch::kCreated) Add(name);
            if (event.kinds & FolderWatch::kRemoved) Remove(name);
        }
        return true;
    }
    // Lists `path`, the folder of `id`, and keeps what it holds; nothing is kept on any doubt.
    void Keep(const std::string& path, const FolderId& before) {
        Forget();
        if (watch.Open(path.c_str(), FolderWatch::kCreated | FolderWatch::kRemoved) != 0) return;
        FolderId watched;
        if (IdOf(path, &watched) != 0 || !(watched == before)) return Forget();
        FolderListing listing;
        if (listing.Open(path.c_str()) != ERROR_SUCCESS) return Forget();
        std::string name;
        DWORD status;
        while ((status = listing.Next(&name)) == ERROR_SUCCESS) Add(name);
        FolderId after;
        if (status != ERROR_NO_MORE_FILES || IdOf(path, &after) != 0 || !(after == before))
            return Forget();
        folder = path;
        id = before;
        owner = ::getpid();
    }
};

FolderSpellings& FolderSpellings::Shared() noexcept {
    static auto* shared = new FolderSpellings;  // callers may come from static destructors
    return *shared;
}

FolderSpellings::FolderSpellings() : kept_(std::make_unique<Kept>()) {}
FolderSpellings::~FolderSpellings() = default;

DWORD FolderSpellings::Find(const std::string& folder, const std::string& name,
                            std::string* spelling) noexcept {
    if (!spelling) return ERROR_INVALID_PARAMETER;
    try {
        const std::string path = folder.empty() ? "." : folder;
        Kept& kept = *kept_;
        std::lock_guard<std::mutex> guard(kept.mutex);
        FolderId now;
        const bool known = IdOf(path, &now) == 0;
        if (!kept.folder.empty()) {
            if (!known || kept.folder != path || !(kept.id == now) || kept.owner != ::getpid() ||
                !kept.CatchUp()) {
                kept.Forget();
            } else {
                auto it = kept.names.find(FoldAnsiNoCase(name));
                if (it == kept.names.end()) return ERROR_FILE_NOT_FOUND;
                *spelling = *it->second.begin();
                return ERROR_SUCCESS;
            }
        }

        FolderListing listing;
        if (DWORD status = listing.Open(path.c_str()); status != ERROR_SUCCESS) return status;
        std::string best;
        std::string candidate;
        unsigned entries = 0;
        DWORD status;
        while ((status = listing.Next(&candidate)) == ERROR_SUCCESS) {
            ++entries;
            if (CompareAnsiNoCase(candidate, name) == 0 && (best.empty() || candidate < best))
                best = candidate;
        }
        if (status != ERROR_NO_MORE_FILES) return status;
        if (known && entries >= kKeptFrom) kept.Keep(path, now);
        if (best.empty()) return ERROR_FILE_NOT_FOUND;
        *spelling = std::move(best);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;  // nothing here throws but std::bad_alloc
    }
}

}  // namespace vrex
