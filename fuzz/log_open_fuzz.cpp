// Arbitrary bytes as a log file: the store must open it (setting damage aside), read every
// record, delete some, take a new one, and open it again to the same records, without a crash,
// a hang or an allocation beyond the file's size (run with -malloc_limit_mb and -rss_limit_mb).
// What it lists and reads is held against the file's bytes walked here as the format says,
// apart from the store's code: every record read must give exactly what lies inside its own
// Length, or fail when its fields do not fit there. The scan that only counts (an open's, an
// unheld append's) must judge the bytes as the scan that lists does: the same verdict, the same
// findings, as many records.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/log_scan.h"
#include "storage/log_store.h"
#include "storage/posix_log_file.h"
#include "vrex/codepage.h"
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

std::int32_t Int32At(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A live record as its bytes say, read only from inside [offset, offset + Length).
struct Expected {
    HRESULT hr = S_OK;  // E_UNEXPECTED when a field does not fit, E_FAIL for a negative DataSize
    std::int32_t type = 0;
    std::uint8_t date[8] = {};
    std::string texts[3];
    std::string data;
};

Expected Failing(HRESULT hr) {
    Expected e;
    e.hr = hr;
    return e;
}

Expected Parse(const std::uint8_t* record, std::int64_t length) {
    Expected e;
    std::int64_t at = 5;
    auto fits = [&](std::int64_t n) { return n >= 0 && n <= length - at; };
    if (!fits(12)) return Failing(E_UNEXPECTED);
    e.type = Int32At(record + at);
    std::memcpy(e.date, record + at + 4, sizeof e.date);
    at += 12;
    for (std::string& text : e.texts) {
        if (!fits(4)) return Failing(E_UNEXPECTED);
        const std::int32_t count = Int32At(record + at);
        at += 4;
        if (!fits(count)) return Failing(E_UNEXPECTED);
        const auto* bytes = reinterpret_cast<const char*>(record + at);
        text.assign(bytes, ::strnlen(bytes, static_cast<std::size_t>(count)));
        at += count;
    }
    if (!fits(4)) return Failing(E_UNEXPECTED);
    const std::int32_t dataSize = Int32At(record + at);
    at += 4;
    if (dataSize < 0) return Failing(E_FAIL);
    if (!fits(dataSize)) return Failing(E_UNEXPECTED);
    e.data.assign(reinterpret_cast<const char*>(record + at), static_cast<std::size_t>(dataSize));
    return e;
}

// The live records that a store keeps of these bytes: those before the first Length that is
// missing, below 33 or past 2^31 - 1, or whose State byte is missing, and before a last record
// that the file cuts short.
std::vector<Expected> LiveRecords(const std::uint8_t* data, std::size_t size) {
    std::vector<Expected> live;
    const auto end = static_cast<std::int64_t>(size);
    for (std::int64_t at = 0; at < end;) {
        if (end - at < 5) break;
        const std::int32_t length = Int32At(data + at);
        if (length < 33 || at + length > end || at + length > 0x7FFFFFFF) break;
        if (data[at + 4] == 0xFF) live.push_back(Parse(data + at, length));
        at += length;
    }
    return live;
}

// Both scans of the file at `path`, which must agree; the live records a store keeps of it.
std::size_t ScansAgree(const std::string& path) {
    std::unique_ptr<vrexlog::PosixLogFile> file;
    Require(vrexlog::PosixLogFile::Open(path.c_str(), OPEN_EXISTING, &file) == 0);
    vrexlog::CRecordList list;
    vrexlog::ScanFindings listed;
    const HRESULT listing = vrexlog::ScanLog(*file, list, &listed);
    vrexlog::LiveCount count;
    vrexlog::ScanFindings counted;
    Require(vrexlog::CountLog(*file, &count, &counted) == listing);
    Require(counted.damageOffset == listed.damageOffset &&
            counted.shortTailOffset == listed.shortTailOffset &&
            counted.cutOffset == listed.cutOffset);
    Require(count.listed == list.Count());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.Count(); ++i)
        kept += listed.cutOffset < 0 || list.At(i).offset < listed.cutOffset;
    Require(count.kept == kept);
    return count.kept;
}

bool SameText(BSTR got, const std::string& ansi) {
    const std::u16string wide = vrex::AnsiToWide(ansi);
    return SysStringLen(got) == wide.size() &&
           std::memcmp(got ? got : u"", wide.data(), wide.size() * sizeof(char16_t)) == 0;
}

// Reads record `i` and holds the answer against what its bytes say.
void ReadAndCheck(vrexlog::CLogStore& store, LONG i, const Expected& e) {
    BSTR texts[3] = {};
    DATE date = 0;
    LONG type = 0;
    VARIANT value;
    VariantInit(&value);
    const HRESULT hr = store.ReadRecord(i, &texts[0], &date, &texts[1], &texts[2], &type, &value);
    Require(hr == e.hr);
    if (hr == S_OK) {
        Require(type == e.type && std::memcmp(&date, e.date, sizeof date) == 0);
        for (int t = 0; t < 3; ++t) Require(SameText(texts[t], e.texts[t]));
        if (e.data.empty()) {
            Require(value.vt == VT_EMPTY);
        } else {
            Require(value.vt == (VT_ARRAY | VT_UI1) && SafeArrayGetDim(value.parray) == 1);
            LONG lower = -1, upper = -1;
            SafeArrayGetLBound(value.parray, 1, &lower);
            SafeArrayGetUBound(value.parray, 1, &upper);
            Require(lower == 0 && static_cast<std::size_t>(upper) + 1 == e.data.size());
            void* bytes = nullptr;
            Require(SafeArrayAccessData(value.parray, &bytes) == S_OK);
            Require(std::memcmp(bytes, e.data.data(), e.data.size()) == 0);
            SafeArrayUnaccessData(value.parray);
        }
    }
    for (BSTR text : texts) SysFreeString(text);
    VariantClear(&value);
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
        const std::vector<Expected> live = LiveRecords(data, size);
        Require(ScansAgree(path) == live.size());
        vrexlog::CLogStore store;
        // Any bytes at all open: damage is set aside and cut away.
        Require(store.Open(path.c_str()) == S_OK);
        const LONG count = CountOf(store);
        Require(static_cast<std::size_t>(count) == live.size());
        // Twice: the second read takes the header kept by the first.
        for (int pass = 0; pass < 2; ++pass) {
            for (LONG i = 0; i < count; ++i) ReadAndCheck(store, i, live[i]);
        }
        // Delete the first, the last and one from the middle, as far as there are records.
        expected = count;
        for (LONG at : {LONG{0}, count - 2, count / 2}) {
            if (at < 0 || at >= expected) continue;
            Require(store.DeleteRecord(at) == S_OK);
            --expected;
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
