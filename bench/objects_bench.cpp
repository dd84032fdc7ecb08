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
//   Appenders/<T>                            T threads appending through IVrexLogAM to one held
//                                            log, each to a held log of its own, and T threads on
//                                            one CLogStore, side by side in rounds with the raw
//                                            loop (2 pwrite + 1 fdatasync per append) and the
//                                            ceiling (one thread: T appends' pwrites, then ONE
//                                            fdatasync) and the hand-off (the ceiling's flushes,
//                                            with T - 1 sleeping threads woken after each and
//                                            waited for: the bound for waiters that sleep);
//                                            medians of the rounds' rates, latency percentiles
//                                            over every append, and the ratios
//   ManyHeld                                 10,000 logs held at once: opening the first and the
//                                            last 100 new ones, finding a held one, appending to
//                                            the first-opened and the last-opened
//
// Every append is flushed to the disk before it returns, so the disk sets the pace: run on the
// disk the logs will live on (TMPDIR).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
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

// --- many appenders, many logs -------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

// Runs `threads` threads, thread t calling append(t) `each` times; the rate in appends per
// second, every append's latency in microseconds added to `latencies`.
template <class Append>
double RunAppenders(int threads, int each, Append append, std::vector<double>* latencies) {
    std::vector<std::vector<double>> own(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto& mine = own[static_cast<std::size_t>(t)];
            mine.reserve(static_cast<std::size_t>(each));
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < each; ++i) {
                const auto t0 = Clock::now();
                if (append(t) != S_OK) std::abort();
                mine.push_back(Micros(Clock::now() - t0));
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : pool) t.join();
    const double seconds = Micros(Clock::now() - start) / 1e6;
    for (auto& mine : own) latencies->insert(latencies->end(), mine.begin(), mine.end());
    return threads * each / seconds;
}

// The bytes the store writes for the Payload record, in the raw loops.
std::string PayloadRecordBytes() {
    std::string r;
    vrexlog::AppendInt32(r, 0);
    r.push_back(static_cast<char>(vrexlog::kStateLive));
    vrexlog::AppendInt32(r, VLAT_CHANGE);
    vrexlog::AppendDouble(r, 45000.5);
    for (const char* text : {"bench", "entry changed", "headword, sense 2: gloss replaced"}) {
        vrexlog::AppendInt32(r, static_cast<std::int32_t>(std::strlen(text)));
        r += text;
    }
    vrexlog::AppendInt32(r, 16);
    r.append(16, '\0');
    return r;
}

// One append as the store makes it alone: the record, then its Length; the new end.
off_t RawAppend(int fd, const std::string& record, off_t end) {
    const auto length = static_cast<std::int32_t>(record.size());
    if (::pwrite(fd, record.data(), record.size(), end) != static_cast<ssize_t>(record.size()) ||
        ::pwrite(fd, &length, 4, end) != 4)
        std::abort();
    return end + length;
}

// `appends` appends as the raw loop makes them, `perSync` of them to each fdatasync; the rate.
double RawLoop(const std::string& path, int appends, int perSync) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    const std::string record = PayloadRecordBytes();
    off_t end = 0;
    const auto start = Clock::now();
    for (int i = 0; i < appends; ++i) {
        end = RawAppend(fd, record, end);
        if ((i + 1) % perSync == 0 && ::fdatasync(fd) != 0) std::abort();
    }
    const double seconds = Micros(Clock::now() - start) / 1e6;
    ::close(fd);
    return appends / seconds;
}

