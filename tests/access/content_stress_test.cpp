// Many threads at once on a few dictionaries: opening, appending, reading, deleting, releasing
// and destroying, with sinks that read back from inside their events. Afterwards every append
// that succeeded and was neither deleted nor destroyed is in its file, nothing else is, no two
// content objects ever served one dictionary at once, and every thread came to its end (a
// deadlock would stop the watchdog's clock, not the test's threads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testlib/log_fixture.h"

namespace {

using vrex_test::Bstr;
using vrex_test::LogEvent;
using vrex_test::Read;
using vrex_test::RecordingSink;

constexpr int kDictionaries = 3;
constexpr int kAppenders = 4;
constexpr int kReaders = 2;
constexpr int kIterations = 150;
constexpr auto kWatchdog = std::chrono::seconds(300);

// Two spellings of each dictionary id, one object and one file between them.
std::u16string DictId(int d, bool lower) {
    std::u16string id = u"{5EED-000X}";
    id[9] = static_cast<char16_t>(u'A' + d);
    if (lower)
        for (char16_t& c : id)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return id;
}

// A logical clock: an operation that ends before another starts has a smaller end tick.
std::atomic<unsigned long> g_tick{0};

struct Append {
    int dict;
    std::u16string description;
    unsigned long start, end;
    HRESULT hr;
};
struct Destroy {
    int dict;
    unsigned long start, end;
    HRESULT hr;
};

class ContentStressTest : public vrex_test::LogTest {
  protected:
    std::mutex mutex;
    std::vector<Append> appends;
    std::vector<Destroy> destroys;
    std::set<std::u16string> deleted;
    std::atomic<int> unexpected{0};
    std::atomic<int> finished{0};
    std::atomic<int> appended{0};  // appends made so far, of kAppenders * kIterations

    bool AppendsBelow(double share) const {
        return appended.load() < static_cast<int>(share * kAppenders * kIterations);
    }

    void Unexpected(const char* what, HRESULT hr) {
        ++unexpected;
        std::fprintf(stderr, "unexpected %s: 0x%08x\n", what, static_cast<unsigned>(hr));
    }

    void Appender(int t) {
        std::mt19937 random(t);
        auto manager = Manager(u"user" + std::u16string(1, static_cast<char16_t>(u'0' + t)), t);
        vrex::ComPtr<IVrexLogContent> held;
        for (int i = 0; i < kIterations; ++i) {
            const int d = static_cast<int>(random() % kDictionaries);
            // Now and then hold a log across a few appends, so that some go to a held log and
            // some open and close it.
            if (random() % 8 == 0) {
                held.Reset();
                if (random() % 2) held = Open(DictId(d, random() % 2));
            }
            std::u16string description = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                                         u"-" + vrex::AnsiToWide(std::to_string(i));
            Append a{d, description, 0, 0, E_FAIL};
            vrex::Variant none;
            a.start = ++g_tick;
            a.hr = manager->AddLogRecord(Bstr(DictId(d, random() % 2)).Get(), VLAT_CHANGE,
                                         Bstr(description).Get(), nullptr, *none.Get());
            a.end = ++g_tick;
            if (a.hr != S_OK && a.hr != E_ABORT) Unexpected("append", a.hr);
            std::lock_guard<std::mutex> lock(mutex);
            appends.push_back(std::move(a));
            ++appended;
        }
    }

    // Reads while a sink that reads from inside its events is connected.
    void Reader(int t) {
        std::mt19937 random(100 + t);
        for (int i = 0; i < kIterations; ++i) {
            auto log = Open(DictId(static_cast<int>(random() % kDictionaries), random() % 2));
            if (!log) {
                ++unexpected;
                continue;
            }
            auto sink = RecordingSink::Make();
            // The sink may still be called from a firing thread after it is disconnected, so it
            // holds its own reference to the log and is never changed once connected.
            sink->react = [this, log](const LogEvent&) {
                LONG n;
                const HRESULT hr = log->get_Count(&n);
                if (hr != S_OK && hr != E_ABORT) Unexpected("count in an event", hr);
            };
            vrex_test::Connection connection(log.Get(), sink.Get());
            LONG count = 0;
            HRESULT hr = log->get_Count(&count);
            if (hr == E_ABORT) continue;
            if (hr != S_OK) Unexpected("count", hr);
            for (int k = 0; k < 3 && count > 0; ++k) {
                hr = Read(log.Get(), static_cast<LONG>(random() % count)).hr;
                // The log may have shrunk or been destroyed meanwhile.
                if (hr != S_OK && hr != E_INVALIDARG && hr != E_ABORT) Unexpected("read", hr);
            }
        }
    }

