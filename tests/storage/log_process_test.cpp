// Real second processes: a log held open in another process, a log created while another
// process appends to it, and a process that appends and is killed with SIGKILL at random
// moments, also halfway through an append.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "log_fixtures.h"
#include "store_values.h"
#include "test_files.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;

// The values of record `i` of crash cycle `cycle`.
Values CrashRecord(int cycle, int i) {
    Values v;
    v.user = u"child";
    const std::string tag = "c" + std::to_string(cycle) + "-" + std::to_string(i);
    v.shortText = std::u16string(tag.begin(), tag.end());
    v.date = 45000.0 + cycle + i / 86400.0;
    v.type = i;
    if (i % 3 == 1) {
        // Large enough that a kill may land inside the write itself.
        v.dataType = VT_ARRAY | VT_UI1;
        v.data = std::string(static_cast<std::size_t>(20000 + (i % 7) * 40000),
                             static_cast<char>('a' + cycle % 26));
    }
    return v;
}

// Dies at once after its `dieAt`-th write has reached the file.
class DyingFile final : public ForwardingFile {
  public:
    DyingFile(std::unique_ptr<vrexlog::LogFile> inner, int dieAt)
        : ForwardingFile(std::move(inner)), dieAt_(dieAt) {}
    DWORD WriteAt(std::int64_t offset, std::span<const vrexlog::WritePiece> pieces) override {
        DWORD error = ForwardingFile::WriteAt(offset, pieces);
        if (++writes_ == dieAt_) ::raise(SIGKILL);
        return error;
    }

  private:
    int dieAt_;
    int writes_ = 0;
};

// args: path, cycle, write at which to die (0: never).
VREX_TEST_CHILD(appender) {
    const int cycle = std::stoi(args.at(1));
    const int dieAt = std::stoi(args.at(2));
    CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) -> std::unique_ptr<vrexlog::LogFile> {
        if (dieAt == 0) return f;
        return std::make_unique<DyingFile>(std::move(f), dieAt);
    });
    const HRESULT hr = store.Open(args.at(0).c_str());
    if (FAILED(hr)) {
        vrex_test::ChildSay("open failed " + std::to_string(hr));
        return 1;
    }
    vrex_test::ChildSay("ready");
    for (int i = 0; i < 100000; ++i) {
        if (FAILED(Add(store, CrashRecord(cycle, i)))) {
            vrex_test::ChildSay("add failed");
            return 1;
        }
        vrex_test::ChildSay("ok " + std::to_string(i));
    }
    return 0;
}

VREX_TEST_CHILD(holder) {
    CLogStore store;
    vrex_test::ChildSay(store.Open(args.at(0).c_str()) == S_OK ? "held" : "failed");
    vrex_test::ChildReadLine();
    store.Close();
    vrex_test::ChildSay("released");
    return 0;
}

TEST(LogProcessTest, ALogHeldByAnotherProcessIsRefusedAndUnchanged) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    {
        CLogStore store;
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        ASSERT_EQ(S_OK, Add(store, Sample(0)));
    }
    const std::string bytes = vrex_test::ReadFileBytes(path);
    vrex_test::ChildProcess child("holder", {path});
    ASSERT_EQ("held", child.ReadLine());
    CLogStore store;
    EXPECT_EQ(HRESULT_FROM_WIN32(32), store.Open(path.c_str()));
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
    child.WriteLine("release");
    ASSERT_EQ("released", child.ReadLine());
    EXPECT_EQ(0, child.Wait());
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    EXPECT_EQ(1, Count(store));
}

// args: path. Creates the log, says what it lists, appends one record and says it again.
VREX_TEST_CHILD(creator) {
    CLogStore store;
    const HRESULT hr = store.Open(args.at(0).c_str());
    LONG count = -1;
    store.GetCount(&count);
    vrex_test::ChildSay("opened " + std::to_string(hr) + ", " + std::to_string(count));
    const HRESULT added = Add(store, Sample(2));
    store.GetCount(&count);
    vrex_test::ChildSay("added " + std::to_string(added) + ", " + std::to_string(count));
    return 0;
}

