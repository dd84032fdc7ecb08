// What a log open pays for the registry: the log folder is read from the hive file anew every
// time, so the cost grows with the hive. Hives of a few keys (a fresh machine) up to a few
// thousand (many registered components), and one key holding many values next to as many
// sibling keys, so that the two ways a hive grows are compared in one run.
//
//   OpenCountRelease/keys:<n>    open of a 10-record log + Count + release, beside n other keys,
//                                alternated with its peer, open(2) + write(2) + close(2) of a
//                                plain file in the same folder; counters give each and the ratio
//   Register/keys:<n>/server:<s> the component's own script (server:0, the REGISTRY resource of
//                                libvrexlog.so) or its whole DllRegisterServer (server:1, type
//                                library too) into a hive of n other keys; "writes" counts the
//                                renames onto the hive per run
//   Unregister/keys:<n>          the script's removal, likewise
//
// The hives and logs live in $VREX_BENCH_DIR, else /dev/shm, else $TMPDIR, else /tmp: on tmpfs a
// flush costs nothing, so the rows show the software's own cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "VrexLog.h"
#include "manager/log_location.h"
#include "manager/open_log_table.h"
#include "manager/root_object.h"
#include "storage/log_store.h"
#include "vrex/clock.h"
#include "vrex/com_ptr.h"
#include "vrex/holders.h"
#include "vrex/module.h"
#include "vrex/registrar.h"
#include "vrex/registry.h"

namespace {

// The hive's text after the suite's settings.
using HiveBody = std::string (*)(int count);

// `count` registration-like keys.
std::string RegistrationKeys(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{%08X-0000-0000-0000-"
                      "000000000000}\\InprocServer32]\n@=\"/usr/lib/x%d.so\"\n"
                      "\"ThreadingModel\"=\"Both\"\n",
                      i, i);
        text += line;
    }
    return text;
}

// One key with `count` values, or `count` empty sibling keys: lines of about the same length.
std::string ValuesOfOneKey(int count) {
    std::string text = "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
    for (int i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "\"Value%06d\"=dword:%08x\n", i, i);
        text += line;
    }
    return text;
}
std::string SiblingKeys(int count) {
    std::string text = "\n";
    for (int i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key%06d]\n", i);
        text += line;
    }
    return text;
}

HiveBody Shape(const benchmark::State& state) {
    return state.range(1) ? ValuesOfOneKey : SiblingKeys;
}

// Each count with keys, then with values, so that the two stand side by side.
void KeysNextToValues(benchmark::internal::Benchmark* bench) {
    for (int count : {1000, 10000, 60000}) {
        for (int values : {0, 1}) bench->Args({count, values});
    }
    bench->ArgNames({"n", "values"})->Unit(benchmark::kMillisecond);
}

// The folder the benchmark's files go below.
std::string BenchBase() {
    const char* candidates[] = {std::getenv("VREX_BENCH_DIR"), "/dev/shm", std::getenv("TMPDIR")};
    for (const char* chosen : candidates) {
        struct stat st;
        if (chosen && *chosen && ::stat(chosen, &st) == 0 && S_ISDIR(st.st_mode)) return chosen;
    }
    return "/tmp";
}

// A hive with the suite's settings and `body`; its folder is removed again when the benchmark
// ends.
class BenchHive {
  public:
    explicit BenchHive(int count, HiveBody body = RegistrationKeys) {
        std::string pattern = BenchBase() + "/vrex-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        dir_ = pattern;
        hive_ = dir_ + "/registry.reg";
        text_ =
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
            "\"CommonAppDataRoot\"=\"" +
            dir_ + "\"\n" + body(count);
        Restore();
        setenv("VREX_REGISTRY", hive_.c_str(), 1);
    }
    ~BenchHive() {
        std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }

    // Writes the hive as it was made.
    void Restore() const {
        FILE* f = std::fopen(hive_.c_str(), "wb");
        if (!f || std::fwrite(text_.data(), 1, text_.size(), f) != text_.size()) std::abort();
        std::fclose(f);
    }
    const std::string& Folder() const { return dir_; }

