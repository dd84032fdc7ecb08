// Every record stays inside its own Length: a Length too short for any record is damage where it
// stands, and no read returns bytes that lie beyond its record, whatever its counts claim.
#include <gtest/gtest.h>

#include "log_fixtures.h"
#include "store_values.h"
#include "support/test_support.h"

namespace {

using namespace storage_test;

// What a store reads back for `rec` (its texts are ASCII).
Values ValuesOf(const Rec& rec) {
    Values v;
    v.user.assign(rec.user.begin(), rec.user.end());
    v.shortText.assign(rec.shortText.begin(), rec.shortText.end());
    v.fullText.assign(rec.fullText.begin(), rec.fullText.end());
    v.date = rec.date;
    v.type = rec.type;
    if (!rec.data.empty()) {
        v.dataType = VT_ARRAY | VT_UI1;
        v.data = rec.data;
    }
    return v;
}

TEST(LogBoundsTest, ALengthTooShortForAnyRecordIsDamageWhereItStands) {
    Rec first;
    first.user = "first";
    first.data = "first data";
    Rec example;  // the format's 36-byte example
    example.type = 1;
    example.user = "ab";
    example.shortText = "x";
    Rec last;
    last.user = "last";
    last.data = std::string(40, 'z');
    const Rec records[] = {first, example, last};
    struct Case {
        const char* name;
        std::size_t at;  // the record whose Length is changed
        std::int32_t length;
    };
    const Case cases[] = {
        {"36 with one bit lost", 1, 32},
        {"Length and State alone", 1, 5},
        {"State in the next record", 1, 4},
        {"first record", 0, 32},
        {"last record", 2, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        std::size_t damageAt = 0;
        std::vector<Values> expected;
        for (std::size_t i = 0; i < std::size(records); ++i) {
            std::string b = records[i].Bytes();
            if (i == c.at) {
                damageAt = bytes.size();
                b.replace(0, 4, Le32(c.length));
            }
            if (i < c.at) expected.push_back(ValuesOf(records[i]));
            bytes += b;
        }
        vrex_test::TempDir dir;
        const std::string path = dir.File("a.vdl");
        vrex_test::WriteFileBytes(path, bytes);
        {
            CLogStore store;
            ASSERT_EQ(S_OK, store.Open(path.c_str()));
            EXPECT_EQ(expected, ReadAll(store));
            EXPECT_EQ(static_cast<long long>(damageAt), vrex_test::FileSize(path));
            const std::vector<std::string> copies = DamagedCopies(path);
            ASSERT_EQ(1u, copies.size());
            EXPECT_EQ(bytes, vrex_test::ReadFileBytes(copies[0]));
            ASSERT_EQ(S_OK, Add(store, Sample(9)));
        }
        expected.push_back(Sample(9));
        EXPECT_EQ(expected, ReadAllAt(path));
        EXPECT_EQ(1u, DamagedCopies(path).size());
    }
}

}  // namespace
