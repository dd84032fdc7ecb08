// Failing file calls: for every k, the k-th write, cut or flush of an operation fails, and the
// operation reports it truthfully, the file is left as it was (or as the change that did hold
// made it), and the store's list agrees with what a fresh open of the file finds.
#include <gtest/gtest.h>

#include <functional>

#include "log_fixtures.h"
#include "store_values.h"
#include "test_files.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;

struct Outcome {
    HRESULT hr;
    // The file afterwards: as before the operation, or as its change leaves it.
    bool unchanged;
};

struct Scenario {
    const char* name;
    std::function<HRESULT(CLogStore&)> op;
    // What a fault of this kind at call k must give.
    std::function<Outcome(Fault, int)> expect;
};

HRESULT AddLarge(CLogStore& store) {
    Values v = Sample(3);
    v.dataType = VT_ARRAY | VT_UI1;
    v.data = std::string(200000, 'D');
    return Add(store, v);
}

// Wraps the store's file in a FaultyFile and hands it to the test through *faulty.
CLogStore::FileWrapper KeepingFaulty(FaultyFile** faulty) {
    return [faulty](std::unique_ptr<vrexlog::LogFile> f) -> std::unique_ptr<vrexlog::LogFile> {
        auto wrapped = std::make_unique<FaultyFile>(std::move(f));
        *faulty = wrapped.get();
        return wrapped;
    };
}

const char* KindName(Fault kind) {
    switch (kind) {
        case Fault::kRead:
            return "read";
        case Fault::kWrite:
            return "write";
        case Fault::kCut:
            return "cut";
        case Fault::kFlush:
            return "flush";
    }
    return "?";
}

TEST(LogFaultsTest, EveryFailingCallLeavesTheFileAndTheListInAgreement) {
    const Scenario scenarios[] = {
        {"add", [](CLogStore& s) { return Add(s, Sample(9)); },
         [](Fault, int) {
             return Outcome{E_FAIL, true};
         }},
        {"add with large data", AddLarge,
         [](Fault, int) {
             return Outcome{E_FAIL, true};
         }},
        {"delete in the middle", [](CLogStore& s) { return s.DeleteRecord(1); },
         [](Fault, int) {
             return Outcome{E_FAIL, true};
         }},
        {"delete the last", [](CLogStore& s) { return s.DeleteRecord(2); },
         [](Fault kind, int k) {
             // The mark and its flush make the delete; the cut behind it is tidying up.
             if (kind == Fault::kCut || (kind == Fault::kFlush && k == 2))
                 return Outcome{S_OK, false};
             return Outcome{E_FAIL, true};
         }},
        {"clear", [](CLogStore& s) { return s.Clear(); },
         [](Fault kind, int) {
             // A cut that was made is not undone: the records go with it, the failed flush is
             // reported.
             return Outcome{E_FAIL, kind == Fault::kCut};
         }},
    };
    for (const Scenario& scenario : scenarios) {
        for (Fault kind : {Fault::kWrite, Fault::kCut, Fault::kFlush}) {
            for (int k = 1;; ++k) {
                SCOPED_TRACE(std::string(scenario.name) + ", " + KindName(kind) + " " +
                             std::to_string(k));
                vrex_test::TempDir dir;
                const std::string path = dir.File("a.vdl");
                FaultyFile* faulty = nullptr;
                CLogStore store(KeepingFaulty(&faulty));
                ASSERT_EQ(S_OK, store.Open(path.c_str()));
                for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, Add(store, Sample(i)));
                const std::string before = vrex_test::ReadFileBytes(path);
                const std::vector<Values> listedBefore = ReadAll(store);

                faulty->Arm({{kind, k}});
                const HRESULT hr = scenario.op(store);
                const bool fired = faulty->Fired() > 0;
                faulty->Disarm();
                if (!fired) {
                    EXPECT_EQ(S_OK, hr);
                    break;  // every call of this kind has had its turn
                }
                const Outcome expected = scenario.expect(kind, k);
                EXPECT_EQ(expected.hr, hr);
                const std::string after = vrex_test::ReadFileBytes(path);
                if (expected.unchanged) {
                    EXPECT_EQ(ToHex(before), ToHex(after));
                    EXPECT_EQ(listedBefore, ReadAll(store));
                } else if (kind == Fault::kCut) {
                    EXPECT_EQ(before.size(), after.size());
                }
                // The store goes on working, and what it lists is what the file holds.
                const std::vector<Values> listed = ReadAll(store);
                ASSERT_EQ(S_OK, Add(store, Sample(7)));
                std::vector<Values> expectedList = listed;
                expectedList.push_back(Sample(7));
                EXPECT_EQ(expectedList, ReadAll(store));
                ASSERT_EQ(S_OK, store.Close());
                EXPECT_EQ(expectedList, ReadAllAt(path));
                EXPECT_TRUE(DamagedCopies(path).empty());
                ASSERT_LT(k, 50);
            }
        }
    }
}