// The ceiling's flushes shared by `threads` threads with nothing of the store's: thread 0 writes
// a record for each thread as the raw loop does, then ONE fdatasync, and wakes the others, who
// sleep on one word and come straight back, while it yields until all are back; `rounds` such
// rounds, the rate. No group commit whose waiters sleep does better on this machine: this is
// the ceiling plus one wake-up of every waiter per flush.
double HandoffLoop(const std::string& path, int threads, int rounds) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    const std::string record = PayloadRecordBytes();
    std::atomic<std::uint32_t> round{0};
    std::atomic<int> back{0};
    std::vector<std::thread> followers;
    for (int t = 1; t < threads; ++t) {
        followers.emplace_back([&] {
            for (std::uint32_t r = 0; r < static_cast<std::uint32_t>(rounds); ++r) {
                back.fetch_add(1);
                std::uint32_t seen;
                while ((seen = round.load()) == r) round.wait(seen);
            }
        });
    }
    off_t end = 0;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        while (back.load() < threads - 1) std::this_thread::yield();
        back.store(0);
        for (int i = 0; i < threads; ++i) end = RawAppend(fd, record, end);
        if (::fdatasync(fd) != 0) std::abort();
        round.fetch_add(1);
        round.notify_all();
    }
    const double seconds = Micros(Clock::now() - start) / 1e6;
    for (std::thread& t : followers) t.join();
    ::close(fd);
    return threads * rounds / seconds;
}

