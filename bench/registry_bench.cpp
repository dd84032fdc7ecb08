// What a log open pays for the registry: the log folder is read from the hive file anew every
// time, so the cost grows with the hive. Hives of a few keys (a fresh machine) up to a few
// thousand (many registered components), and one key holding many values next to as many
// sibling keys, so that the two ways a hive grows are compared in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "manager/log_location.h"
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

// A hive with the suite's settings and `body`; its folder is removed again when the benchmark
// ends.
class BenchHive {
  public:
    explicit BenchHive(int count, HiveBody body = RegistrationKeys) {
        char pattern[] = "/tmp/vrex-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir_ = pattern;
        std::string hive = dir_ + "/registry.reg";
        std::string text =
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
            "\"CommonAppDataRoot\"=\"" +
            dir_ + "\"\n" + body(count);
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

}  // namespace

BENCHMARK_MAIN();
