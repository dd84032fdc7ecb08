// The store's compact list of records, against a plain vector as the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "log_fixtures.h"
#include "storage/record_list.h"

namespace {

using storage_test::HeapInUse;
using vrexlog::CRecordList;

std::vector<std::int32_t> Offsets(const CRecordList& list) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < list.Count(); ++i) out.push_back(list.At(i).offset);
    return out;
}

TEST(RecordListTest, RemovalsFromBothEndsAndTheMiddleKeepTheOrder) {
    std::mt19937 random(7);
    CRecordList list;
    std::vector<std::int32_t> model;
    std::int32_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        const int op = static_cast<int>(random() % 10);
        if (op < 5 || model.empty()) {
            list.Append(next, 33);
            model.push_back(next);
            next += 33;
        } else if (op < 9) {
            // Mostly the front and the back, where the two ways of shifting meet their edges.
            std::size_t at = random() % 3 == 0   ? 0
                             : random() % 2 == 0 ? model.size() - 1
                                                 : random() % model.size();
            list.RemoveAt(at);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (step % 997 == 0) {
            list.Clear();
            model.clear();
        }
        ASSERT_EQ(model.size(), list.Count());
    }
    EXPECT_EQ(model, Offsets(list));
}

TEST(RecordListTest, HeadersAreKeptByOffsetAndLeaveWithTheirRecord) {
    CRecordList list;
    for (std::int32_t i = 0; i < 4; ++i) list.Append(i * 40, 40);
    vrexlog::CLogRecord header;
    header.Offset = 80;
    header.Length = 40;
    header.User = "third";
    header.HeaderLoaded = true;
    list.KeepHeader(header);
    EXPECT_EQ(nullptr, list.FindHeader(0));
    ASSERT_NE(nullptr, list.FindHeader(2));
    EXPECT_EQ("third", list.FindHeader(2)->User());
    list.RemoveAt(0);  // positions move, the header stays with its record
    ASSERT_NE(nullptr, list.FindHeader(1));
    EXPECT_EQ("third", list.FindHeader(1)->User());
    list.RemoveAt(1);
    // A later record at the same offset (the file was cut there) must not inherit it.
    list.Append(80, 33);
    EXPECT_EQ(nullptr, list.FindHeader(2));
}

TEST(RecordListTest, AMillionRecordsCostEightBytesEach) {
    CRecordList list;
    list.Reserve(1000000);
    for (std::int32_t i = 0; i < 1000000; ++i) list.Append(i * 33, 33);
    EXPECT_LE(list.ListBytes(), 8u * 1000000 + 2 * 1024 * 1024);
    list.RemoveAt(0);
    EXPECT_EQ(33, list.At(0).offset);
    list.RemoveAt(list.Count() / 2);
    EXPECT_EQ(999998u, list.Count());
    // Appending after removals fits in the room that is there.
    const std::size_t bytes = list.ListBytes();
    list.Append(33000000, 33);
    list.Append(33000033, 33);
    EXPECT_EQ(bytes, list.ListBytes());
    EXPECT_EQ(33000033, list.At(list.Count() - 1).offset);
}

// Appends at the end, removals anywhere and kept headers, across many blocks, against a vector
// of (offset, kept user text).
TEST(RecordListTest, RandomRemovalsAcrossBlocksKeepOrderAndHeaders) {
    constexpr std::size_t kBlock = CRecordList::kBlockEntries;
    struct Model {
        std::int32_t offset;
        std::string user;  // empty: no header kept
    };
    std::mt19937 random(11);
    CRecordList list;
    std::vector<Model> model;
    std::int32_t next = 0;
    auto append = [&] {
        list.Append(next, 40);
        model.push_back({next, ""});
        next += 40;
    };
    auto check = [&] {
        ASSERT_EQ(model.size(), list.Count());
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(model[i].offset, list.At(i).offset) << i;
            ASSERT_EQ(40, list.At(i).length);
            const CRecordList::KeptHeader* header = list.FindHeader(i);
            if (model[i].user.empty()) {
                ASSERT_EQ(nullptr, header) << i;
            } else {
                ASSERT_NE(nullptr, header) << i;
                ASSERT_EQ(model[i].user, header->User()) << i;
            }
        }
    };
    for (std::size_t i = 0; i < 5 * kBlock + 17; ++i) append();
    for (int step = 0; step < 20000; ++step) {
        const unsigned op = random() % 100;
        if (op < 45) {
            append();
        } else if (op < 90 && !model.empty()) {
            const std::size_t at = random() % model.size();
            list.RemoveAt(at);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (!model.empty()) {
            const std::size_t at = random() % model.size();
            vrexlog::CLogRecord header;
            header.Offset = model[at].offset;
            header.Length = 40;
            header.User = "user " + std::to_string(step);
            header.HeaderLoaded = true;
            list.KeepHeader(header);
            model[at].user = header.User;
        }
        if (step % 5000 == 0) check();
    }
    check();
    // Thinning down to nothing, from the middle out.
    while (!model.empty()) {
        const std::size_t at = model.size() / 2;
        list.RemoveAt(at);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        if (model.size() % 2999 == 0) check();
    }
    check();
    append();
    check();
}

