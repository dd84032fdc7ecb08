// Content events under several threads: events fired from many threads while others connect,
// disconnect and enumerate, and sinks act on the source from inside their events. Built for the
// tsan preset; every loop has a fixed length.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "event_test_objects.h"

namespace {

using event_test::MakeSink;
using event_test::TestSink;

constexpr int kFiringThreads = 4;
constexpr int kFiresPerThread = 300;
constexpr int kChurnThreads = 2;
constexpr int kChurnRounds = 300;
constexpr int kNestEvery = 50;

struct Counts {
    std::atomic<int> adds{0};
    std::atomic<int> clears{0};
};

TestSink::Hook Counting(Counts* counts) {
    return [counts](TestSink&, const std::string& event, LONG) {
        if (event == "AddLogRecord") ++counts->adds;
        if (event == "ClearLog") ++counts->clears;
        return S_OK;
    };
}

TEST(ContentEventsThreadsTest, SinksConnectedThroughoutMissNoEvent) {
    auto source = event_test::MakeSource();
    auto point = event_test::PointOf(source.Get());
    std::atomic<int> nestedClears{0};

    // Sinks connected for the whole run: they must hear every event, nested ones included.
    std::vector<Counts> stableCounts(2);
    std::vector<vrex::ComPtr<TestSink>> stable;
    for (size_t i = 0; i < stableCounts.size(); ++i) {
        stable.push_back(MakeSink("stable" + std::to_string(i), nullptr));
        stable.back()->onEvent = Counting(&stableCounts[i]);
    }
    // One of them also calls back into the source: it reads the count, and now and then clears
    // the log, which fires a nested ClearLog to everyone from inside its event.
    vrex::ComPtr<event_test::ITestSource> s = source;
    std::atomic<int> heardAdds{0};
    stable[1]->onEvent = [&, inner = Counting(&stableCounts[1])](
                             TestSink& me, const std::string& event, LONG index) {
        inner(me, event, index);
        if (event == "AddLogRecord") {
            EXPECT_GE(s->Count(), 0);
            if (++heardAdds % kNestEvery == 0) {
                EXPECT_EQ(S_OK, s->Clear());
                ++nestedClears;
            }
        }
        return S_OK;
    };
    DWORD cookies[2];
    ASSERT_EQ(S_OK, point->Advise(stable[0].Get(), &cookies[0]));
    ASSERT_EQ(S_OK, point->Advise(stable[1].Get(), &cookies[1]));

    std::atomic<int> firedAdds{0}, firedClears{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;

    for (int t = 0; t < kFiringThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kFiresPerThread; ++i) {
                if ((i + t) % 10 == 0) {
                    EXPECT_EQ(S_OK, source->Clear());
                    ++firedClears;
                } else {
                    EXPECT_EQ(S_OK, source->Add());
                    ++firedAdds;
                }
            }
        });
    }
    for (int t = 0; t < kChurnThreads; ++t) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kChurnRounds; ++i) {
                auto sink = MakeSink("transient", nullptr);
                if (i % 3 == 0) {
                    // Disconnects itself from inside its first event, racing its creator.
                    vrex::ComPtr<IConnectionPoint> p = point;
                    sink->onEvent = [p](TestSink& me, const std::string&, LONG) {
                        HRESULT hr = p->Unadvise(me.cookie);
                        EXPECT_TRUE(hr == S_OK || hr == CONNECT_E_NOCONNECTION);
                        return S_OK;
                    };
                }
                // Advise writes the cookie under the object lock, before any event can reach
                // the sink, so the sink may read it from inside an event on another thread.
                ASSERT_EQ(S_OK, point->Advise(sink.Get(), &sink->cookie));
                std::this_thread::yield();
                HRESULT hr = point->Unadvise(sink->cookie);
                if (i % 3 == 0)
                    EXPECT_TRUE(hr == S_OK || hr == CONNECT_E_NOCONNECTION);
                else
                    EXPECT_EQ(S_OK, hr);
            }
        });
    }
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            vrex::ComPtr<IEnumConnections> e;
            ASSERT_EQ(S_OK, point->EnumConnections(e.Put()));
            CONNECTDATA cd;
            int seen = 0;
            while (e->Next(1, &cd, nullptr) == S_OK) {
                EXPECT_NE(nullptr, cd.pUnk);
                EXPECT_NE(0u, cd.dwCookie);
                cd.pUnk->Release();
                ++seen;
            }
            EXPECT_GE(seen, 2);  // the two stable sinks are always there
        }
    });

    go = true;
    for (auto& t : threads) t.join();

    const int expectedAdds = firedAdds.load();
    const int expectedClears = firedClears.load() + nestedClears.load();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expectedAdds, stableCounts[i].adds.load());
        EXPECT_EQ(expectedClears, stableCounts[i].clears.load());
    }
    EXPECT_EQ(2, event_test::g_liveSinks.load()) << "every transient sink was released";
    EXPECT_EQ(S_OK, point->Unadvise(cookies[0]));
    EXPECT_EQ(S_OK, point->Unadvise(cookies[1]));
    EXPECT_EQ(1u, stable[0]->Refs());
}

}  // namespace