// A group of appends written together: whichever of its writes, or its flush, fails, every
// append of the group fails, the file is cut back to where the group began, and the store goes
// on working; the change flushed before the group stands.
TEST(LogFaultsTest, AFailingCallFailsTheWholeGroupAndLeavesTheFileAsBeforeIt) {
    constexpr int kGroup = 4;
    for (Fault kind : {Fault::kWrite, Fault::kCut, Fault::kFlush}) {
        for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(k));
            vrex_test::TempDir dir;
            const std::string path = dir.File("a.vdl");
            FaultyFile* faulty = nullptr;
            GateFile* gate = nullptr;
            CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) {
                auto inner = std::make_unique<FaultyFile>(std::move(f));
                faulty = inner.get();
                auto gated = std::make_unique<GateFile>(std::move(inner));
                gate = gated.get();
                return gated;
            });
            ASSERT_EQ(S_OK, store.Open(path.c_str()));
            for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, Add(store, Sample(i)));

            HRESULT first = E_NOTIMPL;
            std::vector<HRESULT> results(kGroup, E_NOTIMPL);
            std::vector<std::function<void()>> group;
            for (int i = 0; i < kGroup; ++i)
                group.push_back([&, i] { results[i] = Add(store, Sample(10 + i)); });
            std::string before;
            // Armed once the append ahead of the group has flushed: the faults hit the group.
            RunAsOneGroup(
                store, *gate, [&] { first = Add(store, Sample(3)); }, group,
                [&] {
                    before = vrex_test::ReadFileBytes(path);
                    faulty->Arm({{kind, k}});
                });
            const bool fired = faulty->Fired() > 0;
            faulty->Disarm();
            EXPECT_EQ(S_OK, first);
            std::vector<Values> expected = {Sample(0), Sample(1), Sample(2), Sample(3)};
            if (!fired) {
                for (HRESULT hr : results) EXPECT_EQ(S_OK, hr);
                break;  // every call of this kind has had its turn
            }
            for (HRESULT hr : results) EXPECT_EQ(E_FAIL, hr);
            EXPECT_EQ(ToHex(before), ToHex(vrex_test::ReadFileBytes(path)));
            EXPECT_EQ(expected, ReadAll(store));
            ASSERT_EQ(S_OK, Add(store, Sample(7)));
            expected.push_back(Sample(7));
            EXPECT_EQ(expected, ReadAll(store));
            ASSERT_EQ(S_OK, store.Close());
            EXPECT_EQ(expected, ReadAllAt(path));
            EXPECT_TRUE(DamagedCopies(path).empty());
            ASSERT_LT(k, 50);
        }
    }
}

// A failed append whose cut-back fails too leaves a piece of record behind; the next change
// cuts it away before it writes, so that no later scan meets it in front of good records.
TEST(LogFaultsTest, APieceLeftByAFailedCutBackIsRemovedByTheNextChange) {
    for (const char* next : {"add", "delete"}) {
        SCOPED_TRACE(next);
        vrex_test::TempDir dir;
        const std::string path = dir.File("a.vdl");
        FaultyFile* faulty = nullptr;
        CLogStore store(KeepingFaulty(&faulty));
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        ASSERT_EQ(S_OK, Add(store, Sample(0)));
        ASSERT_EQ(S_OK, Add(store, Sample(1)));
        const std::string before = vrex_test::ReadFileBytes(path);
        faulty->Arm({{Fault::kWrite, 1}, {Fault::kCut, 1}});
        EXPECT_EQ(E_FAIL, Add(store, Sample(2)));
        faulty->Disarm();
        EXPECT_GT(vrex_test::FileSize(path), static_cast<long long>(before.size()));
        std::vector<Values> expected = {Sample(0), Sample(1)};
        if (std::string(next) == "add") {
            ASSERT_EQ(S_OK, Add(store, Sample(3)));
            expected.push_back(Sample(3));
        } else {
            ASSERT_EQ(S_OK, store.DeleteRecord(1));
            expected.pop_back();
        }
        EXPECT_EQ(expected, ReadAll(store));
        ASSERT_EQ(S_OK, store.Close());
        EXPECT_EQ(expected, ReadAllAt(path));
        EXPECT_TRUE(DamagedCopies(path).empty());
    }
}

// Damage found at open: copying the file aside or cutting it may fail too; the open then fails,
// and every byte the log had is still in the log or, once the copy is made, in the copy.
TEST(LogFaultsTest, FailingToSetADamagedLogAsideLeavesItWhole) {
    Rec good;
    good.user = "good";
    const std::string bytes = good.Bytes() + Le32(0) + std::string(40, '\x11');
    for (Fault kind : {Fault::kRead, Fault::kCut, Fault::kFlush}) {
        // The scan's own read is the first; the copy's reads follow.
        const int k = kind == Fault::kRead ? 2 : 1;
        SCOPED_TRACE(KindName(kind));
        vrex_test::TempDir dir;
        const std::string path = dir.File("a.vdl");
        vrex_test::WriteFileBytes(path, bytes);
        const std::vector<std::string> before = FolderEntries(dir.Path());
        CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) {
            auto wrapped = std::make_unique<FaultyFile>(std::move(f));
            wrapped->Arm({{kind, k}});
            return wrapped;
        });
        const HRESULT hr = store.Open(path.c_str());
        EXPECT_TRUE(FAILED(hr)) << hr;
        EXPECT_FALSE(store.IsOpen());
        if (kind == Fault::kRead) {
            // A failed copy is not left behind, under no name.
            EXPECT_EQ(before, FolderEntries(dir.Path()));
        } else {
            ASSERT_EQ(1u, DamagedCopies(path).size());
            EXPECT_EQ(bytes, vrex_test::ReadFileBytes(DamagedCopies(path)[0]));
        }
        if (kind != Fault::kFlush) {
            EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
        }
    }
}

}  // namespace