// Removals at the first and last record of a block, of the only record of a block, of a whole
// block, and appends after a list was emptied or cleared.
TEST(RecordListTest, BlockEdgesEmptyingAndClear) {
    constexpr std::size_t kBlock = CRecordList::kBlockEntries;
    const struct {
        const char* name;
        std::size_t records;
        std::vector<std::size_t> removals;
    } cases[] = {
        {"last of the first block", 2 * kBlock, {kBlock - 1}},
        {"first of the second block", 2 * kBlock, {kBlock}},
        {"the only record of the tail block", kBlock + 1, {kBlock}},
        {"the first block, front first", 2 * kBlock + 1, std::vector<std::size_t>(kBlock, 0)},
        {"the first block, back first", 2 * kBlock + 1,
         [] {
             std::vector<std::size_t> r;
             for (std::size_t i = kBlock; i-- > 0;) r.push_back(i);
             return r;
         }()},
        {"the middle block", 3 * kBlock, std::vector<std::size_t>(kBlock, kBlock)},
        {"everything from the back", kBlock + 3,
         [] {
             std::vector<std::size_t> r;
             for (std::size_t i = kBlock + 3; i-- > 0;) r.push_back(i);
             return r;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRecordList list;
        std::vector<std::int32_t> model;
        for (std::size_t i = 0; i < c.records; ++i) {
            list.Append(static_cast<std::int32_t>(i * 40), 40);
            model.push_back(static_cast<std::int32_t>(i * 40));
        }
        for (std::size_t at : c.removals) {
            list.RemoveAt(at);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        EXPECT_EQ(model, Offsets(list));
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(kBlock) + 5; ++i) {
            list.Append(10000000 + i * 40, 40);
            model.push_back(10000000 + i * 40);
        }
        EXPECT_EQ(model, Offsets(list));
        list.Clear();
        EXPECT_EQ(0u, list.Count());
        EXPECT_EQ(0u, list.ListBytes());
        list.Append(0, 40);
        EXPECT_EQ(1u, list.Count());
        EXPECT_EQ(0, list.At(0).offset);
    }
}

// A log thinned by scattered removals gives back the room of what it removed.
TEST(RecordListTest, ThinnedListStaysNearEightBytesARecord) {
    CRecordList list;
    for (std::int32_t i = 0; i < 200000; ++i) list.Append(i * 40, 40);
    for (std::size_t i = 0; i < list.Count(); ++i) list.RemoveAt(i);  // every other one
    ASSERT_EQ(100000u, list.Count());
    for (std::size_t i = 0; i < list.Count(); ++i)
        ASSERT_EQ(static_cast<std::int32_t>(i) * 80 + 40, list.At(i).offset);
    EXPECT_LE(list.ListBytes(), 9u * list.Count() + 4 * CRecordList::kBlockEntries * 8);
}

// Clearing a list (as closing a log does) leaves nothing of its records or kept headers on the
// heap.
TEST(RecordListTest, ClearGivesEveryKeptHeaderBack) {
    if (!VREX_OWN_MALLOC) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
    const std::size_t before = HeapInUse();
    {
        CRecordList list;
        for (int round = 0; round < 2; ++round) {
            for (std::int32_t i = 0; i < 50000; ++i) list.Append(i * 200, 200);
            for (std::int32_t i = 0; i < 50000; ++i) {
                vrexlog::CLogRecord header;
                header.Offset = i * 200;
                header.Length = 200;
                header.User = "someone with a long name " + std::to_string(i);
                header.SDescription = "a change that needs more than a short string";
                header.HeaderLoaded = true;
                list.KeepHeader(header);
            }
            for (std::size_t i = 0; i < 1000; ++i) list.RemoveAt(i * 7);
            ASSERT_GT(HeapInUse(), before + 5000000);
            list.Clear();
            EXPECT_LE(HeapInUse(), before + 65536) << "round " << round;
        }
    }
}

}  // namespace
