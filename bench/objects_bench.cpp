// What the object layers cost on top of the store, and what a log that nobody holds costs per
// append.
//
//   AddHeld/ActionManager vs AddHeld/Store   one append to a log that a client holds, through
//                                            IVrexLogAM::AddLogRecord and through
//                                            CLogStore::AddRecord on a log of its own
//   AddHeldPaired                            both, alternated within each iteration, so that the
//                                            disk's drift hits them alike; counters give each
//                                            side and the overhead in percent
//   AddUnheld/<records>                      one append to a log of that many records that nobody
//                                            holds: the table opens, scans, appends and closes
//   Count/Vtable, Count/Invoke               one Count through the method table and late-bound
//
// Every append is flushed to the disk before it returns, so the disk sets the pace: run on the
// disk the logs will live on (TMPDIR).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VrexLog.h"
#include "access/content_object.h"
#include "manager/open_log_table.h"
#include "manager/root_object.h"
#include "module/type_library.h"
#include "storage/log_format.h"
#include "storage/log_store.h"
#include "vrex/clock.h"
#include "vrex/codepage.h"
#include "vrex/holders.h"
#include "vrex/typeinfo.h"

namespace {

// A private hive naming a fresh log root; removed when the program ends.
class BenchRoot {
  public:
    BenchRoot() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vrex-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        dir_ = pattern;
        const std::string hive = dir_ + "/registry.reg";
        const std::string text =
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
            "\"CommonAppDataRoot\"=\"" +
            dir_ + "\"\n";
        Write(hive, text);
        setenv("VREX_REGISTRY", hive.c_str(), 1);
        std::filesystem::create_directory(Folder());
        // VREXLOGLib, for the late-bound calls.
        const std::vector<BYTE> lib = vrex::SerializeTypeLib(vrexlog::VrexLogTypeLibrary());
        const std::string tlb = dir_ + "/VrexLog.tlb";
        Write(tlb, std::string(lib.begin(), lib.end()));
        vrex::ComPtr<ITypeLib> loaded;
        if (FAILED(LoadTypeLibEx(vrex::AnsiToWide(tlb).c_str(), REGKIND_REGISTER, loaded.Put())))
            std::abort();
    }
    ~BenchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Folder() const { return dir_ + "/VrexLog"; }

    static void Write(const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
        std::fclose(f);
    }

  private:
    std::string dir_;
};

BenchRoot& Root() {
    static BenchRoot root;
    return root;
}

vrex::ComPtr<IVrexLog> NewRoot() {
    Root();
    vrex::ComPtr<IVrexLog> root;
    if (FAILED(vrex::ComObject<vrexlog::CVrexLog>::CreateAndQuery(IID_IVrexLog, root.PutVoid())))
        std::abort();
    return root;
}

// The record every benchmark appends: a short user and descriptions, 16 bytes of data.
struct Payload {
    vrex::BStr user{u"bench"};
    vrex::BStr sDescription{u"entry changed"};
    vrex::BStr fDescription{u"headword, sense 2: gloss replaced"};
    vrex::Variant data;
    Payload() {
        SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, 16);
        if (!a) std::abort();
        data->vt = VT_ARRAY | VT_UI1;
        data->parray = a;
    }
};

// A log held open by its content object, and an action manager that writes to it as `user`.
struct HeldLog {
    HeldLog(const char16_t* dictId, BSTR user) : id(dictId) {
        if (FAILED(root->get_DictionaryLog(1, id.Get(), held.Put())) ||
            FAILED(root->get_ActionMan(user, 1, manager.Put())))
            std::abort();
    }
    vrex::ComPtr<IVrexLog> root = NewRoot();
    vrex::BStr id;
    vrex::ComPtr<IVrexLogContent> held;
    vrex::ComPtr<IVrexLogAM> manager;
};