void Appenders(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kRounds = 5;
    const int each = std::max(100, 1600 / threads);
    Payload p;
    auto root = NewRoot();
    const std::string tag = std::to_string(threads);
    HeldLog shared(vrex::AnsiToWide("{BE0C-ONE-" + tag + "}").c_str(), p.user.Get());
    std::vector<std::unique_ptr<HeldLog>> own;
    std::vector<vrex::ComPtr<IVrexLogAM>> managers;
    for (int t = 0; t < threads; ++t) {
        own.push_back(std::make_unique<HeldLog>(
            vrex::AnsiToWide("{BE0C-OWN-" + tag + "-" + std::to_string(t) + "}").c_str(),
            p.user.Get()));
        vrex::ComPtr<IVrexLogAM> manager;
        if (FAILED(root->get_ActionMan(p.user.Get(), 1, manager.Put()))) std::abort();
        managers.push_back(std::move(manager));
    }
    vrexlog::CLogStore store;
    if (FAILED(store.Open((Root().Folder() + "/{BE0C-STORE-" + tag + "}.vdl").c_str())))
        std::abort();
    const std::string rawPath = Root().Folder() + "/raw-" + tag + ".bin";

    std::vector<double> oneLog, ownLogs, oneStore, raw, ceiling, handoff;
    std::vector<double> oneLatency, ownLatency, storeLatency;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            oneLog.push_back(RunAppenders(
                threads, each,
                [&](int t) {
                    return managers[static_cast<std::size_t>(t)]->AddLogRecord(
                        shared.id.Get(), VLAT_CHANGE, p.sDescription.Get(), p.fDescription.Get(),
                        *p.data.Get());
                },
                &oneLatency));
            ownLogs.push_back(RunAppenders(
                threads, each,
                [&](int t) {
                    auto& log = *own[static_cast<std::size_t>(t)];
                    return log.manager->AddLogRecord(log.id.Get(), VLAT_CHANGE,
                                                     p.sDescription.Get(), p.fDescription.Get(),
                                                     *p.data.Get());
                },
                &ownLatency));
            oneStore.push_back(RunAppenders(
                threads, each,
                [&](int) {
                    return store.AddRecord(p.user.Get(), 45000.5, p.sDescription.Get(),
                                           p.fDescription.Get(), VLAT_CHANGE, *p.data.Get());
                },
                &storeLatency));
            raw.push_back(RawLoop(rawPath, threads * each, 1));
            ceiling.push_back(RawLoop(rawPath, threads * each, threads));
            handoff.push_back(HandoffLoop(rawPath, threads, each));
        }
    }
    std::sort(oneLatency.begin(), oneLatency.end());
    std::sort(ownLatency.begin(), ownLatency.end());
    std::sort(storeLatency.begin(), storeLatency.end());
    const double ceilingRate = Median(ceiling), rawRate = Median(raw);
    state.counters["one_log"] = Median(oneLog);
    state.counters["own_logs"] = Median(ownLogs);
    state.counters["one_store"] = Median(oneStore);
    state.counters["raw"] = rawRate;
    state.counters["ceiling"] = ceilingRate;
    state.counters["one_vs_ceiling"] = Median(oneLog) / ceilingRate;
    state.counters["store_vs_ceiling"] = Median(oneStore) / ceilingRate;
    state.counters["one_vs_raw"] = Median(oneLog) / rawRate;
    const double handoffRate = Median(handoff);
    state.counters["handoff"] = handoffRate;
    state.counters["handoff_vs_ceiling"] = handoffRate / ceilingRate;
    state.counters["one_vs_handoff"] = Median(oneLog) / handoffRate;
    state.counters["store_vs_handoff"] = Median(oneStore) / handoffRate;
    state.counters["one_p50_us"] = Percentile(oneLatency, 0.5);
    state.counters["one_p99_us"] = Percentile(oneLatency, 0.99);
    state.counters["one_max_us"] = oneLatency.empty() ? 0 : oneLatency.back();
    state.counters["own_p50_us"] = Percentile(ownLatency, 0.5);
    state.counters["own_p99_us"] = Percentile(ownLatency, 0.99);
    state.counters["store_p50_us"] = Percentile(storeLatency, 0.5);
    state.counters["store_p99_us"] = Percentile(storeLatency, 0.99);
    ::unlink(rawPath.c_str());
}
BENCHMARK(Appenders)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void ManyHeld(benchmark::State& state) {
    constexpr int kLogs = 10'000, kEdge = 100, kAppends = 200;
    Payload p;
    auto root = NewRoot();
    vrex::ComPtr<IVrexLogAM> manager;
    if (FAILED(root->get_ActionMan(p.user.Get(), 1, manager.Put()))) std::abort();
    std::vector<vrex::BStr> ids;
    std::vector<vrex::ComPtr<IVrexLogContent>> held(kLogs);
    for (int i = 0; i < kLogs; ++i)
        ids.emplace_back(vrex::AnsiToWide("{BE0C-MANY-" + std::to_string(i) + "}"));
    std::vector<double> openFirst, openLast, findFirst, findLast, addFirst, addLast;
    for (auto _ : state) {
        for (int i = 0; i < kLogs; ++i) {
            const auto t0 = Clock::now();
            if (FAILED(root->get_DictionaryLog(1, ids[static_cast<std::size_t>(i)].Get(),
                                               held[static_cast<std::size_t>(i)].Put())))
                std::abort();
            const double us = Micros(Clock::now() - t0);
            if (i < kEdge) openFirst.push_back(us);
            if (i >= kLogs - kEdge) openLast.push_back(us);
        }
        // A lookup of a held log: the table finds it and hands out a reference.
        for (int i = 0; i < 1000; ++i) {
            for (auto [id, out] : {std::pair{&ids.front(), &findFirst}, {&ids.back(), &findLast}}) {
                vrex::ComPtr<IVrexLogContent> found;
                const auto t0 = Clock::now();
                if (FAILED(root->get_DictionaryLog(1, id->Get(), found.Put()))) std::abort();
                out->push_back(Micros(Clock::now() - t0));
            }
        }
        for (int i = 0; i < kAppends; ++i) {
            for (auto [id, out] : {std::pair{&ids.front(), &addFirst}, {&ids.back(), &addLast}}) {
                const auto t0 = Clock::now();
                if (manager->AddLogRecord(id->Get(), VLAT_CHANGE, p.sDescription.Get(),
                                          p.fDescription.Get(), *p.data.Get()) != S_OK)
                    std::abort();
                out->push_back(Micros(Clock::now() - t0));
            }
        }
    }
    state.counters["open_first_us"] = Median(openFirst);
    state.counters["open_last_us"] = Median(openLast);
    state.counters["open_last_vs_first"] = Median(openLast) / Median(openFirst);
    state.counters["find_first_us"] = Median(findFirst);
    state.counters["find_last_us"] = Median(findLast);
    state.counters["add_first_us"] = Median(addFirst);
    state.counters["add_last_us"] = Median(addLast);
    state.counters["add_last_vs_first"] = Median(addLast) / Median(addFirst);
    held.clear();
}
BENCHMARK(ManyHeld)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
