// The log store against the physical limit and against SQLite, side by side on one file system
// (the folder is $VREX_BENCH_DIR, else $TMPDIR, else /tmp):
//
//   append   AddRecord of a small record | the same bytes as two pwrites and one fdatasync |
//            SQLite (WAL, synchronous=FULL), one INSERT per transaction
//   open     Open + GetCount of 1,000,000 small records | SQLite open + SELECT count(*) of the
//            same rows | one sequential read of the log file in 1 MiB blocks (page cache warm)
//   unheld   Open + AddRecord + Close of a log of 1,000,000 small records, as an append to a log
//            that nobody holds makes it | open, a walk of the Length fields read in 1 MiB
//            blocks, the two pwrites and one fdatasync of an append, and close
//   (the Interleaved rows take turns with the peer, for a ratio that holds on a busy machine)
//   memory   bytes held per listed record after opening 1,000,000 and reading the first (the
//            read lists them); memory kept after reading every record once and closing
//   delete   DeleteRecord(0) and of the middle record of a 1,000,000-record store | the list's
//            shift alone | one 1-byte pwrite and fdatasync
//   read     first ReadRecord of a record | a later one | with and without data; open and a
//            first read of all 1,000,000 in order | SQLite SELECT of them plus BSTR copies
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "storage/log_format.h"
#include "storage/log_store.h"
#include "vrex/holders.h"

namespace {

constexpr int kRecords = 1000000;

std::string BenchFolder() {
    static const std::string folder = [] {
        const char* chosen = std::getenv("VREX_BENCH_DIR");
        if (!chosen || !*chosen) chosen = std::getenv("TMPDIR");
        std::string pattern =
            std::string(chosen && *chosen ? chosen : "/tmp") + "/vrex-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return folder;
}

void Remove(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
}

// One small record as the log file holds it.
std::string RecordBytes(int i) {
    const std::string user = "bench", shortText = "change " + std::to_string(i), fullText;
    std::string r;
    vrexlog::AppendInt32(r, 0);
    r.push_back(static_cast<char>(vrexlog::kStateLive));
    vrexlog::AppendInt32(r, 0);
    vrexlog::AppendDouble(r, 45000.5);
    for (const std::string* t : {&user, &shortText, &fullText}) {
        vrexlog::AppendInt32(r, static_cast<std::int32_t>(t->size()));
        r += *t;
    }
    vrexlog::AppendInt32(r, 0);
    vrexlog::StoreInt32(r.data(), static_cast<std::int32_t>(r.size()));
    return r;
}

// A log of a million small records, written once without flushes.
const std::string& MillionLog() {
    static const std::string path = [] {
        std::string p = BenchFolder() + "/million.vdl";
        std::string all;
        for (int i = 0; i < kRecords; ++i) all += RecordBytes(i);
        FILE* out = std::fopen(p.c_str(), "wb");
        std::fwrite(all.data(), 1, all.size(), out);
        std::fclose(out);
        return p;
    }();
    return path;
}

void CopyMillionLog(const std::string& to) {
    std::filesystem::copy_file(MillionLog(), to, std::filesystem::copy_options::overwrite_existing);
    const int fd = ::open(to.c_str(), O_RDWR);
    ::fsync(fd);  // nothing of the copy left for the first measured flush to carry
    ::close(fd);
}

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error);
        std::abort();
    }
}

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS log(user TEXT, date REAL, sdesc TEXT, fdesc TEXT, type INTEGER, "
    "data BLOB)";

const std::string& MillionDatabase() {
    static const std::string path = [] {
        std::string p = BenchFolder() + "/million.db";
        Remove(p);
        sqlite3* db = nullptr;
        sqlite3_open(p.c_str(), &db);
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, kSchema);
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO log VALUES('bench', 45000.5, ?, '', 0, NULL)", -1,
                           &insert, nullptr);
        for (int i = 0; i < kRecords; ++i) {
            const std::string s = "change " + std::to_string(i);
            sqlite3_bind_text(insert, 1, s.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(db, "COMMIT");
        Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
        return p;
    }();
    return path;
}

long ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    if (f) std::fclose(f);
    return resident * ::sysconf(_SC_PAGESIZE);
}