  private:
    std::string dir_;
    std::string hive_;
    std::string text_;
};

// What the log location does: open the settings key and read the one value.
void QuerySettingsValue() {
    HKEY key = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW\\VREX6\\Folders", 0, KEY_READ, &key);
    char root[512];
    DWORD size = sizeof root;
    RegQueryValueExA(key, "CommonAppDataRoot", nullptr, nullptr, reinterpret_cast<BYTE*>(root),
                     &size);
    RegCloseKey(key);
    benchmark::DoNotOptimize(root);
}

void BM_QuerySettingsValue(benchmark::State& state) {
    BenchHive hive(static_cast<int>(state.range(0)));
    for (auto _ : state) QuerySettingsValue();
}
BENCHMARK(BM_QuerySettingsValue)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000);

// The settings read beside one key with n values (values:1) or n sibling keys (values:0).
void BM_QueryBesideKeysOrValues(benchmark::State& state) {
    BenchHive hive(static_cast<int>(state.range(0)), Shape(state));
    for (auto _ : state) QuerySettingsValue();
}
BENCHMARK(BM_QueryBesideKeysOrValues)->Apply(KeysNextToValues);

// A write into the key that holds the n values (or the parent of the n keys): the writer parses
// and formats the whole hive.
void BM_SetValueBesideKeysOrValues(benchmark::State& state) {
    BenchHive hive(static_cast<int>(state.range(0)), Shape(state));
    HKEY key = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, KEY_ALL_ACCESS, &key);
    const BYTE data[4] = {1, 0, 0, 0};
    for (auto _ : state) RegSetValueExA(key, "Added", 0, REG_DWORD, data, sizeof data);
    RegCloseKey(key);
}
BENCHMARK(BM_SetValueBesideKeysOrValues)->Apply(KeysNextToValues);

void BM_GetLogFilePath(benchmark::State& state) {
    BenchHive hive(static_cast<int>(state.range(0)));
    std::string path;
    for (auto _ : state) {
        vrexlog::GetLogFilePath(u"{0A1B2C3D-0000-0000-0000-000000000000}", &path);
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_GetLogFilePath)->Arg(1)->Arg(1000);

void BM_SetValue(benchmark::State& state) {
    BenchHive hive(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RegSetValueA(HKEY_CURRENT_USER, "Bench", REG_SZ, "value", 0);
    }
}
BENCHMARK(BM_SetValue)->Arg(1)->Arg(1000);

// --- per-operation costs beside their peers --------------------------------------------------

using Clock = std::chrono::steady_clock;

double Nanos(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

// n other keys: registrations of other classes, two keys each.
std::string OtherKeys(int keys) {
    return RegistrationKeys(keys / 2);
}

void NearEmptyAndFullHive(benchmark::internal::Benchmark* bench) {
    bench->Arg(0)->Arg(5000)->ArgName("keys");
}

void OpenCountRelease(benchmark::State& state) {
    BenchHive hive(static_cast<int>(state.range(0)), OtherKeys);
    const std::string folder = hive.Folder() + "/VrexLog";
    if (::mkdir(folder.c_str(), 0755) != 0) std::abort();
    {
        vrexlog::CLogStore store;
        if (FAILED(store.Open((folder + "/{BE0C-COUNT-10}.vdl").c_str()))) std::abort();
        vrex::BStr user(u"bench"), sDescription(u"entry changed"), fDescription(u"gloss");
        vrex::Variant data;
        for (int i = 0; i < 10; ++i) {
            if (store.AddRecord(user.Get(), vrex::LocalNowAsDate(), sDescription.Get(),
                                fDescription.Get(), VLAT_CHANGE, *data.Get()) != S_OK)
                std::abort();
        }
    }
    vrex::ComPtr<IVrexLog> root;
    if (FAILED(vrex::ComObject<vrexlog::CVrexLog>::CreateAndQuery(IID_IVrexLog, root.PutVoid())))
        std::abort();
    vrex::BStr dictUuid(u"{BE0C-COUNT-10}");
    // About one record's bytes.
    const std::string record(80, 'r');
    const std::string plain = folder + "/plain.bin";

    Clock::duration throughLog{}, raw{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        vrex::ComPtr<IVrexLogContent> log;
        LONG count = 0;
        HRESULT hr = root->get_DictionaryLog(1, dictUuid.Get(), log.Put());
        if (SUCCEEDED(hr)) hr = log->get_Count(&count);
        log = nullptr;
        const auto t1 = Clock::now();
        const int fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        const bool wrote = fd >= 0 && ::write(fd, record.data(), record.size()) ==
                                          static_cast<ssize_t>(record.size());
        if (fd >= 0) ::close(fd);
        const auto t2 = Clock::now();
        if (hr != S_OK || count != 10 || !wrote) state.SkipWithError("open, Count or write failed");
        throughLog += t1 - t0;
        raw += t2 - t1;
    }
    if (vrexlog::OpenLogTable::Instance().Size() != 0) state.SkipWithError("the log stayed open");
    const double n = static_cast<double>(state.iterations());
    state.counters["log_us"] = Nanos(throughLog) / n / 1000;
    state.counters["raw_us"] = Nanos(raw) / n / 1000;
    state.counters["log_vs_raw"] = Nanos(throughLog) / Nanos(raw);
}
BENCHMARK(OpenCountRelease)->Apply(NearEmptyAndFullHive)->UseRealTime();

// Renames onto the hive's name, as inotify(7) sees them in its folder. The rename's other half
// is watched as well: inotify folds an event into an identical one still unread, and the two
// halves alternate, so no two renames look alike in the queue.
class RenameCounter {
  public:
    explicit RenameCounter(const std::string& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0)
            std::abort();
    }
    ~RenameCounter() { ::close(fd_); }
    RenameCounter(const RenameCounter&) = delete;
    RenameCounter& operator=(const RenameCounter&) = delete;

    // The renames since the last call.
    int Take() {
        int renames = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
                    std::string_view(event->name) == "registry.reg")
                    ++renames;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return renames;
    }

  private:
    int fd_;
};

