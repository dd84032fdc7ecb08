// What a log open pays for the registry: the log folder is read from the hive file anew every
// time, so the cost grows with the hive. Hives of a few keys (a fresh machine) up to a few
// thousand (many registered components).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "manager/log_location.h"
#include "vrex/registry.h"

namespace {

// A hive with `keys` registration-like keys besides the suite's settings; its folder is removed
// again when the benchmark ends.
class BenchHive {
  public:
    explicit BenchHive(int keys) {
        char pattern[] = "/tmp/vrex-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir_ = pattern;
        std::string hive = dir_ + "/registry.reg";
        std::string text =
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
            "\"CommonAppDataRoot\"=\"" +
            dir_ + "\"\n";
        for (int i = 0; i < keys; ++i) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{%08X-0000-0000-0000-"
                          "000000000000}\\InprocServer32]\n@=\"/usr/lib/x%d.so\"\n"
                          "\"ThreadingModel\"=\"Both\"\n",
                          i, i);
            text += line;
        }
        if (FILE* f = std::fopen(hive.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        setenv("VREX_REGISTRY", hive.c_str(), 1);
    }
    ~BenchHive() {
        std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }

  private:
    std::string dir_;
};

void BM_QuerySettingsValue(benchmark::State& state) {
    BenchHive hive(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HKEY key = nullptr;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW\\VREX6\\Folders", 0, KEY_READ,
                      &key);
        char root[512];
        DWORD size = sizeof root;
        RegQueryValueExA(key, "CommonAppDataRoot", nullptr, nullptr, reinterpret_cast<BYTE*>(root),
                         &size);
        RegCloseKey(key);
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_QuerySettingsValue)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000);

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

}  // namespace

BENCHMARK_MAIN();