void AddThroughActionManager(benchmark::State& state) {
    Payload p;
    HeldLog log(u"{BE0C-HELD-AM}", p.user.Get());
    for (auto _ : state) {
        if (log.manager->AddLogRecord(log.id.Get(), VLAT_CHANGE, p.sDescription.Get(),
                                      p.fDescription.Get(), *p.data.Get()) != S_OK)
            state.SkipWithError("AddLogRecord failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddThroughActionManager)->Name("AddHeld/ActionManager")->UseRealTime();

void AddThroughStore(benchmark::State& state) {
    Root();
    vrexlog::CLogStore store;
    Payload p;
    const std::string path = Root().Folder() + "/{BE0C-HELD-STORE}.vdl";
    if (FAILED(store.Open(path.c_str()))) std::abort();
    for (auto _ : state) {
        if (store.AddRecord(p.user.Get(), vrex::LocalNowAsDate(), p.sDescription.Get(),
                            p.fDescription.Get(), VLAT_CHANGE, *p.data.Get()) != S_OK)
            state.SkipWithError("AddRecord failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddThroughStore)->Name("AddHeld/Store")->UseRealTime();

void AddHeldPaired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Payload p;
    HeldLog log(u"{BE0C-PAIRED-AM}", p.user.Get());
    vrexlog::CLogStore store;
    const std::string path = Root().Folder() + "/{BE0C-PAIRED-STORE}.vdl";
    if (FAILED(store.Open(path.c_str()))) std::abort();

    Clock::duration throughObjects{}, throughStore{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        HRESULT a = log.manager->AddLogRecord(log.id.Get(), VLAT_CHANGE, p.sDescription.Get(),
                                              p.fDescription.Get(), *p.data.Get());
        const auto t1 = Clock::now();
        HRESULT b = store.AddRecord(p.user.Get(), vrex::LocalNowAsDate(), p.sDescription.Get(),
                                    p.fDescription.Get(), VLAT_CHANGE, *p.data.Get());
        const auto t2 = Clock::now();
        if (a != S_OK || b != S_OK) state.SkipWithError("append failed");
        throughObjects += t1 - t0;
        throughStore += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double objectsNs = std::chrono::duration<double, std::nano>(throughObjects).count() / n;
    const double storeNs = std::chrono::duration<double, std::nano>(throughStore).count() / n;
    state.counters["am_ns"] = objectsNs;
    state.counters["store_ns"] = storeNs;
    state.counters["overhead_pct"] = 100.0 * (objectsNs - storeNs) / storeNs;
}
BENCHMARK(AddHeldPaired)->UseRealTime()->MinTime(2.0);

// A log file of `records` live records as the store writes them, built directly in the format
// (36 bytes each) so that a million of them take a moment, not a million flushes.
std::string LogOf(int records) {
    std::string one;
    vrexlog::AppendInt32(one, 0);
    one.push_back(static_cast<char>(vrexlog::kStateLive));
    vrexlog::AppendInt32(one, VLAT_CHANGE);
    vrexlog::AppendDouble(one, 45000.5);
    for (const char* text : {"u", "s", ""}) {
        vrexlog::AppendInt32(one, static_cast<std::int32_t>(std::strlen(text)));
        one += text;
    }
    vrexlog::AppendInt32(one, 0);
    vrexlog::StoreInt32(one.data(), static_cast<std::int32_t>(one.size()));
    std::string file;
    file.reserve(one.size() * static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) file += one;
    return file;
}

void AddUnheld(benchmark::State& state) {
    auto root = NewRoot();
    const int records = static_cast<int>(state.range(0));
    const std::u16string id = u"{BE0C-UNHELD-" + vrex::AnsiToWide(std::to_string(records)) + u"}";
    BenchRoot::Write(Root().Folder() + "/" + vrex::WideToAnsi(id) + ".vdl", LogOf(records));
    vrex::BStr dictUuid(id);
    vrex::ComPtr<IVrexLogAM> manager;
    Payload p;
    if (FAILED(root->get_ActionMan(p.user.Get(), 1, manager.Put()))) std::abort();
    for (auto _ : state) {
        if (manager->AddLogRecord(dictUuid.Get(), VLAT_CHANGE, p.sDescription.Get(),
                                  p.fDescription.Get(), *p.data.Get()) != S_OK)
            state.SkipWithError("AddLogRecord failed");
    }
    if (vrexlog::OpenLogTable::Instance().Size() != 0) state.SkipWithError("the log stayed open");
    state.counters["records"] = records;
}
BENCHMARK(AddUnheld)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void CountThroughVtable(benchmark::State& state) {
    auto root = NewRoot();
    vrex::BStr id(u"{BE0C-COUNT}");
    vrex::ComPtr<IVrexLogContent> log;
    if (FAILED(root->get_DictionaryLog(1, id.Get(), log.Put()))) std::abort();
    LONG count = 0;
    for (auto _ : state) {
        if (log->get_Count(&count) != S_OK) state.SkipWithError("Count failed");
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(CountThroughVtable)->Name("Count/Vtable");

void CountThroughInvoke(benchmark::State& state) {
    auto root = NewRoot();
    vrex::BStr id(u"{BE0C-COUNT}");
    vrex::ComPtr<IVrexLogContent> log;
    if (FAILED(root->get_DictionaryLog(1, id.Get(), log.Put()))) std::abort();
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    for (auto _ : state) {
        VARIANT result;
        VariantInit(&result);
        if (log->Invoke(1, IID_NULL, 0x0409, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                        nullptr) != S_OK) {
            state.SkipWithError("Invoke failed");
            break;
        }
        benchmark::DoNotOptimize(result.lVal);
        VariantClear(&result);
    }
}
BENCHMARK(CountThroughInvoke)->Name("Count/Invoke");

}  // namespace

BENCHMARK_MAIN();