// --- append -------------------------------------------------------------------------------

void BM_Append_Store(benchmark::State& state) {
    const std::string path = BenchFolder() + "/append.vdl";
    Remove(path);
    vrexlog::CLogStore store;
    if (store.Open(path.c_str()) != S_OK) std::abort();
    vrex::BStr user(u"bench"), shortText(u"change 1"), fullText(u"");
    vrex::Variant empty;
    for (auto _ : state) {
        if (store.AddRecord(user.Get(), 45000.5, shortText.Get(), fullText.Get(), 0,
                            *empty.Get()) != S_OK)
            std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Append_RawSyscalls(benchmark::State& state) {
    const std::string path = BenchFolder() + "/raw.vdl";
    Remove(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::string record = RecordBytes(1);
    const std::int32_t length = static_cast<std::int32_t>(record.size());
    vrexlog::StoreInt32(record.data(), 0);
    off_t end = 0;
    for (auto _ : state) {
        if (::pwrite(fd, record.data(), record.size(), end) !=
                static_cast<ssize_t>(record.size()) ||
            ::pwrite(fd, &length, 4, end) != 4 || ::fdatasync(fd) != 0)
            std::abort();
        end += length;
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_Append_Sqlite(benchmark::State& state) {
    const std::string path = BenchFolder() + "/append.db";
    Remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, kSchema);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO log VALUES(?, ?, ?, ?, ?, NULL)", -1, &insert, nullptr);
    for (auto _ : state) {
        // Without BEGIN each INSERT is its own transaction.
        sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_double(insert, 2, 45000.5);
        sqlite3_bind_text(insert, 3, "change 1", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 5, 0);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

// The three appends taking turns, each timed on its own: a disk shared with other work slows
// all three alike, so the ratios hold even when the times do not.
void BM_Append_Interleaved(benchmark::State& state) {
    const std::string folder = BenchFolder();
    Remove(folder + "/turns.vdl");
    Remove(folder + "/turns-raw.vdl");
    Remove(folder + "/turns.db");
    vrexlog::CLogStore store;
    if (store.Open((folder + "/turns.vdl").c_str()) != S_OK) std::abort();
    vrex::BStr user(u"bench"), shortText(u"change 1"), fullText(u"");
    vrex::Variant empty;
    const int fd = ::open((folder + "/turns-raw.vdl").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::string record = RecordBytes(1);
    const std::int32_t length = static_cast<std::int32_t>(record.size());
    vrexlog::StoreInt32(record.data(), 0);
    off_t end = 0;
    sqlite3* db = nullptr;
    sqlite3_open((folder + "/turns.db").c_str(), &db);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, kSchema);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO log VALUES('bench', 45000.5, 'change 1', '', 0, NULL)", -1,
                       &insert, nullptr);
    using Clock = std::chrono::steady_clock;
    double storeTime = 0, rawTime = 0, sqliteTime = 0;
    auto storeAppend = [&] {
        const auto t0 = Clock::now();
        if (store.AddRecord(user.Get(), 45000.5, shortText.Get(), fullText.Get(), 0,
                            *empty.Get()) != S_OK)
            std::abort();
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        storeTime += t;
        return t;
    };
    auto rawAppend = [&] {
        const auto t0 = Clock::now();
        if (::pwrite(fd, record.data(), record.size(), end) !=
                static_cast<ssize_t>(record.size()) ||
            ::pwrite(fd, &length, 4, end) != 4 || ::fdatasync(fd) != 0)
            std::abort();
        end += length;
        rawTime += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto sqliteInsert = [&] {
        const auto t0 = Clock::now();
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
        sqliteTime += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    int turn = 0;
    for (auto _ : state) {
        // Who goes first changes every time, so that no one always follows the same neighbour.
        double t = 0;
        switch (turn++ % 3) {
            case 0:
                t = storeAppend();
                rawAppend();
                sqliteInsert();
                break;
            case 1:
                rawAppend();
                sqliteInsert();
                t = storeAppend();
                break;
            default:
                sqliteInsert();
                t = storeAppend();
                rawAppend();
                break;
        }
        state.SetIterationTime(t);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    ::close(fd);
    const double n = static_cast<double>(state.iterations());
    state.counters["store_us"] = storeTime / n * 1e6;
    state.counters["raw_us"] = rawTime / n * 1e6;
    state.counters["sqlite_us"] = sqliteTime / n * 1e6;
    state.counters["raw_per_store"] = rawTime / storeTime;  // the goal: 0.95 or more
    state.counters["sqlite_per_store"] = sqliteTime / storeTime;
}

// --- open ---------------------------------------------------------------------------------

void OpenAndCount(const std::string& path) {
    vrexlog::CLogStore store;
    if (store.Open(path.c_str()) != S_OK) std::abort();
    LONG count = 0;
    store.GetCount(&count);
    if (count != kRecords) std::abort();
}

void ReadSequentially(const std::string& path, char* buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, 1 << 20)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
}

// The store's side and its peer taking turns, each timed on its own, so that the ratio holds
// on a machine whose other work slows both alike; the store's time is the row's.
template <typename Store, typename Peer>
void Alternate(benchmark::State& state, Store store, Peer peer) {
    using Clock = std::chrono::steady_clock;
    double storeTime = 0, peerTime = 0;
    bool storeFirst = true;
    for (auto _ : state) {
        double t = 0;
        for (int i = 0; i < 2; ++i) {
            const auto t0 = Clock::now();
            if ((i == 0) == storeFirst) {
                store();
                t = std::chrono::duration<double>(Clock::now() - t0).count();
                storeTime += t;
            } else {
                peer();
                peerTime += std::chrono::duration<double>(Clock::now() - t0).count();
            }
        }
        storeFirst = !storeFirst;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["store_ms"] = storeTime / n * 1e3;
    state.counters["peer_ms"] = peerTime / n * 1e3;
    state.counters["store_per_peer"] = storeTime / peerTime;
}

void BM_Open_Store(benchmark::State& state) {
    const std::string& path = MillionLog();
    for (auto _ : state) OpenAndCount(path);
}

void BM_Open_Sqlite(benchmark::State& state) {
    const std::string& path = MillionDatabase();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM log", -1, &count, nullptr);
        if (sqlite3_step(count) != SQLITE_ROW || sqlite3_column_int(count, 0) != kRecords)
            std::abort();
        sqlite3_finalize(count);
        sqlite3_close(db);
    }
}

void BM_Open_SequentialRead(benchmark::State& state) {
    const std::string& path = MillionLog();
    auto buffer = std::make_unique<char[]>(1 << 20);
    for (auto _ : state) ReadSequentially(path, buffer.get());
}

// Open + GetCount and the sequential read; the goal: store_per_peer 1.3 or less.
void BM_Open_Interleaved(benchmark::State& state) {
    const std::string& path = MillionLog();
    auto buffer = std::make_unique<char[]>(1 << 20);
    Alternate(
        state, [&] { OpenAndCount(path); }, [&] { ReadSequentially(path, buffer.get()); });
}

// --- unheld -------------------------------------------------------------------------------

class UnheldStore {
  public:
    explicit UnheldStore(std::string path) : path_(std::move(path)) { CopyMillionLog(path_); }
    void operator()() {
        vrexlog::CLogStore store;
        if (store.Open(path_.c_str()) != S_OK ||
            store.AddRecord(user_.Get(), 45000.5, shortText_.Get(), fullText_.Get(), 0,
                            *empty_.Get()) != S_OK ||
            store.Close() != S_OK)
            std::abort();
    }

  private:
    std::string path_;
    vrex::BStr user_{u"bench"}, shortText_{u"change 1"}, fullText_{u""};
    vrex::Variant empty_;
};

// The least an unheld append can do: find the end by the Length fields, as any reader that
// trusts nothing must, then append as BM_Append_RawSyscalls does.
class UnheldRaw {
  public:
    explicit UnheldRaw(std::string path)
        : path_(std::move(path)),
          buffer_(std::make_unique<char[]>(1 << 20)),
          record_(RecordBytes(1)),
          length_(static_cast<std::int32_t>(record_.size())) {
        CopyMillionLog(path_);
        vrexlog::StoreInt32(record_.data(), 0);
    }
    void operator()() {
        const int fd = ::open(path_.c_str(), O_RDWR);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
        off_t at = 0;
        while (at < st.st_size) {
            const ssize_t n = ::pread(fd, buffer_.get(), 1 << 20, at);
            if (n < vrexlog::kLengthFieldSize + 1) std::abort();
            off_t in = 0;
            while (in + vrexlog::kLengthFieldSize + 1 <= n) {
                const std::int32_t l = vrexlog::LoadInt32(buffer_.get() + in);
                if (l < vrexlog::kSmallestRecord) std::abort();
                benchmark::DoNotOptimize(buffer_[static_cast<std::size_t>(in) + 4]);
                in += l;
            }
            at += in;
        }
        if (at != st.st_size ||
            ::pwrite(fd, record_.data(), record_.size(), at) !=
                static_cast<ssize_t>(record_.size()) ||
            ::pwrite(fd, &length_, 4, at) != 4 || ::fdatasync(fd) != 0 || ::close(fd) != 0)
            std::abort();
    }

  private:
    std::string path_;
    std::unique_ptr<char[]> buffer_;
    std::string record_;
    std::int32_t length_;
};

void BM_AppendUnheld_Store(benchmark::State& state) {
    UnheldStore append(BenchFolder() + "/unheld.vdl");
    for (auto _ : state) append();
}

void BM_AppendUnheld_Raw(benchmark::State& state) {
    UnheldRaw append(BenchFolder() + "/unheld-raw.vdl");
    for (auto _ : state) append();
}

// Both, taking turns; the goal: store_per_peer 1.1 or less.
void BM_AppendUnheld_Interleaved(benchmark::State& state) {
    UnheldStore store(BenchFolder() + "/unheld.vdl");
    UnheldRaw raw(BenchFolder() + "/unheld-raw.vdl");
    Alternate(state, std::ref(store), std::ref(raw));
}

// Reads record `i`, handing its values back as a client would.
void ReadOneRecord(vrexlog::CLogStore& store, LONG i) {
    BSTR u = nullptr, s = nullptr, f = nullptr;
    DATE date;
    LONG type;
    VARIANT value;
    VariantInit(&value);
    if (store.ReadRecord(i, &u, &date, &s, &f, &type, &value) != S_OK) std::abort();
    SysFreeString(u);
    SysFreeString(s);
    SysFreeString(f);
    VariantClear(&value);
}

// Reads every record of the store once, in order.
void ReadEveryRecord(vrexlog::CLogStore& store) {
    for (LONG i = 0; i < kRecords; ++i) ReadOneRecord(store, i);
}

void BM_Memory_PerRecord(benchmark::State& state) {
    const std::string& path = MillionLog();
    for (auto _ : state) {
        const long before = ResidentBytes();
        vrexlog::CLogStore store;
        if (store.Open(path.c_str()) != S_OK) std::abort();
        ReadOneRecord(store, 0);  // the open only counts; the first read lists them
        const long after = ResidentBytes();
        state.counters["resident_bytes_per_record"] =
            static_cast<double>(after - before) / kRecords;
    }
}

// Resident memory and heap in use after every record of 1,000,000 was read once and the log was
// closed, against before it was opened.
void BM_Memory_AfterRelease(benchmark::State& state) {
    const std::string& path = MillionLog();
    for (auto _ : state) {
        const long before = ResidentBytes();
        const std::size_t heapBefore = ::mallinfo2().uordblks;
        long whileOpen = 0;
        {
            vrexlog::CLogStore store;
            if (store.Open(path.c_str()) != S_OK) std::abort();
            ReadEveryRecord(store);
            whileOpen = ResidentBytes();
        }
        const long after = ResidentBytes();
        const std::size_t heapAfter = ::mallinfo2().uordblks;
        ::malloc_trim(0);
        state.counters["trimmed_MB"] = static_cast<double>(ResidentBytes() - before) / 1e6;
        state.counters["open_MB"] = static_cast<double>(whileOpen - before) / 1e6;
        state.counters["kept_MB"] = static_cast<double>(after - before) / 1e6;
        state.counters["heap_kept_MB"] =
            (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / 1e6;
    }
}

// --- delete -------------------------------------------------------------------------------

// DeleteRecord(0), or of the middle record (Arg 1), of a 1,000,000-record store.
void BM_Delete_First_Store(benchmark::State& state) {
    const bool middle = state.range(0) != 0;
    const std::string copy = BenchFolder() + "/delete.vdl";
    CopyMillionLog(copy);
    vrexlog::CLogStore store;
    if (store.Open(copy.c_str()) != S_OK) std::abort();
    ReadOneRecord(store, 0);  // lists the records, once, before the clock starts
    LONG count = kRecords;
    for (auto _ : state) {
        if (store.DeleteRecord(middle ? count / 2 : 0) != S_OK) std::abort();
        --count;
    }
}

void BM_Delete_ListShift(benchmark::State& state) {
    const bool middle = state.range(0) != 0;
    vrexlog::CRecordList list;
    list.Reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) list.Append(i * 40, 40);
    std::int32_t next = kRecords * 40;
    for (auto _ : state) {
        list.RemoveAt(middle ? list.Count() / 2 : 0);
        list.Append(next, 40);  // keep a million listed
        next += 40;
    }
}

// The same writes as BM_Delete_First_Store, on a copy of the same file, without the store.
void BM_Delete_FdatasyncAlone(benchmark::State& state) {
    const std::string copy = BenchFolder() + "/sync.vdl";
    CopyMillionLog(copy);
    const int fd = ::open(copy.c_str(), O_RDWR);
    off_t at = 0;
    for (auto _ : state) {
        const char zero = 0;
        if (::pwrite(fd, &zero, 1, at + 4) != 1 || ::fdatasync(fd) != 0) std::abort();
        at += static_cast<off_t>(RecordBytes(0).size());  // near enough: the same 4 KiB pages
    }
    ::close(fd);
}

// DeleteRecord(0) and the same 1-byte pwrite and fdatasync on a copy of the file, taking turns.
void BM_Delete_Interleaved(benchmark::State& state) {
    const std::string folder = BenchFolder();
    CopyMillionLog(folder + "/turns-delete.vdl");
    CopyMillionLog(folder + "/turns-sync.vdl");
    vrexlog::CLogStore store;
    if (store.Open((folder + "/turns-delete.vdl").c_str()) != S_OK) std::abort();
    ReadOneRecord(store, 0);  // lists the records, once, before the clock starts
    const int fd = ::open((folder + "/turns-sync.vdl").c_str(), O_RDWR);
    off_t at = 0;
    using Clock = std::chrono::steady_clock;
    double storeTime = 0, rawTime = 0;
    bool storeFirst = true;
    for (auto _ : state) {
        double t = 0;
        for (int i = 0; i < 2; ++i) {
            const auto t0 = Clock::now();
            if ((i == 0) == storeFirst) {
                if (store.DeleteRecord(0) != S_OK) std::abort();
                t = std::chrono::duration<double>(Clock::now() - t0).count();
                storeTime += t;
            } else {
                const char zero = 0;
                if (::pwrite(fd, &zero, 1, at + 4) != 1 || ::fdatasync(fd) != 0) std::abort();
                at += static_cast<off_t>(RecordBytes(0).size());
                rawTime += std::chrono::duration<double>(Clock::now() - t0).count();
            }
        }
        storeFirst = !storeFirst;
        state.SetIterationTime(t);
    }
    ::close(fd);
    const double n = static_cast<double>(state.iterations());
    state.counters["store_us"] = storeTime / n * 1e6;
    state.counters["write_and_fdatasync_us"] = rawTime / n * 1e6;
    state.counters["raw_per_store"] = rawTime / storeTime;
}

// --- read ---------------------------------------------------------------------------------

void ReadLoop(benchmark::State& state, bool withData, bool firstRead) {
    const std::string path = BenchFolder() + (withData ? "/read-data.vdl" : "/read.vdl");
    Remove(path);
    vrexlog::CLogStore store;
    if (store.Open(path.c_str()) != S_OK) std::abort();
    vrex::BStr user(u"bench"), shortText(u"change"), fullText(u"");
    vrex::Variant data;
    if (withData) {
        data->vt = VT_ARRAY | VT_UI1;
        data->parray = SafeArrayCreateVector(VT_UI1, 0, 64);
    }
    constexpr int kMany = 20000;
    for (int i = 0; i < kMany; ++i)
        store.AddRecord(user.Get(), 45000.5, shortText.Get(), fullText.Get(), 0, *data.Get());
    store.Close();
    store.Open(path.c_str());
    LONG item = 0;
    for (auto _ : state) {
        ReadOneRecord(store, item);
        if (firstRead) {
            if (++item == kMany) {
                state.PauseTiming();
                store.Close();
                store.Open(path.c_str());
                item = 0;
                state.ResumeTiming();
            }
        }
    }
}

// Open, then the first read of every record of 1,000,000 in order.
void ReadAllStore() {
    vrexlog::CLogStore store;
    if (store.Open(MillionLog().c_str()) != S_OK) std::abort();
    ReadEveryRecord(store);
}

// Open, then SELECT of every row of the same 1,000,000, its texts copied into BSTRs.
void ReadAllSqlite() {
    auto copy = [](sqlite3_stmt* row, int column) {
        const void* text = sqlite3_column_text16(row, column);
        const int bytes = sqlite3_column_bytes16(row, column);
        return SysAllocStringLen(static_cast<const OLECHAR*>(text), static_cast<UINT>(bytes / 2));
    };
    sqlite3* db = nullptr;
    sqlite3_open_v2(MillionDatabase().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT user, date, sdesc, fdesc, type, data FROM log", -1, &select,
                       nullptr);
    int rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        BSTR u = copy(select, 0), s = copy(select, 2), f = copy(select, 3);
        benchmark::DoNotOptimize(sqlite3_column_double(select, 1));
        benchmark::DoNotOptimize(sqlite3_column_int(select, 4));
        benchmark::DoNotOptimize(sqlite3_column_blob(select, 5));
        SysFreeString(u);
        SysFreeString(s);
        SysFreeString(f);
        ++rows;
    }
    if (rows != kRecords) std::abort();
    sqlite3_finalize(select);
    sqlite3_close(db);
}

// Per record.
void BM_ReadAll_Store(benchmark::State& state) {
    for (auto _ : state) ReadAllStore();
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ReadAll_Sqlite(benchmark::State& state) {
    for (auto _ : state) ReadAllSqlite();
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Both, taking turns; the goal: store_per_peer 1.0 or less.
void BM_ReadAll_Interleaved(benchmark::State& state) {
    Alternate(state, ReadAllStore, ReadAllSqlite);
}

void BM_Read_First(benchmark::State& state) {
    ReadLoop(state, state.range(0) != 0, true);
}
void BM_Read_Again(benchmark::State& state) {
    ReadLoop(state, state.range(0) != 0, false);
}

}  // namespace

BENCHMARK(BM_Append_Store)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Append_RawSyscalls)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Append_Sqlite)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Append_Interleaved)->UseManualTime()->Iterations(3000);
BENCHMARK(BM_Open_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open_Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open_Interleaved)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AppendUnheld_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppendUnheld_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppendUnheld_Interleaved)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Memory_PerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_AfterRelease)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete_First_Store)->Arg(0)->Arg(1)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_Delete_ListShift)->Arg(0)->Arg(1);
BENCHMARK(BM_Delete_FdatasyncAlone)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_Delete_Interleaved)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_ReadAll_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAll_Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAll_Interleaved)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_Read_First)->Arg(0)->Arg(1);
BENCHMARK(BM_Read_Again)->Arg(0)->Arg(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(BenchFolder());
    return 0;
}
