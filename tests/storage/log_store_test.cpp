// The log store: opening, the record operations and their edge cases, what each operation asks
// of the file, and several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "log_fixtures.h"
#include "storage/log_scan.h"
#include "storage/log_store.h"
#include "store_values.h"
#include "test_files.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;
using vrexlog::CLogStore;

// The reads of one walk of the file at `path` that lists its records, as the store makes it at
// the first read or delete after an open.
int ListingReads(const std::string& path) {
    FileCalls calls;
    auto opened = OpenLogFile(path);
    if (!opened) {
        ADD_FAILURE() << "cannot open " << path;
        return -1;
    }
    CountingFile file(std::move(opened), &calls);
    vrexlog::CRecordList list;
    EXPECT_EQ(S_OK, vrexlog::ScanLog(file, list));
    return calls.reads;
}

TEST(LogStoreTest, OpenCreatesAMissingFileEmpty) {
    vrex_test::TempDir dir;
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(dir.File("new.vdl").c_str()));
    EXPECT_TRUE(store.IsOpen());
    EXPECT_EQ(0, vrex_test::FileSize(dir.File("new.vdl")));
    EXPECT_EQ(0, Count(store));
}

TEST(LogStoreTest, OpenRefusals) {
    vrex_test::TempDir dir;
    CLogStore store;
    EXPECT_EQ(E_POINTER, store.Open(nullptr));
    EXPECT_EQ(HRESULT_FROM_WIN32(3), store.Open(dir.File("missing/a.vdl").c_str()));
    EXPECT_FALSE(vrex_test::PathExists(dir.File("missing")));
    EXPECT_FALSE(store.IsOpen());

    // Held by a second store of this process.
    const std::string path = dir.File("held.vdl");
    CLogStore holder;
    ASSERT_EQ(S_OK, holder.Open(path.c_str()));
    ASSERT_EQ(S_OK, Add(holder, Sample(1)));
    const std::string bytes = vrex_test::ReadFileBytes(path);
    EXPECT_EQ(HRESULT_FROM_WIN32(32), store.Open(path.c_str()));
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));

    // Read-only, damaged or not: refused before anything is read, so nothing is set aside.
    const std::string readOnly = dir.File("ro.vdl");
    vrex_test::WriteFileBytes(readOnly, Rec().Bytes() + "\x01");
    ::chmod(readOnly.c_str(), 0444);
    EXPECT_EQ(HRESULT_FROM_WIN32(5), store.Open(readOnly.c_str()));
    EXPECT_EQ(Rec().Bytes() + "\x01", vrex_test::ReadFileBytes(readOnly));
    EXPECT_TRUE(DamagedCopies(readOnly).empty());
}

TEST(LogStoreTest, ClosedStoreRefusesEveryRecordOperation) {
    CLogStore store;
    LONG count;
    Values v;
    EXPECT_EQ(E_POINTER, store.GetCount(nullptr));
    EXPECT_EQ(E_UNEXPECTED, store.GetCount(&count));
    EXPECT_EQ(E_UNEXPECTED, Read(store, 0, &v));
    EXPECT_EQ(E_UNEXPECTED, Add(store, Sample(0)));
    EXPECT_EQ(E_UNEXPECTED, store.DeleteRecord(0));
    EXPECT_EQ(E_UNEXPECTED, store.Clear());
    EXPECT_EQ(S_OK, store.Close());
}

