// vrexlog's changing commands run as a real program: repair does what the component does to a
// damaged log and says so, compact takes the deleted records off the disk and survives a crash
// at every step, and both refuse a log that another process holds, changing nothing.
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "log_tool_fixture.h"
#include "storage/log_store.h"
#include "storage/store_values.h"

namespace {

using storage_test::DamagedCopies;
using storage_test::FolderEntries;
using storage_test::Rec;
using tools_test::Contains;
using tools_test::LogToolTest;
using tools_test::ThreeRecords;
using tools_test::ToolRun;

constexpr char kId[] = "{0A1B2C3D-0000-0000-0000-000000000002}";

// A record whose Length field says `length`.
std::string WithLength(std::int64_t length, const std::string& shortText = "") {
    Rec rec;
    rec.shortText = shortText;
    rec.length = length;
    return rec.Bytes();
}

// The two live records of ThreeRecords, as compact leaves them.
std::string LiveOfThree() {
    const std::string all = ThreeRecords();
    return all.substr(0, 36) + all.substr(82);
}

TEST_F(LogToolTest, RepairCopiesADamagedLogAsideAndCutsItWhereTheComponentWould) {
    const struct {
        const char* what;
        std::string tail;
    } cases[] = {
        {"an append cut short", WithLength(0)},
        {"a Length below 33", WithLength(20)},
        {"a piece of a Length", std::string("\x30\x00", 2)},
        {"a last record longer than the file", WithLength(900, "abc")},
    };
    for (const auto& c : cases) {
        const std::string damaged = ThreeRecords() + c.tail;
        WriteLog(kId, damaged);
        ToolRun run = Vrexlog({"repair", kId});
        EXPECT_EQ(run.status, 0) << c.what << run.err;
        EXPECT_TRUE(Contains(run.out, "damaged at offset 135")) << run.out;
        EXPECT_TRUE(Contains(run.out, "cut at offset 135")) << run.out;
        EXPECT_EQ(vrex_test::ReadFileBytes(Log(kId)), ThreeRecords()) << c.what;
        const auto copies = DamagedCopies(Log(kId));
        ASSERT_EQ(copies.size(), 1u) << c.what;
        EXPECT_TRUE(Contains(run.out, "copied whole to " + copies[0])) << run.out;
        EXPECT_EQ(vrex_test::ReadFileBytes(copies[0]), damaged) << c.what;
        // The component now opens it as it is.
        HRESULT opened = E_FAIL;
        EXPECT_EQ(storage_test::ReadAllAt(Log(kId), &opened).size(), 2u);
        EXPECT_EQ(opened, S_OK);
        EXPECT_EQ(DamagedCopies(Log(kId)).size(), 1u);
        // A repaired log is sound: nothing more is done.
        run = Vrexlog({"repair", kId});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(Contains(run.out, "sound, nothing done")) << run.out;
        EXPECT_EQ(DamagedCopies(Log(kId)).size(), 1u);
        ASSERT_TRUE(DeleteFileA(copies[0].c_str()));
    }
}

TEST_F(LogToolTest, RepairLeavesARecordThatDoesNotFitAsTheComponentDoesAndSaysSo) {
    Rec userPast;
    userPast.user = "ab";
    userPast.userCount = 500;
    const std::string bytes = ThreeRecords() + userPast.Bytes();
    WriteLog(kId, bytes);
    const auto before = FolderEntries(folder_);
    ToolRun run = Vrexlog({"repair", kId});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, "nothing done")) << run.out;
    EXPECT_TRUE(Contains(run.out, "offset 135")) << run.out;
    EXPECT_EQ(FolderEntries(folder_), before);
}

