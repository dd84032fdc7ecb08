// The store's compact list of records, against a plain vector as the model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "storage/record_list.h"

namespace {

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
    EXPECT_EQ("third", list.FindHeader(2)->User);
    list.RemoveAt(0);  // positions move, the header stays with its record
    ASSERT_NE(nullptr, list.FindHeader(1));
    EXPECT_EQ("third", list.FindHeader(1)->User);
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

}  // namespace