TEST(LogStoreTest, ReadRecordRefusesBadPositionsAndNullOutPointers) {
    vrex_test::TempDir dir;
    CLogStore store;
    BSTR s = nullptr;
    DATE d;
    LONG t;
    VARIANT v;
    VariantInit(&v);
    // Null out pointers are refused first, even on a closed store.
    EXPECT_EQ(E_POINTER, store.ReadRecord(0, nullptr, &d, &s, &s, &t, &v));
    EXPECT_EQ(E_POINTER, store.ReadRecord(0, &s, nullptr, &s, &s, &t, &v));
    EXPECT_EQ(E_POINTER, store.ReadRecord(0, &s, &d, nullptr, &s, &t, &v));
    EXPECT_EQ(E_POINTER, store.ReadRecord(0, &s, &d, &s, nullptr, &t, &v));
    EXPECT_EQ(E_POINTER, store.ReadRecord(0, &s, &d, &s, &s, nullptr, &v));
    EXPECT_EQ(E_POINTER, store.ReadRecord(0, &s, &d, &s, &s, &t, nullptr));
    ASSERT_EQ(S_OK, store.Open(dir.File("a.vdl").c_str()));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, Add(store, Sample(i)));
    Values values;
    EXPECT_EQ(E_INVALIDARG, Read(store, -1, &values));
    EXPECT_EQ(E_INVALIDARG, Read(store, 3, &values));
    EXPECT_EQ(E_INVALIDARG, store.DeleteRecord(-1));
    EXPECT_EQ(E_INVALIDARG, store.DeleteRecord(3));
    EXPECT_EQ(S_OK, Read(store, 2, &values));
    EXPECT_EQ(Sample(2), values);
}

TEST(LogStoreTest, RecordsReadBackAsAddedAndSurviveReopening) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    std::vector<Values> added;
    {
        CLogStore store;
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        for (int i = 0; i < 12; ++i) {
            added.push_back(Sample(i));
            ASSERT_EQ(S_OK, Add(store, added.back()));
            EXPECT_EQ(i + 1, Count(store));
        }
        Values v;
        ASSERT_EQ(S_OK, Read(store, 11, &v));
        EXPECT_EQ(added[11], v);
    }
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    ASSERT_EQ(12, Count(store));
    for (LONG i = 0; i < 12; ++i) {
        Values v;
        ASSERT_EQ(S_OK, Read(store, i, &v));
        EXPECT_EQ(added[static_cast<std::size_t>(i)], v) << i;
        // A second read gives the same, from the kept header and the data read anew.
        Values again;
        ASSERT_EQ(S_OK, Read(store, i, &again));
        EXPECT_EQ(v, again);
    }
}

TEST(LogStoreTest, TextsPassThroughTheAnsiCodePage) {
    vrex_test::TempDir dir;
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(dir.File("a.vdl").c_str()));
    Values v;
    v.user = u"Ren\u00e9";                    // in the code page: kept
    v.shortText = u"\u4e2d";                  // not in it: altered
    v.fullText = std::u16string(u"a\0b", 3);  // a text ends at its first zero
    v.type = 7;                               // any action type is kept
    ASSERT_EQ(S_OK, Add(store, v));
    Values back;
    ASSERT_EQ(S_OK, Read(store, 0, &back));
    EXPECT_EQ(u"Ren\u00e9", back.user);
    EXPECT_EQ(u"?", back.shortText);
    EXPECT_EQ(u"a", back.fullText);
    EXPECT_EQ(7, back.type);

    // Null strings are empty texts.
    ASSERT_EQ(S_OK, store.AddRecord(nullptr, 1.0, nullptr, nullptr, 0, *vrex::Variant().Get()));
    ASSERT_EQ(S_OK, Read(store, 1, &back));
    EXPECT_EQ(u"", back.user);
    EXPECT_EQ(u"", back.shortText);
}

