// The scan that lists a log file's live records, and the one that only counts them: their edge
// cases as a table of small files, and their block walking over files far larger than one block.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "log_fixtures.h"
#include "storage/log_scan.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;
using Listed = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Lists the records of `bytes`, and checks that the scan that only counts them gives the same
// verdict, the same findings and as many records.
Listed Scan(const std::string& bytes, HRESULT* hr, vrexlog::ScanFindings* found) {
    vrex_test::TempDir dir;
    vrex_test::WriteFileBytes(dir.File("a.vdl"), bytes);
    auto file = OpenLogFile(dir.File("a.vdl"));
    vrexlog::CRecordList list;
    *hr = vrexlog::ScanLog(*file, list, found);
    Listed listed;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.Count(); ++i) {
        listed.emplace_back(list.At(i).offset, list.At(i).length);
        kept += found->cutOffset < 0 || list.At(i).offset < found->cutOffset;
    }
    vrexlog::LiveCount count;
    vrexlog::ScanFindings counted;
    EXPECT_EQ(*hr, vrexlog::CountLog(*file, &count, &counted));
    EXPECT_EQ(found->damageOffset, counted.damageOffset);
    EXPECT_EQ(found->shortTailOffset, counted.shortTailOffset);
    EXPECT_EQ(found->cutOffset, counted.cutOffset);
    EXPECT_EQ(listed.size(), count.listed);
    EXPECT_EQ(kept, count.kept);
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(dir.File("a.vdl")));  // a scan never writes
    return listed;
}

Rec Deleted(unsigned char state) {
    Rec rec;
    rec.state = state;
    return rec;
}

TEST(LogScanTest, EdgeCases) {
    const std::string ex = FromHex(
        "24 00 00 00 FF 01 00 00 00 00 00 00 00 B0 07 E2 40 02 00 00 00 61 62 01 00 00 00 78 "
        "00 00 00 00 00 00 00 00");
    const std::string zeroLength = Le32(0) + std::string(32, '\0');
    Rec withData;
    withData.data = std::string(100, 'x');
    std::string pastEnd = withData.Bytes();
    pastEnd.resize(pastEnd.size() - 10);
    std::string deletedPastEnd = pastEnd;
    deletedPastEnd[4] = 0;

    struct Case {
        const char* name;
        std::string bytes;
        HRESULT hr;
        Listed listed;
        std::int64_t damage = -1;
        std::int64_t shortTail = -1;
    };
    const Case cases[] = {
        {"empty file", "", S_OK, {}},
        {"1 byte", "\x24", E_UNEXPECTED, {}, 0},
        {"2 bytes", FromHex("24 00"), E_UNEXPECTED, {}, 0},
        {"3 bytes", FromHex("24 00 00"), E_UNEXPECTED, {}, 0},
        {"Length without State", FromHex("24 00 00 00"), E_UNEXPECTED, {}, 0},
        {"the 36-byte example", ex, S_OK, {{0, 36}}},
        {"Length 0", zeroLength, E_UNEXPECTED, {}, 0},
        {"Length 2", Le32(2) + "\xFF" + ex, E_UNEXPECTED, {}, 0},
        {"Length negative", Le32(-36) + ex.substr(4), E_UNEXPECTED, {}, 0},
        // No record is shorter than 33 bytes: a shorter Length is damage, not a step into the
        // bytes of the record itself or of the next one.
        {"Length 4", Le32(4) + ex, E_UNEXPECTED, {}, 0},
        {"Length 3", FromHex("03 00 00 00 FF 00 00 FF"), E_UNEXPECTED, {}, 0},
        {"Length 32 (36 with one bit lost)",
         ex + FromHex("20") + ex.substr(1) + ex,
         E_UNEXPECTED,
         {{0, 36}},
         36},
        {"Length 32 in the last record",
         ex + FromHex("20") + ex.substr(1),
         E_UNEXPECTED,
         {{0, 36}},
         36},
        {"Length 33 of three empty texts", Rec().Bytes() + ex, S_OK, {{0, 33}, {33, 36}}},
        {"States 0x00 and 0x7F are deleted",
         Deleted(0x00).Bytes() + Deleted(0x7F).Bytes() + ex,
         S_OK,
         {{66, 36}}},
        {"interrupted append behind a record", ex + zeroLength, E_UNEXPECTED, {{0, 36}}, 36},
        {"two stray bytes behind a record", ex + "\x01\x02", E_UNEXPECTED, {{0, 36}}, 36},
        {"Length alone behind a record", ex + Le32(36), E_UNEXPECTED, {{0, 36}}, 36},
        {"live record past the end", ex + pastEnd, S_OK, {{0, 36}, {36, 133}}, -1, 36},
        {"deleted record past the end", ex + deletedPastEnd, S_OK, {{0, 36}}, -1, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT hr = S_OK;
        vrexlog::ScanFindings found;
        EXPECT_EQ(c.listed, Scan(c.bytes, &hr, &found));
        EXPECT_EQ(c.hr, hr);
        EXPECT_EQ(c.damage, found.damageOffset);
        EXPECT_EQ(c.shortTail, found.shortTailOffset);
        EXPECT_EQ(c.damage >= 0 ? c.damage : c.shortTail, found.cutOffset);
    }
}

TEST(LogScanTest, WalksRecordsAcrossBlockBoundariesAndOverLargeRecords) {
    // Records of every size from 33 to 99 bytes put Length and State fields astride each block
    // boundary; a few records of several MiB make the scan jump far past its block.
    std::string bytes;
    Listed expected;
    int n = 0;
    auto add = [&](const Rec& rec) {
        const std::string b = rec.Bytes();
        if (rec.state == 0xFF)
            expected.emplace_back(static_cast<std::int32_t>(bytes.size()),
                                  static_cast<std::int32_t>(b.size()));
        bytes += b;
    };
    while (bytes.size() < 5u * 1024 * 1024) {
        Rec rec;
        rec.user = std::string(static_cast<std::size_t>(n % 67), 'u');
        rec.state = n % 5 == 0 ? 0 : 0xFF;
        if (n % 20000 == 19999) rec.data = std::string(3 * 1024 * 1024 + n % 7, 'd');
        add(rec);
        ++n;
    }
    HRESULT hr = E_FAIL;
    vrexlog::ScanFindings found;
    Listed listed = Scan(bytes, &hr, &found);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(-1, found.damageOffset);
    EXPECT_EQ(-1, found.shortTailOffset);
    ASSERT_EQ(expected.size(), listed.size());
    EXPECT_EQ(expected, listed);
}

}  // namespace
