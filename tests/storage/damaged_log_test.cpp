// Opening a damaged log: the whole file is copied aside first, then cut where the damage begins,
// and the log opens on the sound records before it, ready for new ones.
#include <gtest/gtest.h>

#include <regex>

#include "log_fixtures.h"
#include "storage/damaged_log.h"
#include "store_values.h"
#include "support/test_support.h"

namespace {

using namespace storage_test;

std::string Sound(int n, std::vector<Values>* values) {
    // Records written through a store, so that the test compares values, not bytes.
    vrex_test::TempDir dir;
    CLogStore store;
    EXPECT_EQ(S_OK, store.Open(dir.File("s.vdl").c_str()));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(S_OK, Add(store, Sample(i)));
        values->push_back(Sample(i));
    }
    store.Close();
    return vrex_test::ReadFileBytes(dir.File("s.vdl"));
}

TEST(DamagedLogTest, DamageIsSetAsideThenCutAway) {
    std::vector<Values> two;
    const std::string sound = Sound(2, &two);
    Rec deleted;
    deleted.state = 0;
    Rec tail;
    tail.user = "cut short";
    tail.data = std::string(40, 'd');
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t soundBytes;  // where the damage begins
        std::size_t records;
    };
    const Case cases[] = {
        {"interrupted append", sound + Le32(0) + std::string(60, '\x05'), sound.size(), 2},
        {"stray bytes", sound + "\x01\x02\x03", sound.size(), 2},
        {"Length 2", sound + Le32(2) + "\xFF\xFF", sound.size(), 2},
        {"Length without State", sound + Le32(40), sound.size(), 2},
        {"last record cut short", sound + tail.Bytes().substr(0, 30), sound.size(), 2},
        {"deleted record cut short", sound + deleted.Bytes().substr(0, 20), sound.size(), 2},
        {"damage at the start", Le32(1) + sound, 0, 0},
        {"behind a deleted record", sound + deleted.Bytes() + Le32(0), sound.size() + 33, 2},
        // Their State bytes lie in what follows them: the damage begins with them.
        {"Lengths 4 and 3 before damage", sound + Le32(4) + Le32(3) + FromHex("FF 00"),
         sound.size(), 2},
        {"Length 4 before sound records", sound + Le32(4) + Rec().Bytes(), sound.size(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrex_test::TempDir dir;
        const std::string path = dir.File("{DICT-1}.vdl");
        vrex_test::WriteFileBytes(path, c.bytes);
        {
            CLogStore store;
            ASSERT_EQ(S_OK, store.Open(path.c_str()));
            EXPECT_EQ(static_cast<LONG>(c.records), Count(store));
            EXPECT_EQ(c.soundBytes, static_cast<std::size_t>(vrex_test::FileSize(path)));
            const std::vector<std::string> copies = DamagedCopies(path);
            ASSERT_EQ(1u, copies.size());
            EXPECT_TRUE(std::regex_match(copies[0],
                                         std::regex(".*/\\{DICT-1\\}\\.vdl\\.damaged-"
                                                    "20[0-9]{2}[01][0-9][0-3][0-9]-[0-2][0-9][0-5]"
                                                    "[0-9][0-5][0-9]")))
                << copies[0];
            EXPECT_EQ(c.bytes, vrex_test::ReadFileBytes(copies[0]));
            ASSERT_EQ(S_OK, Add(store, Sample(9)));
        }
        // The new record follows the sound ones; the log is sound now, so nothing more is set
        // aside.
        std::vector<Values> expected(two.begin(), two.begin() + static_cast<long>(c.records));
        expected.push_back(Sample(9));
        EXPECT_EQ(expected, ReadAllAt(path));
        EXPECT_EQ(1u, DamagedCopies(path).size());
    }
}

TEST(DamagedLogTest, ACopyNeverReplacesAnExistingFile) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    std::vector<Values> values;
    const std::string bytes = Sound(1, &values) + Le32(0);
    vrex_test::WriteFileBytes(path, bytes);
    // The first name for this second and the next two is taken, whichever second the open
    // lands in.
    SYSTEMTIME now;
    GetLocalTime(&now);
    DATE today = 0;
    SystemTimeToVariantTime(&now, &today);
    std::vector<std::string> taken;
    for (int s = 0; s < 3; ++s) {
        SYSTEMTIME later;
        VariantTimeToSystemTime(today + s / 86400.0, &later);
        taken.push_back(vrexlog::DamagedLogName(path, later, 1));
        vrex_test::WriteFileBytes(taken.back(), "taken");
    }
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    for (const std::string& name : taken) EXPECT_EQ("taken", vrex_test::ReadFileBytes(name));
    const std::vector<std::string> copies = DamagedCopies(path);
    ASSERT_EQ(4u, copies.size());
    int found = 0;
    for (const std::string& copy : copies) {
        if (vrex_test::ReadFileBytes(copy) == bytes) {
            ++found;
            EXPECT_EQ("-2", copy.substr(copy.size() - 2));
        }
    }
    EXPECT_EQ(1, found);
}

TEST(DamagedLogTest, NamesCarryTheLocalTimeAndACounter) {
    SYSTEMTIME t{2001, 2, 6, 3, 9, 5, 7, 0};
    EXPECT_EQ("/x/a.vdl.damaged-20010203-090507", vrexlog::DamagedLogName("/x/a.vdl", t, 1));
    EXPECT_EQ("/x/a.vdl.damaged-20010203-090507-3", vrexlog::DamagedLogName("/x/a.vdl", t, 3));
}

}  // namespace