// Sets an environment variable for the children started while it lives.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The creator stops between creating the file and taking its share locks; meanwhile this
// process opens the file, which exists and is held by nobody, and appends. The creator must
// then find that record there instead of taking the file for the empty one it made.
TEST(LogProcessTest, ALogAppendedToWhileItIsBeingCreatedKeepsBothRecords) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("created.vdl");
    std::optional<vrex_test::ChildProcess> creator;
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // A preloaded library comes before a shared ASan runtime, which ASan would refuse.
        ScopedVariable asanOptions("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                                       (asan && *asan ? ":" : "") +
                                                       "verify_asan_link_order=0");
        ScopedVariable preload("LD_PRELOAD", VREX_PAUSE_AFTER_CREATE_LIBRARY);
        ScopedVariable watched("VREX_PAUSE_AFTER_CREATE", "created.vdl");
        creator.emplace("creator", std::vector<std::string>{path});
    }
    ASSERT_EQ("created", creator->ReadLine());
    {
        CLogStore store;
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        EXPECT_EQ(0, Count(store));
        ASSERT_EQ(S_OK, Add(store, Sample(1)));
    }
    creator->WriteLine("go on");
    EXPECT_EQ("opened 0, 1", creator->ReadLine());
    EXPECT_EQ("added 0, 2", creator->ReadLine());
    EXPECT_EQ(0, creator->Wait());
    EXPECT_EQ((std::vector<Values>{Sample(1), Sample(2)}), ReadAllAt(path));
    EXPECT_TRUE(DamagedCopies(path).empty());
}

TEST(LogProcessTest, EveryAcknowledgedAppendSurvivesSigkill) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    std::mt19937 random(20240229);
    // How many records each cycle's child reported as appended.
    std::vector<int> reported;
    std::size_t copiesSeen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int cycle = 0; cycle < 40 && std::chrono::steady_clock::now() < deadline; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int waitFor = static_cast<int>(random() % 12);
        // Every third child kills itself between the two writes of an append.
        const int dieAt = cycle % 3 == 2 ? 2 * waitFor + 1 : 0;
        int acknowledged = 0;
        {
            vrex_test::ChildProcess child("appender",
                                          {path, std::to_string(cycle), std::to_string(dieAt)});
            ASSERT_EQ("ready", child.ReadLine());
            if (dieAt == 0) {
                for (; acknowledged < waitFor; ++acknowledged) {
                    ASSERT_EQ("ok " + std::to_string(acknowledged), child.ReadLine());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                child.Kill(SIGKILL);
            }
            // Lines written before the child died are still in the pipe.
            for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
                ASSERT_EQ("ok " + std::to_string(acknowledged), line);
                ++acknowledged;
            }
            EXPECT_EQ(128 + SIGKILL, child.Wait());
        }
        reported.push_back(acknowledged);

        const std::string before = vrex_test::ReadFileBytes(path);
        CLogStore store;
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        const std::vector<std::string> copies = DamagedCopies(path);
        if (dieAt != 0) {
            ASSERT_EQ(copiesSeen + 1, copies.size());  // the interrupted append
        }
        if (copies.size() > copiesSeen) {
            ASSERT_EQ(copiesSeen + 1, copies.size());
            // The copy is the newest name; names of one second sort by their counter.
            bool found = false;
            for (const std::string& copy : copies)
                found |= vrex_test::ReadFileBytes(copy) == before;
            EXPECT_TRUE(found) << "no copy holds the bytes the log had";
            copiesSeen = copies.size();
        }

        // Each cycle's records in order: every acknowledged one, and perhaps one more whose
        // acknowledgement the kill cut off.
        const std::vector<Values> listed = ReadAll(store);
        std::size_t at = 0;
        for (int c = 0; c <= cycle; ++c) {
            for (int i = 0; i < reported[static_cast<std::size_t>(c)]; ++i, ++at) {
                ASSERT_LT(at, listed.size()) << "cycle " << c << " record " << i << " lost";
                ASSERT_EQ(CrashRecord(c, i), listed[at]) << "cycle " << c << " record " << i;
            }
            if (at < listed.size() &&
                listed[at] == CrashRecord(c, reported[static_cast<std::size_t>(c)])) {
                ++at;
            }
        }
        EXPECT_EQ(listed.size(), at) << "records that no child appended";
    }
    EXPECT_GT(copiesSeen, 0u);
}

// Record `i` of thread `t` in crash cycle `cycle`, for the appenders that share one log.
Values ThreadRecord(int cycle, int t, int i) {
    Values v = CrashRecord(cycle, i);
    const std::string tag =
        "c" + std::to_string(cycle) + "-t" + std::to_string(t) + "-" + std::to_string(i);
    v.shortText = std::u16string(tag.begin(), tag.end());
    v.type = t;
    return v;
}

