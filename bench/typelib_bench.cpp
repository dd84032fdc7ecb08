// What LoadTypeLib pays for checking a type library: the rules compare every method of an
// interface with every other one (names, member ids), so the cost of a table must stay in
// proportion to its size, up to the largest table the format allows. Bytes per second that fall
// with the size mean a check has become quadratic again.
#include <benchmark/benchmark.h>

#include <string>

#include "vrex/typelib_data.h"

namespace {

std::vector<BYTE> LibraryWithMethods(int methods) {
    vrex::TypeLibData lib;
    lib.name = u"BenchLib";
    vrex::TypeLibTypeInfo itf;
    itf.kind = TKIND_INTERFACE;
    itf.typeFlags = TYPEFLAG_FDUAL;
    itf.name = u"IBench";
    for (int i = 0; i < methods; ++i) {
        vrex::TypeLibFunc f;
        f.memid = i + 1;
        std::string name = "Method" + std::to_string(i);
        f.name.assign(name.begin(), name.end());
        f.params = {{u"pVal", PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, {VT_BSTR, 1, 0}}};
        itf.funcs.push_back(f);
    }
    lib.types.push_back(itf);
    return vrex::SerializeTypeLib(lib);
}

void BM_ParseTypeLib(benchmark::State& state) {
    const std::vector<BYTE> bytes = LibraryWithMethods(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        vrex::TypeLibData lib;
        if (vrex::ParseTypeLib(bytes.data(), bytes.size(), &lib) != S_OK)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(lib);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseTypeLib)->RangeMultiplier(8)->Range(64, 0x7FFF)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
