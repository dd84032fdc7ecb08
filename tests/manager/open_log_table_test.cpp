// The open-log table: lookups with and without creation, loads that fail, when an entry is
// dropped, and the release racing a lookup.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "access/content_object.h"
#include "testlib/log_fixture.h"

namespace {

using vrex_test::Bstr;
using vrexlog::ContentObject;
using vrexlog::OpenLogTable;

class OpenLogTableTest : public vrex_test::LogTest {
  protected:
    OpenLogTable& table = OpenLogTable::Instance();

    vrex::ComPtr<ContentObject> Find(std::u16string_view id, bool create, HRESULT expected,
                                     LONG dirId = 1) {
        vrex::ComPtr<ContentObject> object;
        EXPECT_EQ(expected, table.FindOrCreate(dirId, Bstr(id).Get(), create, object));
        return object;
    }
};

TEST_F(OpenLogTableTest, ALookupWithoutCreationFindsNothingAndTouchesNoFile) {
    EXPECT_EQ(nullptr, Find(u"{0A1B}", false, S_FALSE));
    vrex::ComPtr<ContentObject> object;
    EXPECT_EQ(S_FALSE, table.FindOrCreate(1, nullptr, false, object));
    EXPECT_EQ(nullptr, object);
    EXPECT_FALSE(vrex_test::PathExists(root.Folder()));
    EXPECT_EQ(0u, table.Size());
}

TEST_F(OpenLogTableTest, AFoundObjectCarriesOneReferenceForTheCaller) {
    auto built = Find(u"{0A1B}", true, S_OK);
    ASSERT_NE(nullptr, built);
    EXPECT_EQ(2u, built->RefCount());  // the table's and ours
    auto found = Find(u"{0a1b}", false, S_OK, 5);
    EXPECT_EQ(built.Get(), found.Get());
    EXPECT_EQ(3u, built->RefCount());
    EXPECT_EQ(1u, table.Size());
}

TEST_F(OpenLogTableTest, UnusableIdsAddNothing) {
    vrex::ComPtr<ContentObject> object;
    EXPECT_EQ(E_INVALIDARG, table.FindOrCreate(1, nullptr, true, object));
    EXPECT_EQ(nullptr, Find(u"", true, E_INVALIDARG));
    EXPECT_EQ(nullptr, Find(u"x|y", true, E_INVALIDARG));
    EXPECT_EQ(0u, table.Size());
    EXPECT_EQ(0, vrexlog::ModuleLockCount() - 1);  // only the fixture's root object
}

// A log that does not load is not listed, and the next request tries again.
TEST_F(OpenLogTableTest, ALogThatDoesNotLoadIsTriedAgainNextTime) {
    { auto object = Find(u"{0A1B}", true, S_OK); }
    const std::string file = FileOf(u"{0A1B}");
    ASSERT_EQ(0, ::chmod(file.c_str(), 0444));
    EXPECT_EQ(nullptr, Find(u"{0A1B}", true, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(0u, table.Size());
    ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
    EXPECT_NE(nullptr, Find(u"{0A1B}", true, S_OK));
    EXPECT_EQ(2, life.Of(u"{0A1B}").served);
}

// Three clients let go one after the other: the entry goes, and the object is torn down, exactly
// at the third release, inside it.
TEST_F(OpenLogTableTest, TheLastOfThreeClientsEndsTheLog) {
    vrex::ComPtr<IVrexLogContent> clients[3];
    for (auto& client : clients) client = Open(u"{0A1B}");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1u, table.Size());
        EXPECT_EQ(0, life.Of(u"{0A1B}").retired);
        clients[i].Reset();
    }
    EXPECT_EQ(0u, table.Size());
    EXPECT_EQ(1, life.Of(u"{0A1B}").retired);

    // A later request builds a new object and loads the file again.
    auto again = Open(u"{0A1B}");
    EXPECT_EQ(2, life.Of(u"{0A1B}").served);
    EXPECT_EQ(1, life.Of(u"{0A1B}").live);
}

TEST_F(OpenLogTableTest, RemoveDropsOnlyAnEntryThatNobodyElseHolds) {
    auto object = Find(u"{0A1B}", true, S_OK);
    // Still held by us: kept.
    EXPECT_EQ(S_FALSE, table.Remove(object.Get()));
    EXPECT_EQ(1u, table.Size());
    EXPECT_EQ(2u, object->RefCount());

    // An object the table does not list.
    OpenLogTable other;
    vrex::ComPtr<ContentObject> unlisted;
    ASSERT_EQ(S_OK, other.FindOrCreate(1, Bstr(u"{0A1C}").Get(), true, unlisted));
    EXPECT_EQ(S_FALSE, table.Remove(unlisted.Get()));
    EXPECT_EQ(1u, table.Size());
}

// The teardown of a dropped log runs inside the table's removal and lets go of its sinks; a sink
// that holds the only client reference of another log ends that one too, on the same thread,
// from inside the first removal. Both go, and the entry after them stays listed and whole.
TEST_F(OpenLogTableTest, ATeardownThatEndsAnotherLogLeavesTheTableWhole) {
    auto first = Open(u"{0A1B}");
    auto sink = vrex_test::RecordingSink::Make();
    // The sink's reaction holds the second log; nothing else does.
    sink->react = [second = Open(u"{0A1C}")](const vrex_test::LogEvent&) {};
    auto third = Open(u"{0A1D}");
    ASSERT_EQ(3u, table.Size());
    {
        vrex::ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(S_OK, first.As(&container));
        vrex::ComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_IVrexLogContentEvents, point.Put()));
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, point->Advise(sink.Get(), &cookie));
    }
    sink.Reset();  // the first log's slot holds the last reference

    first.Reset();
    EXPECT_EQ(1, life.Of(u"{0A1B}").retired);
    EXPECT_EQ(1, life.Of(u"{0A1C}").retired);
    EXPECT_EQ(0, life.Of(u"{0A1D}").retired);
    EXPECT_EQ(1u, table.Size());
    auto found = Find(u"{0a1d}", false, S_OK);
    EXPECT_EQ(static_cast<IVrexLogContent*>(found.Get()), third.Get());
    EXPECT_EQ(3u, found->RefCount());
    EXPECT_EQ(nullptr, Find(u"{0A1C}", false, S_FALSE));
}

