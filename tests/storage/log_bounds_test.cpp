// Every record stays inside its own Length: a Length too short for any record is damage where it
// stands, and no read returns bytes that lie beyond its record, whatever its counts claim.
#include <gtest/gtest.h>

#include "log_fixtures.h"
#include "store_values.h"
#include "testlib/test_support.h"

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

// A record whose counts claim more than its Length holds, before two sound records: the scan
// walks the Lengths and lists all three, and reading the first must not hand out the others'
// bytes (or a deleted record's) as its own.
TEST(LogBoundsTest, NoReadReturnsBytesBeyondItsRecord) {
    Rec neighbour;
    neighbour.user = "neighbour";
    neighbour.data = std::string(40, 'n');
    neighbour.date = 0;  // its Type and Date are zero bytes, which read as empty counts
    Rec last;
    last.user = "last";
    Rec deleted;
    deleted.state = 0;
    deleted.data = "deleted data";

    Rec dataPast;
    dataPast.user = "ab";
    dataPast.dataSize = 20;
    Rec dataIntoDeleted;
    dataIntoDeleted.dataSize = static_cast<std::int64_t>(deleted.Bytes().size());
    Rec userPast;  // "aaaa", its last three counts, then the neighbour's Length and State
    userPast.user = "aaaa";
    userPast.userCount = 4 + 12 + 5;
    // Fields up to the full description only: DataSize would be the neighbour's Length.
    const std::string noDataSize =
        Le32(33) + "\xFF" + Le32(1) + LeDouble(36925.5) + Le32(0) + Le32(0) + Le32(4) + "full";
    Rec withSlack;
    withSlack.user = "slack";
    withSlack.data = "data";
    std::string slack = withSlack.Bytes() + "\x01\x02\x03";
    slack.replace(0, 4, Le32(static_cast<std::int32_t>(slack.size())));

    struct Case {
        const char* name;
        std::string bytes;  // the record, and a deleted one when it reaches into that
        HRESULT hr;
        Values values;  // when it reads
    };
    const Case cases[] = {
        {"DataSize past the record", dataPast.Bytes(), E_UNEXPECTED, {}},
        {"DataSize over a deleted record",
         dataIntoDeleted.Bytes() + deleted.Bytes(),
         E_UNEXPECTED,
         {}},
        {"user count past the record", userPast.Bytes(), E_UNEXPECTED, {}},
        {"DataSize beyond the Length", noDataSize, E_UNEXPECTED, {}},
        // Bytes behind the data that no field claims are passed over, as they always were.
        {"Length longer than the fields", slack, S_OK, ValuesOf(withSlack)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrex_test::TempDir dir;
        const std::string path = dir.File("a.vdl");
        const std::string bytes = c.bytes + neighbour.Bytes() + last.Bytes();
        vrex_test::WriteFileBytes(path, bytes);
        CLogStore store;
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        ASSERT_EQ(3, Count(store));
        for (int pass = 0; pass < 2; ++pass) {  // the second read takes the kept header
            Values read;
            EXPECT_EQ(c.hr, Read(store, 0, &read));
            if (c.hr == S_OK) {
                EXPECT_EQ(c.values, read);
            }
            ASSERT_EQ(S_OK, Read(store, 1, &read));
            EXPECT_EQ(ValuesOf(neighbour), read);
            ASSERT_EQ(S_OK, Read(store, 2, &read));
            EXPECT_EQ(ValuesOf(last), read);
        }
        EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
        EXPECT_TRUE(DamagedCopies(path).empty());
    }
}

}  // namespace
