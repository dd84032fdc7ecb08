// Arbitrary bytes as a log file: the store must open it (setting damage aside), read every
// record, delete some, take a new one, and open it again to the same records, without a crash,
// a hang or an allocation beyond the file's size (run with -malloc_limit_mb and -rss_limit_mb).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/log_store.h"
#include "vrex/holders.h"

namespace {

// Removes the log and whatever copies of it were set aside.
void Empty(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
        }
        ::closedir(dir);
    }
}

// Every iteration flushes several times; in memory (/dev/shm) a flush costs next to nothing.
// The folder is named by the process id: libFuzzer ends a timed run with _Exit, so the folders
// of fuzzers that are gone are cleared at the next start instead.
const std::string& Folder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        const std::string root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                 : base && *base                 ? base
                                                                 : "/tmp";
        const std::string prefix = "vrex-fuzz-log-";
        if (DIR* dir = ::opendir(root.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.rfind(prefix, 0) != 0) continue;
                const long pid = std::atol(name.c_str() + prefix.size());
                if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                    Empty(root + "/" + name);
                    ::rmdir((root + "/" + name).c_str());
                }
            }
            ::closedir(dir);
        }
        std::string path = root + "/" + prefix + std::to_string(::getpid());
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
        return path;
    }();
    return folder;
}

int CopiesOf(const std::string& folder) {
    int copies = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            copies += std::string(entry->d_name).find(".damaged-") != std::string::npos;
        ::closedir(dir);
    }
    return copies;
}

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

LONG CountOf(vrexlog::CLogStore& store) {
    LONG count = -1;
    Require(store.GetCount(&count) == S_OK);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder = Folder();
    Empty(folder);
    const std::string path = folder + "/log.vdl";
    {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
        std::fclose(out);
    }

    LONG expected = 0;
    {
        vrexlog::CLogStore store;
        // Any bytes at all open: damage is set aside and cut away.
        Require(store.Open(path.c_str()) == S_OK);
        const LONG count = CountOf(store);
        for (LONG i = 0; i < count; ++i) {
            BSTR user = nullptr, shortText = nullptr, fullText = nullptr;
            DATE date = 0;
            LONG type = 0;
            VARIANT value;
            VariantInit(&value);
            const HRESULT hr =
                store.ReadRecord(i, &user, &date, &shortText, &fullText, &type, &value);
            Require(hr == S_OK || hr == E_UNEXPECTED || hr == E_FAIL);
            SysFreeString(user);
            SysFreeString(shortText);
            SysFreeString(fullText);
            VariantClear(&value);
        }
        // Delete the first, the last and one from the middle, as far as there are records.
        expected = count;
        for (LONG at : {LONG{0}, count - 2, count / 2}) {
            if (at < 0 || at >= expected) continue;
            const HRESULT hr = store.DeleteRecord(at);
            // Only a record too short to hold its own State byte is refused.
            Require(hr == S_OK || hr == E_FAIL);
            if (hr == S_OK) --expected;
            Require(CountOf(store) == expected);
        }
        vrex::BStr user(u"fuzz");
        Require(store.AddRecord(user.Get(), 1.0, user.Get(), nullptr, 1, *vrex::Variant().Get()) ==
                S_OK);
        ++expected;
    }
    // The log is sound now: the same records, and nothing more to set aside.
    const int copies = CopiesOf(folder);
    {
        vrexlog::CLogStore store;
        Require(store.Open(path.c_str()) == S_OK);
        Require(CountOf(store) == expected);
        BSTR user = nullptr, shortText = nullptr, fullText = nullptr;
        DATE date = 0;
        LONG type = 0;
        VARIANT value;
        VariantInit(&value);
        Require(store.ReadRecord(expected - 1, &user, &date, &shortText, &fullText, &type,
                                 &value) == S_OK);
        Require(type == 1 && SysStringLen(user) == 4);
        SysFreeString(user);
        SysFreeString(shortText);
        SysFreeString(fullText);
        VariantClear(&value);
    }
    Require(CopiesOf(folder) == copies);
    return 0;
}