TEST(LogStoreTest, DataValuesAcceptedRefusedAndReadBack) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));

    Values v = Sample(0);
    ASSERT_EQ(S_OK, Add(store, v, *ByteArray("\x01\x02\x03", 5).Get()));
    ASSERT_EQ(S_OK, Add(store, v, *ByteArray("").Get()));
    Values back;
    ASSERT_EQ(S_OK, Read(store, 0, &back));
    EXPECT_EQ(VT_ARRAY | VT_UI1, back.dataType);
    EXPECT_EQ("\x01\x02\x03", back.data);
    EXPECT_EQ(0, back.lowerBound);
    ASSERT_EQ(S_OK, Read(store, 1, &back));
    EXPECT_EQ(VT_EMPTY, back.dataType);

    const std::string bytes = vrex_test::ReadFileBytes(path);
    vrex::Variant text, number, null, variants, twoDims;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocString(u"abc");
    number->vt = VT_I4;
    null->vt = VT_NULL;
    variants->vt = VT_ARRAY | VT_VARIANT;
    variants->parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    twoDims->vt = VT_ARRAY | VT_UI1;
    twoDims->parray = SafeArrayCreate(VT_UI1, 2, bounds);
    for (const vrex::Variant* value : {&text, &number, &null, &variants, &twoDims}) {
        EXPECT_EQ(E_INVALIDARG, Add(store, v, *value->Get())) << (*value)->vt;
    }
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
    EXPECT_EQ(2, Count(store));
}

TEST(LogStoreTest, DeleteMovesLaterRecordsDown) {
    vrex_test::TempDir dir;
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(dir.File("a.vdl").c_str()));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, Add(store, Sample(i)));
    ASSERT_EQ(S_OK, store.DeleteRecord(0));
    EXPECT_EQ(2, Count(store));
    Values v;
    ASSERT_EQ(S_OK, Read(store, 0, &v));
    EXPECT_EQ(Sample(1), v);
    // The last one goes from the file too, and the next record takes its place.
    const long long before = vrex_test::FileSize(dir.File("a.vdl"));
    ASSERT_EQ(S_OK, Read(store, 1, &v));  // its header is kept now
    ASSERT_EQ(S_OK, store.DeleteRecord(1));
    EXPECT_LT(vrex_test::FileSize(dir.File("a.vdl")), before);
    ASSERT_EQ(S_OK, Add(store, Sample(9)));
    ASSERT_EQ(S_OK, Read(store, 1, &v));
    EXPECT_EQ(Sample(9), v);  // not the kept header of the record that lay there before
}

TEST(LogStoreTest, ClearEmptiesTheFileAndTheNextRecordStartsAtZero) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, Add(store, Sample(i)));
    ASSERT_EQ(S_OK, store.Clear());
    EXPECT_EQ(0, Count(store));
    EXPECT_EQ(0, vrex_test::FileSize(path));
    ASSERT_EQ(S_OK, Add(store, Sample(4)));
    CLogStore other;
    ASSERT_EQ(S_OK, store.Close());
    ASSERT_EQ(S_OK, other.Open(path.c_str()));
    EXPECT_EQ(1, Count(other));
    Values v;
    ASSERT_EQ(S_OK, Read(other, 0, &v));
    EXPECT_EQ(Sample(4), v);
}

TEST(LogStoreTest, OpenOnAnOpenStoreLetsTheFirstFileGo) {
    vrex_test::TempDir dir;
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(dir.File("a.vdl").c_str()));
    ASSERT_EQ(S_OK, Add(store, Sample(0)));
    {
        CLogStore b;
        ASSERT_EQ(S_OK, b.Open(dir.File("b.vdl").c_str()));
        ASSERT_EQ(S_OK, Add(b, Sample(1)));
        ASSERT_EQ(S_OK, Add(b, Sample(2)));
    }
    ASSERT_EQ(S_OK, store.Open(dir.File("b.vdl").c_str()));
    EXPECT_EQ(2, Count(store));
    CLogStore a;
    EXPECT_EQ(S_OK, a.Open(dir.File("a.vdl").c_str()));  // released by the store
    EXPECT_EQ(1, Count(a));
}

