// Code-page conversion and comparison as the log store uses them: every record's texts are
// converted on the way to and from the file, and every lookup compares dictionary ids.
#include <benchmark/benchmark.h>

#include <string>

#include "vrex/codepage.h"

namespace {

const std::u16string kDescription =
    u"Entry \u00ABcaf\u00E9\u00BB changed: gloss, part of speech and two examples \u20AC";

void BM_WideToAnsi1252(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vrex::WideToAnsi(kDescription));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDescription.size() * 2));
}
BENCHMARK(BM_WideToAnsi1252);

void BM_AnsiToWide1252(benchmark::State& state) {
    const std::string ansi = vrex::WideToAnsi(kDescription);
    for (auto _ : state) benchmark::DoNotOptimize(vrex::AnsiToWide(ansi));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ansi.size()));
}
BENCHMARK(BM_AnsiToWide1252);

void BM_WideToUtf8(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vrex::WideToUtf8(kDescription));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDescription.size() * 2));
}
BENCHMARK(BM_WideToUtf8);

// The double-byte pages go through iconv.
void BM_RoundTrip932(benchmark::State& state) {
    const std::u16string text = u"\u8F9E\u66F8\u306E\u9805\u76EE\u3092\u5909\u66F4 entry 42";
    char narrow[128];
    char16_t wide[64];
    for (auto _ : state) {
        int n = WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), narrow,
                                    sizeof narrow, nullptr, nullptr);
        benchmark::DoNotOptimize(MultiByteToWideChar(932, 0, narrow, n, wide, 64));
    }
}
BENCHMARK(BM_RoundTrip932);

// Texts that 932 cannot hold, and bytes that are no 932 text: every character takes the
// fallback. Bytes per second that fall with the length mean a conversion has become quadratic.
void BM_UnheldTo932(benchmark::State& state) {
    const std::u16string text(static_cast<std::size_t>(state.range(0)), u'\u00E9');
    for (auto _ : state) {
        benchmark::DoNotOptimize(WideCharToMultiByte(
            932, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}
BENCHMARK(BM_UnheldTo932)->RangeMultiplier(16)->Range(1 << 10, 1 << 18);

void BM_BadBytesFrom932(benchmark::State& state) {
    const std::string bytes(static_cast<std::size_t>(state.range(0)), '\xFF');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MultiByteToWideChar(932, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_BadBytesFrom932)->RangeMultiplier(16)->Range(1 << 10, 1 << 18);

void BM_CompareDictionaryIds(benchmark::State& state) {
    const std::string a = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    const std::string b = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
    for (auto _ : state) benchmark::DoNotOptimize(vrex::CompareAnsiNoCase(a, b));
}
BENCHMARK(BM_CompareDictionaryIds);

void BM_CompareAccentedNames(benchmark::State& state) {
    const std::string a =
        "\xC9tymologie fran\xE7"
        "aise";
    const std::string b =
        "\xE9TYMOLOGIE FRAN\xC7"
        "AISE";
    for (auto _ : state) benchmark::DoNotOptimize(vrex::CompareAnsiNoCase(a, b));
}
BENCHMARK(BM_CompareAccentedNames);

}  // namespace

BENCHMARK_MAIN();
