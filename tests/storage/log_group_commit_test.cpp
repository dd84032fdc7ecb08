// Changes from many threads on one store: appends queued together are written as one group with
// one flush, in queue order, each told its own position; deletes and clears keep their place in
// the queue; a refusal reaches every change queued behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "log_fixtures.h"
#include "store_values.h"
#include "test_files.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;

struct Result {
    HRESULT hr = E_NOTIMPL;
    LONG count = -1;
};

HRESULT AddCounted(CLogStore& store, const Values& v, LONG* count) {
    vrex::Variant data = v.dataType == VT_EMPTY ? vrex::Variant() : ByteArray(v.data);
    vrex::BStr user(v.user), shortText(v.shortText), fullText(v.fullText);
    return store.AddRecord(user.Get(), v.date, shortText.Get(), fullText.Get(), v.type, *data.Get(),
                           count);
}

std::function<void()> Adding(CLogStore& store, int sample, Result* result) {
    return [&store, sample, result] {
        result->hr = AddCounted(store, Sample(sample), &result->count);
    };
}

// The store's file seen through a gate, with its calls counted underneath.
struct GatedStore {
    GateFile* gate = nullptr;
    FileCalls calls;
    CLogStore store{
        [this](std::unique_ptr<vrexlog::LogFile> f) -> std::unique_ptr<vrexlog::LogFile> {
            auto gated =
                std::make_unique<GateFile>(std::make_unique<CountingFile>(std::move(f), &calls));
            gate = gated.get();
            return gated;
        }};
};

TEST(LogGroupCommitTest, AppendsQueuedTogetherShareOneFlushAndLandInQueueOrder) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    GatedStore s;
    ASSERT_EQ(S_OK, s.store.Open(path.c_str()));
    constexpr int kGroup = 6;
    Result first;
    std::vector<Result> results(kGroup);
    std::vector<std::function<void()>> group;
    for (int i = 0; i < kGroup; ++i) group.push_back(Adding(s.store, i + 1, &results[i]));
    FileCalls atRelease;
    LONG countAtRelease = -1;
    RunAsOneGroup(s.store, *s.gate, Adding(s.store, 0, &first), group, [&] {
        atRelease = s.calls;
        // Flushed, but not yet listed: the list shows a record only once it holds.
        countAtRelease = Count(s.store);
    });
    EXPECT_EQ(0, countAtRelease);
    EXPECT_EQ(S_OK, first.hr);
    EXPECT_EQ(1, first.count);
    std::vector<Values> expected = {Sample(0)};
    for (int i = 0; i < kGroup; ++i) {
        EXPECT_EQ(S_OK, results[i].hr) << i;
        EXPECT_EQ(i + 2, results[i].count) << i;
        expected.push_back(Sample(i + 1));
    }
    // The group: its records in one gathered write, the first Length on its own, one flush.
    EXPECT_EQ(1, s.calls.flushes - atRelease.flushes);
    EXPECT_EQ(2, s.calls.writes - atRelease.writes);
    EXPECT_EQ(expected, ReadAll(s.store));
    ASSERT_EQ(S_OK, s.store.Close());
    EXPECT_EQ(expected, ReadAllAt(path));
}

TEST(LogGroupCommitTest, DeletesAndClearsKeepTheirPlaceAmongTheAppends) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    GatedStore s;
    ASSERT_EQ(S_OK, s.store.Open(path.c_str()));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, Add(s.store, Sample(i)));
    Result first;
    std::vector<Result> results(8);
    auto op = [&](int at, std::function<HRESULT()> change) {
        return [&results, at, change] { results[at].hr = change(); };
    };
    CLogStore& store = s.store;
    const std::vector<std::function<void()>> queue = {
        Adding(store, 4, &results[0]),        op(1, [&] { return store.DeleteRecord(0); }),
        Adding(store, 5, &results[2]),        Adding(store, 6, &results[3]),
        op(4, [&] { return store.Clear(); }), Adding(store, 7, &results[5]),
        Adding(store, 8, &results[6]),        op(7, [&] { return store.DeleteRecord(0); }),
    };
    RunAsOneGroup(store, *s.gate, Adding(store, 3, &first), queue);
    EXPECT_EQ(4, first.count);
    const LONG counts[] = {5, -1, 5, 6, -1, 1, 2, -1};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(S_OK, results[i].hr) << i;
        EXPECT_EQ(counts[i], results[i].count) << i;
    }
    EXPECT_EQ(std::vector<Values>{Sample(8)}, ReadAll(store));
    ASSERT_EQ(S_OK, store.Close());
    EXPECT_EQ(std::vector<Values>{Sample(8)}, ReadAllAt(path));
}

// Refused from the moment the change ahead has flushed: the queued group is refused whole, and
// nothing of it reaches the file.
TEST(LogGroupCommitTest, ARefusalReachesEveryChangeQueuedBehindIt) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    GatedStore s;
    ASSERT_EQ(S_OK, s.store.Open(path.c_str()));
    Result first, second, third;
    HRESULT cleared = E_NOTIMPL;
    RunAsOneGroup(s.store, *s.gate, Adding(s.store, 0, &first),
                  {Adding(s.store, 1, &second), [&] { cleared = s.store.Clear(); },
                   Adding(s.store, 2, &third)},
                  [&] { s.store.RefuseChanges(E_ABORT); });
    EXPECT_EQ(S_OK, first.hr);
    EXPECT_EQ(E_ABORT, second.hr);
    EXPECT_EQ(E_ABORT, cleared);
    EXPECT_EQ(E_ABORT, third.hr);
    const std::string bytes = vrex_test::ReadFileBytes(path);
    ASSERT_EQ(S_OK, s.store.Close());
    EXPECT_EQ(std::vector<Values>{Sample(0)}, ReadAllAt(path));
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
}

// Real threads, no gate: each thread's records land in its own order, every position is handed
// out once, and a reader meanwhile sees only whole, flushed records.
TEST(LogGroupCommitTest, ManyAppendersEachGetTheirOwnPositionAndOrder) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::vector<LONG>> counts(kThreads);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            LONG n = 0;
            ASSERT_EQ(S_OK, store.GetCount(&n));
            if (n > 0) {
                Values v;
                ASSERT_EQ(S_OK, Read(store, n - 1, &v));
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                LONG count = 0;
                ASSERT_EQ(S_OK, AddCounted(store, Sample(t * kEach + i), &count));
                counts[t].push_back(count);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    stop = true;
    reader.join();

    const std::vector<Values> listed = ReadAll(store);
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), listed.size());
    std::set<LONG> seen;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const LONG count = counts[t][i];
            EXPECT_TRUE(seen.insert(count).second) << count;
            ASSERT_GE(count, 1);
            ASSERT_LE(count, kThreads * kEach);
            // The position handed out is where the record is.
            EXPECT_EQ(Sample(t * kEach + i), listed[static_cast<std::size_t>(count - 1)]);
            if (i > 0) {
                EXPECT_LT(counts[t][i - 1], count);
            }
        }
    }
    ASSERT_EQ(S_OK, store.Close());
    EXPECT_EQ(listed, ReadAllAt(path));
}

}  // namespace