// args: path, cycle, threads, write at which to die (0: never). Each thread appends its own
// records and says "ok <thread> <i>" once record i is acknowledged.
VREX_TEST_CHILD(group_appender) {
    const int cycle = std::stoi(args.at(1));
    const int threads = std::stoi(args.at(2));
    const int dieAt = std::stoi(args.at(3));
    CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) -> std::unique_ptr<vrexlog::LogFile> {
        if (dieAt == 0) return f;
        return std::make_unique<DyingFile>(std::move(f), dieAt);
    });
    if (FAILED(store.Open(args.at(0).c_str()))) {
        vrex_test::ChildSay("open failed");
        return 1;
    }
    vrex_test::ChildSay("ready");
    std::mutex say;
    std::vector<std::thread> appenders;
    for (int t = 0; t < threads; ++t) {
        appenders.emplace_back([&, t] {
            for (int i = 0; i < 100000; ++i) {
                const bool ok = SUCCEEDED(Add(store, ThreadRecord(cycle, t, i)));
                std::lock_guard<std::mutex> guard(say);
                vrex_test::ChildSay(ok ? "ok " + std::to_string(t) + " " + std::to_string(i)
                                       : std::string("add failed"));
                if (!ok) std::_Exit(1);
            }
        });
    }
    for (std::thread& a : appenders) a.join();
    return 0;
}

// Several threads append to one log and the process is killed at random moments, some of them
// inside a group's writes. Every acknowledged record of every thread must be there, each
// thread's records in its own order, at most one more per thread than it was told of.
TEST(LogProcessTest, EveryAcknowledgedAppendOfManyThreadsSurvivesSigkill) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    constexpr int kThreads = 4;
    std::mt19937 random(20240301);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Per cycle and thread: how many records were acknowledged.
    std::vector<std::array<int, kThreads>> acknowledged;
    for (int cycle = 0; cycle < 20 && std::chrono::steady_clock::now() < deadline; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int waitFor = static_cast<int>(random() % 24);
        // Every third child kills itself right after one of its writes, maybe inside a group.
        const int dieAt = cycle % 3 == 2 ? 1 + static_cast<int>(random() % 16) : 0;
        std::array<int, kThreads> told{};
        {
            vrex_test::ChildProcess child(
                "group_appender",
                {path, std::to_string(cycle), std::to_string(kThreads), std::to_string(dieAt)});
            ASSERT_EQ("ready", child.ReadLine());
            auto take = [&](const std::string& line) {
                int t = -1, i = -1;
                ASSERT_EQ(2, std::sscanf(line.c_str(), "ok %d %d", &t, &i)) << line;
                ASSERT_TRUE(t >= 0 && t < kThreads) << line;
                ASSERT_EQ(told[static_cast<std::size_t>(t)], i) << line;
                ++told[static_cast<std::size_t>(t)];
            };
            if (dieAt == 0) {
                for (int n = 0; n < waitFor; ++n) take(child.ReadLine());
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                child.Kill(SIGKILL);
            }
            for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine())
                take(line);
            EXPECT_EQ(128 + SIGKILL, child.Wait());
        }
        acknowledged.push_back(told);

        CLogStore store;
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        const std::vector<Values> listed = ReadAll(store);
        // Cycle by cycle: each thread's records in its order, the acknowledged ones all there.
        std::size_t at = 0;
        for (int c = 0; c <= cycle; ++c) {
            std::array<int, kThreads> next{};
            while (at < listed.size()) {
                const Values& v = listed[at];
                const int t = v.type;
                if (t < 0 || t >= kThreads ||
                    v != ThreadRecord(c, t, next[static_cast<std::size_t>(t)]))
                    break;
                ++next[static_cast<std::size_t>(t)];
                ++at;
            }
            for (int t = 0; t < kThreads; ++t) {
                const int got = next[static_cast<std::size_t>(t)];
                const int ack =
                    acknowledged[static_cast<std::size_t>(c)][static_cast<std::size_t>(t)];
                EXPECT_GE(got, ack) << "cycle " << c << " thread " << t << " lost records";
                EXPECT_LE(got, ack + 1) << "cycle " << c << " thread " << t;
            }
        }
        EXPECT_EQ(listed.size(), at) << "records that no child appended";
    }
}

}  // namespace