// What each operation asks of the file: the costs that a log of a million records pays.
TEST(LogStoreTest, EachOperationCostsOnlyItsOwnFileCalls) {
    vrex_test::TempDir dir;
    FileCalls calls;
    CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) {
        return std::make_unique<CountingFile>(std::move(f), &calls);
    });
    ASSERT_EQ(S_OK, store.Open(dir.File("a.vdl").c_str()));
    auto delta = [&](auto&& op) {
        FileCalls before = calls;
        op();
        return FileCalls{calls.reads - before.reads, calls.writes - before.writes,
                         calls.cuts - before.cuts, calls.flushes - before.flushes};
    };
    auto is = [](const FileCalls& c, int reads, int writes, int cuts, int flushes) {
        return c.reads == reads && c.writes == writes && c.cuts == cuts && c.flushes == flushes;
    };
    Values small = Sample(1), bare = Sample(0), large = Sample(5);
    large.dataType = VT_ARRAY | VT_UI1;
    large.data = std::string(1024 * 1024, 'L');
    large.fullText = std::u16string(100 * 1024, u'f');
    // An append: the record, then its Length, then one flush.
    EXPECT_TRUE(is(delta([&] { Add(store, small); }), 0, 2, 0, 1));
    EXPECT_TRUE(is(delta([&] { Add(store, bare); }), 0, 2, 0, 1));
    EXPECT_TRUE(is(delta([&] { Add(store, large); }), 0, 2, 0, 1));
    ASSERT_EQ(S_OK, store.Close());
    const int listing = ListingReads(dir.File("a.vdl"));
    ASSERT_EQ(S_OK, store.Open(dir.File("a.vdl").c_str()));

    Values v;
    LONG count;
    EXPECT_TRUE(is(delta([&] { store.GetCount(&count); }), 0, 0, 0, 0));
    // First read: the walk that lists the records, then one read for a small record, data and
    // all; later reads: the data only.
    EXPECT_TRUE(is(delta([&] { Read(store, 0, &v); }), listing + 1, 0, 0, 0));
    EXPECT_TRUE(is(delta([&] { Read(store, 0, &v); }), 1, 0, 0, 0));
    EXPECT_EQ(small, v);
    EXPECT_TRUE(is(delta([&] { Read(store, 1, &v); }), 1, 0, 0, 0));
    EXPECT_TRUE(is(delta([&] { Read(store, 1, &v); }), 0, 0, 0, 0));
    EXPECT_EQ(bare, v);
    EXPECT_LE(delta([&] { Read(store, 2, &v); }).reads, 2);
    EXPECT_TRUE(is(delta([&] { Read(store, 2, &v); }), 1, 0, 0, 0));
    EXPECT_EQ(large, v);
    // A delete in the middle: one byte and one flush.
    EXPECT_TRUE(is(delta([&] { store.DeleteRecord(0); }), 0, 1, 0, 1));
}

// Reading every record in order reads the file a block at a time, and what it read ahead
// is what a read of each record alone gives; a read out of order still costs one read.
TEST(LogStoreTest, ReadingInOrderReadsAheadInBlocks) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    constexpr LONG kRecords = 3000;
    {
        CLogStore writer;
        ASSERT_EQ(S_OK, writer.Open(path.c_str()));
        for (LONG i = 0; i < kRecords; ++i) ASSERT_EQ(S_OK, Add(writer, Sample(i)));
    }
    const int listing = ListingReads(path);
    FileCalls calls;
    CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) {
        return std::make_unique<CountingFile>(std::move(f), &calls);
    });
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    const int before = calls.reads;
    Values v;
    for (LONG i = 0; i < kRecords; ++i) {
        ASSERT_EQ(S_OK, Read(store, i, &v));
        ASSERT_EQ(Sample(i), v) << i;
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    const int blocks = static_cast<int>(st.st_size / (64 * 1024)) + 1;
    ASSERT_GT(st.st_size, 2 * 64 * 1024);  // more than one block, or nothing is shown
    // The walk that lists the records; the first read alone; then one per block, and one for
    // the data of each record that has some (data is never kept).
    int dataReads = 0;
    for (LONG i = 0; i < kRecords; ++i) dataReads += Sample(i).data.empty() ? 0 : 1;
    EXPECT_LE(calls.reads - before, listing + 1 + blocks + 1 + dataReads);

    ASSERT_EQ(S_OK, store.Close());
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    for (LONG i : {1500, 20, 2999, 0, 1400}) {
        const int at = calls.reads;
        ASSERT_EQ(S_OK, Read(store, i, &v));
        EXPECT_EQ(Sample(i), v);
        // The first read lists the records first.
        EXPECT_EQ(i == 1500 ? listing + 1 : 1, calls.reads - at) << i;
    }
}