// libvrexlog.so as vrexregsvr loads it.
class ServerLibrary {
  public:
    ServerLibrary() : library_(LoadLibraryA(VREXLOG_LIBRARY)) {
        if (!library_) std::abort();
        registerServer_ =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, "DllRegisterServer"));
        if (!registerServer_) std::abort();
    }
    ~ServerLibrary() { FreeLibrary(library_); }
    ServerLibrary(const ServerLibrary&) = delete;
    ServerLibrary& operator=(const ServerLibrary&) = delete;

    // The class's entries, from the script the library carries (REGISTRY 102).
    HRESULT Script(bool doRegister) const {
        return vrex::UpdateRegistryFromResource(library_, 102, doRegister);
    }
    HRESULT Server() const { return registerServer_(); }

  private:
    HMODULE library_;
    HRESULT (*registerServer_)() = nullptr;
};

// Each run starts from the hive without the registration (with it, for a removal).
void RunRegistration(benchmark::State& state, bool doRegister, bool wholeServer) {
    BenchHive hive(static_cast<int>(state.range(0)), OtherKeys);
    ServerLibrary library;
    RenameCounter renames(hive.Folder());
    long long writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hive.Restore();
        if (!doRegister && library.Script(true) != S_OK) state.SkipWithError("setup failed");
        renames.Take();
        state.ResumeTiming();
        HRESULT hr = wholeServer ? library.Server() : library.Script(doRegister);
        state.PauseTiming();
        if (hr != S_OK) state.SkipWithError("registration failed");
        writes += renames.Take();
        state.ResumeTiming();
    }
    state.counters["writes"] =
        benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
}

void Register(benchmark::State& state) {
    RunRegistration(state, true, state.range(1) != 0);
}
BENCHMARK(Register)
    ->ArgsProduct({{0, 5000}, {0, 1}})
    ->ArgNames({"keys", "server"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void Unregister(benchmark::State& state) {
    RunRegistration(state, false, false);
}
BENCHMARK(Unregister)->Apply(NearEmptyAndFullHive)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