// Unload forgets the entries without releasing their objects: no teardown runs.
TEST_F(OpenLogTableTest, ForgetReleasesNothing) {
    OpenLogTable local;
    vrex::ComPtr<ContentObject> object;
    ASSERT_EQ(S_OK, local.FindOrCreate(1, Bstr(u"{0A1B}").Get(), true, object));
    local.Forget();
    EXPECT_EQ(0u, local.Size());
    EXPECT_EQ(2u, object->RefCount());
    ContentObject* raw = object.Get();
    object.Reset();
    EXPECT_EQ(0, life.Of(u"{0A1B}").retired);
    EXPECT_EQ(1u, raw->RefCount());
    // The forgotten reference is ours to give back here, or the object would outlive the test.
    raw->Release();
    EXPECT_EQ(1, life.Of(u"{0A1B}").retired);
}

// The race of a lookup with the release of the last client: the releasing thread waits for the
// table lock that the lookup holds, so the lookup's reference is counted before the release
// decides, and the entry stays with the object that the finder holds.
TEST_F(OpenLogTableTest, ALookupDuringTheLastReleaseKeepsALiveListedObject) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto client = Open(u"{0A1B}");
        vrex::ComPtr<ContentObject> found;
        std::atomic<bool> started{false};
        std::thread releaser;
        {
            vrex::ScopedLock lock(table);
            releaser = std::thread([&] {
                started = true;
                client.Reset();  // 2 -> waits for the table lock
            });
            while (!started) std::this_thread::yield();
            // Give the releaser time to reach the lock; if it has not, the interleaving is the
            // plain one and the outcome must be the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
            found = Find(u"{0A1B}", false, S_OK);
        }
        releaser.join();
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(1u, table.Size());
        EXPECT_EQ(2u, found->RefCount());
        // The listed object is the one we hold.
        auto again = Find(u"{0a1b}", false, S_OK);
        EXPECT_EQ(found.Get(), again.Get());
        EXPECT_EQ(1, life.Of(u"{0A1B}").live);
        again.Reset();
        found.Reset();
        EXPECT_EQ(0u, table.Size());
    }
    EXPECT_EQ(1, life.Of(u"{0A1B}").mostLive);
}

// Releases racing lookups on many threads: never two objects for one dictionary, never a found
// object that has left the table.
TEST_F(OpenLogTableTest, ReleasesRacingLookupsNeverSplitADictionary) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::atomic<int> strays{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            vrex::BStr id(t % 2 ? u"{0A1B}" : u"{0a1b}");
            for (int i = 0; i < kRounds; ++i) {
                vrex::ComPtr<ContentObject> object;
                if (FAILED(table.FindOrCreate(t, id.Get(), true, object))) {
                    ++strays;
                    continue;
                }
                vrex::ComPtr<ContentObject> listed;
                table.FindOrCreate(t, id.Get(), false, listed);
                if (listed.Get() != object.Get()) ++strays;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, strays.load());
    EXPECT_EQ(1, life.Of(u"{0A1B}").mostLive);
    EXPECT_EQ(0u, table.Size());
}

}  // namespace