    // The one deleter of its dictionary: records are only appended at the end and only it
    // deletes, so the record it read at a position is still there when it deletes it.
    void Deleter(int d) {
        std::mt19937 random(200 + d);
        // While the appenders run, and on until it has deleted one record (a slow machine may run
        // every append first), for a bounded number of rounds.
        bool deletedOne = false;
        for (int i = 0; i < 20 * kIterations && (AppendsBelow(1.0) || !deletedOne); ++i) {
            auto log = Open(DictId(d, random() % 2));
            if (!log) {
                ++unexpected;
                continue;
            }
            LONG count = 0;
            if (log->get_Count(&count) != S_OK || count == 0) {
                // Empty, or destroyed and still held by another thread: give the others a turn
                // rather than spend the rounds at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const LONG item = static_cast<LONG>(random() % count);
            auto r = Read(log.Get(), item);
            if (r.hr == E_ABORT) continue;
            if (r.hr != S_OK) {
                Unexpected("read before delete", r.hr);
                continue;
            }
            const HRESULT hr = log->DeleteRecord(item);
            if (hr == S_OK) {
                deletedOne = true;
                std::lock_guard<std::mutex> lock(mutex);
                deleted.insert(r.sDescription);
            } else if (hr != E_ABORT) {
                Unexpected("delete", hr);
            }
        }
    }

    void Destroyer() {
        std::mt19937 random(300);
        vrex::ComPtr<IVrexLog> door;
        if (FAILED(
                vrex::ComObject<vrexlog::CVrexLog>::CreateAndQuery(IID_IVrexLog, door.PutVoid()))) {
            ++unexpected;
            return;
        }
        // Through the first 70 % of the appends, so that the rest must all survive, and on until
        // one destroy has found a file, for a bounded number of rounds.
        bool destroyedOne = false;
        for (int i = 0; i < 20 * kIterations && (AppendsBelow(0.7) || !destroyedOne); ++i) {
            // Let records build up between destroys.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int d = static_cast<int>(random() % kDictionaries);
            Destroy x{d, ++g_tick, 0, E_FAIL};
            x.hr = door->DestroyDictionaryLog(static_cast<LONG>(random()),
                                              Bstr(DictId(d, random() % 2)).Get());
            x.end = ++g_tick;
            destroyedOne = destroyedOne || x.hr == S_OK;
            if (x.hr != S_OK && x.hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
                Unexpected("destroy", x.hr);
            std::lock_guard<std::mutex> lock(mutex);
            destroys.push_back(x);
        }
    }
};

TEST_F(ContentStressTest, ManyThreadsOnAFewDictionaries) {
    std::vector<std::thread> threads;
    auto run = [&](auto body) {
        threads.emplace_back([this, body] {
            body();
            ++finished;
        });
    };
    for (int t = 0; t < kAppenders; ++t) run([this, t] { Appender(t); });
    for (int t = 0; t < kReaders; ++t) run([this, t] { Reader(t); });
    for (int d = 0; d < kDictionaries; ++d) run([this, d] { Deleter(d); });
    run([this] { Destroyer(); });

    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (finished.load() < static_cast<int>(threads.size())) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "threads still running after %lld s: deadlock\n",
                         static_cast<long long>(kWatchdog.count()));
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, unexpected.load());

    for (int d = 0; d < kDictionaries; ++d) {
        SCOPED_TRACE(d);
        unsigned long lastDestroyEnd = 0;
        for (const Destroy& x : destroys)
            if (x.dict == d && x.hr == S_OK) lastDestroyEnd = std::max(lastDestroyEnd, x.end);

        std::set<std::u16string> mustHave, mayHave;
        for (const Append& a : appends) {
            if (a.dict != d || a.hr != S_OK || deleted.count(a.description)) continue;
            mayHave.insert(a.description);
            if (a.start > lastDestroyEnd) mustHave.insert(a.description);
        }

        auto log = Open(DictId(d, false));
        ASSERT_NE(nullptr, log);
        LONG count = 0;
        ASSERT_EQ(S_OK, log->get_Count(&count));
        std::multiset<std::u16string> inFile;
        for (LONG i = 0; i < count; ++i) {
            auto r = Read(log.Get(), i);
            ASSERT_EQ(S_OK, r.hr);
            inFile.insert(r.sDescription);
        }
        for (const auto& description : mustHave)
            EXPECT_EQ(1u, inFile.count(description)) << vrex::WideToUtf8(description);
        for (const auto& description : inFile)
            EXPECT_TRUE(mayHave.count(description)) << vrex::WideToUtf8(description);
        EXPECT_EQ(1, life.Of(DictId(d, false)).mostLive);
    }
    // Something of every kind really happened.
    EXPECT_FALSE(deleted.empty());
    EXPECT_EQ(kAppenders * kIterations, appended.load());
    int destroyed = 0;
    for (const Destroy& x : destroys) destroyed += x.hr == S_OK;
    EXPECT_GT(destroyed, 0);
}

}  // namespace