// An open judges and counts the records without listing them: an append to a log that nobody
// holds opens it for one record and closes it again. The list is made when a record is first
// read or deleted, and holds the records appended meanwhile.
TEST(LogStoreTest, AnOpenCountsTheRecordsAndListsThemOnlyForAReadOrADelete) {
    constexpr int kRecords = 100000;
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    std::string bytes;
    for (int i = 0; i < kRecords; ++i) {
        Rec rec;
        rec.type = i;
        rec.state = i % 10 == 9 ? 0x00 : 0xFF;
        bytes += rec.Bytes();
    }
    constexpr LONG kLive = kRecords - kRecords / 10;
    for (const char* first : {"read", "delete"}) {
        SCOPED_TRACE(first);
        vrex_test::WriteFileBytes(path, bytes);
        FileCalls calls;
        CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) {
            return std::make_unique<CountingFile>(std::move(f), &calls);
        });
        const std::size_t before = HeapInUse();
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        // A list of them would take 8 bytes a record.
        if (VREX_OWN_MALLOC) {
            EXPECT_LT(HeapInUse(), before + 64 * 1024);
        }
        EXPECT_EQ(kLive, Count(store));
        const int opened = calls.reads;
        ASSERT_EQ(S_OK, Add(store, Sample(1)));
        EXPECT_EQ(opened, calls.reads);  // an append reads nothing
        EXPECT_EQ(kLive + 1, Count(store));
        if (VREX_OWN_MALLOC) {
            EXPECT_LT(HeapInUse(), before + 64 * 1024);
        }

        Values v;
        if (std::string(first) == "read") {
            ASSERT_EQ(S_OK, Read(store, kLive, &v));
            EXPECT_EQ(Sample(1), v);
        } else {
            ASSERT_EQ(S_OK, store.DeleteRecord(0));
            EXPECT_EQ(kLive, Count(store));
            ASSERT_EQ(S_OK, Read(store, kLive - 1, &v));
            EXPECT_EQ(Sample(1), v);
        }
        if (VREX_OWN_MALLOC) {
            EXPECT_GT(HeapInUse(), before + 8 * kLive);
        }
        // Every tenth record of the file is deleted: the one at `position` has Type p + p / 9,
        // counting the one deleted through the store.
        const LONG gone = std::string(first) == "read" ? 0 : 1;
        for (LONG position : {LONG{0}, kLive / 2, kLive - 1 - gone}) {
            ASSERT_EQ(S_OK, Read(store, position, &v));
            EXPECT_EQ(position + gone + (position + gone) / 9, v.type);
        }
    }
}

TEST(LogStoreTest, ThreadsShareOneStore) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Values v = Sample(i);
                v.type = t;
                EXPECT_EQ(S_OK, Add(store, v));
                LONG count = 0;
                EXPECT_EQ(S_OK, store.GetCount(&count));
                // Another thread may delete in between: the position is then gone.
                Values back;
                const HRESULT hr = Read(store, count / 2, &back);
                EXPECT_TRUE(hr == S_OK || hr == E_INVALIDARG) << hr;
                if (t == 0 && i % 5 == 0) {
                    EXPECT_EQ(S_OK, store.DeleteRecord(0));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const LONG count = Count(store);
    EXPECT_EQ(kThreads * kEach - kEach / 5, count);
    ASSERT_EQ(S_OK, store.Close());
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    EXPECT_EQ(count, Count(store));
    for (LONG i = 0; i < count; ++i) {
        Values v;
        ASSERT_EQ(S_OK, Read(store, i, &v));
    }
}

}  // namespace