TEST_F(LogToolTest, CompactTakesTheDeletedRecordsOffTheDiskAndKeepsTheRestByteForByte) {
    WriteLog(kId, ThreeRecords());
    ASSERT_EQ(0, ::chmod(Log(kId).c_str(), 0640));
    ToolRun run = Vrexlog({"compact", kId});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "1 deleted records removed, 46 bytes freed, 2 records kept"))
        << run.out;
    const std::string after = vrex_test::ReadFileBytes(Log(kId));
    EXPECT_EQ(after, LiveOfThree());
    EXPECT_FALSE(Contains(after, "secret"));
    struct stat st;
    ASSERT_EQ(0, ::stat(Log(kId).c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(vrex_test::PathExists(Log(kId) + ".compacting"));
    // Nothing left to do the second time.
    run = Vrexlog({"compact", kId});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Contains(run.out, "no deleted records, nothing done")) << run.out;
    EXPECT_EQ(vrex_test::ReadFileBytes(Log(kId)), LiveOfThree());
}

TEST_F(LogToolTest, CompactRefusesADamagedLogAndChangesNothing) {
    WriteLog(kId, ThreeRecords() + WithLength(0));
    const auto before = FolderEntries(folder_);
    ToolRun run = Vrexlog({"compact", kId});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "vrexlog repair first")) << run.err;
    EXPECT_EQ(FolderEntries(folder_), before);
}

// A crash at each step of compact leaves the old log or the new one, whole, and the next
// compact finishes the work.
TEST_F(LogToolTest, CompactKilledAtEachStepLeavesTheOldOrTheNewLogWhole) {
    const struct {
        const char* step;
        bool renamed;
    } steps[] = {{"created", false},
                 {"written", false},
                 {"synced", false},
                 {"renamed", true},
                 {"done", true}};
    for (const auto& s : steps) {
        WriteLog(kId, ThreeRecords());
        ToolRun run = Vrexlog({"compact", kId}, {std::string("VREXLOG_TEST_KILL_AT=") + s.step});
        ASSERT_EQ(run.status, 128 + SIGKILL) << s.step << run.err;
        EXPECT_EQ(vrex_test::ReadFileBytes(Log(kId)), s.renamed ? LiveOfThree() : ThreeRecords())
            << s.step;
        HRESULT opened = E_FAIL;
        const auto records = storage_test::ReadAllAt(Log(kId), &opened);
        EXPECT_EQ(opened, S_OK) << s.step;
        EXPECT_EQ(records.size(), 2u) << s.step;
        EXPECT_TRUE(DamagedCopies(Log(kId)).empty()) << s.step;

        run = Vrexlog({"compact", kId});
        EXPECT_EQ(run.status, 0) << s.step << run.err;
        EXPECT_EQ(vrex_test::ReadFileBytes(Log(kId)), LiveOfThree()) << s.step;
        EXPECT_FALSE(vrex_test::PathExists(Log(kId) + ".compacting")) << s.step;
    }
}

TEST_F(LogToolTest, RepairAndCompactRefuseALogThatAnotherProcessHoldsAndChangeNothing) {
    for (const std::string& bytes : {ThreeRecords(), ThreeRecords() + WithLength(0)}) {
        WriteLog(kId, bytes);
        const auto before = FolderEntries(folder_);
        vrex_test::ChildProcess holder("log_holder", {Log(kId)});
        ASSERT_EQ(holder.ReadLine(), "held");
        for (const char* command : {"repair", "compact"}) {
            ToolRun run = Vrexlog({command, kId});
            EXPECT_EQ(run.status, 3) << command;
            EXPECT_TRUE(Contains(run.err, "held by another process: sharing violation")) << run.err;
            EXPECT_TRUE(Contains(run.err, "Nothing was changed")) << run.err;
        }
        holder.WriteLine("release");
        EXPECT_EQ(holder.Wait(), 0);
        // The holder opened the damaged one too, and set it aside itself: compare only when it
        // had nothing to repair.
        if (bytes == ThreeRecords()) {
            EXPECT_EQ(FolderEntries(folder_), before);
        }
        EXPECT_FALSE(vrex_test::PathExists(Log(kId) + ".compacting"));
    }
}

}  // namespace
