// The exclusive delete (write access, no sharing, delete on close), DeleteFileA, and openers
// that race a delete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_test_util.h"
#include "testlib/test_support.h"

using file_test::ExclusiveDelete;
using file_test::FromText;
using file_test::Hex;
using file_test::StillNamedByPath;
using file_test::TryOpen;

namespace {

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;

TEST(FileDeleteTest, ExclusiveDeleteRemovesAFileThatNobodyHolds) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "abc");
    EXPECT_EQ(0u, ExclusiveDelete(path));
    EXPECT_FALSE(vrex_test::PathExists(path));
}

TEST(FileDeleteTest, ExclusiveDeleteReportsAMissingFileAndAMissingFolder) {
    vrex_test::TempDir dir;
    EXPECT_EQ(2u, ExclusiveDelete(dir.File("none.vdl")));
    EXPECT_EQ(3u, ExclusiveDelete(dir.File("nofolder/none.vdl")));
}

TEST(FileDeleteTest, ExclusiveDeleteLeavesAFileThatAnyHandleHolds) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "abc");
    struct Holder {
        DWORD access, share;
    };
    for (Holder h : {Holder{RW, FILE_SHARE_READ}, Holder{GENERIC_READ, FILE_SHARE_READ},
                     Holder{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                     Holder{GENERIC_WRITE, FILE_SHARE_WRITE}}) {
        vrex::File held;
        ASSERT_EQ(0u, held.Open(path.c_str(), h.access, h.share, OPEN_EXISTING));
        EXPECT_EQ(32u, ExclusiveDelete(path)) << Hex(h.access) << " " << Hex(h.share);
        EXPECT_EQ("abc", vrex_test::ReadFileBytes(path));
    }
    EXPECT_EQ(0u, ExclusiveDelete(path));
}

TEST(FileDeleteTest, ExclusiveDeleteLeavesAFileThatAnotherProcessHolds) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "abc");
    vrex_test::ChildProcess child("file_hold",
                                  {path, Hex(GENERIC_READ), Hex(FILE_SHARE_READ | FILE_SHARE_WRITE),
                                   Hex(OPEN_EXISTING), Hex(0)});
    ASSERT_EQ("0", child.ReadLine());
    EXPECT_EQ(32u, ExclusiveDelete(path));
    EXPECT_EQ("abc", vrex_test::ReadFileBytes(path));
    child.WriteLine("close");
    EXPECT_EQ("closed 0", child.ReadLine());
    EXPECT_EQ(0u, ExclusiveDelete(path));
    EXPECT_FALSE(vrex_test::PathExists(path));
}

TEST(FileDeleteTest, DeleteOnCloseRemovesTheFileOnlyAtClose) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "abc");
    vrex::File file;
    ASSERT_EQ(0u,
              file.Open(path.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE));
    EXPECT_TRUE(vrex_test::PathExists(path));
    EXPECT_EQ(32u, TryOpen(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(0u, file.Close());
    EXPECT_FALSE(vrex_test::PathExists(path));
    EXPECT_EQ(2u, TryOpen(path, GENERIC_READ, FILE_SHARE_READ));
}

TEST(FileDeleteTest, DeleteOnCloseLeavesAFileThatTookThePathMeanwhile) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "old");
    vrex::File file;
    ASSERT_EQ(0u,
              file.Open(path.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE));
    // A program outside the layer renames another file over the path.
    std::string other = dir.File("other");
    vrex_test::WriteFileBytes(other, "new");
    ASSERT_EQ(0, std::rename(other.c_str(), path.c_str()));
    file.Close();
    EXPECT_EQ("new", vrex_test::ReadFileBytes(path));
}

TEST(FileDeleteTest, DeleteFileHonoursHandlesThatDoNotShareDelete) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "abc");
    {
        vrex::File store;
        ASSERT_EQ(0u, store.Open(path.c_str(), RW, FILE_SHARE_READ, OPEN_EXISTING));
        EXPECT_FALSE(DeleteFileA(path.c_str()));
        EXPECT_EQ(32u, GetLastError());
        EXPECT_TRUE(vrex_test::PathExists(path));
    }
    {
        vrex::File sharing;
        ASSERT_EQ(0u, sharing.Open(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_EXISTING));
        EXPECT_TRUE(DeleteFileA(path.c_str()));
        EXPECT_FALSE(vrex_test::PathExists(path));
    }
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(2u, GetLastError());
    EXPECT_FALSE(DeleteFileA(dir.Path().c_str()));
    EXPECT_EQ(5u, GetLastError()) << "a folder is not a file";
}

// Creates the file and deletes it exclusively, over and over, until told to stop or `rounds`
// are done.
void CreateAndDelete(const std::string& path, int rounds, const std::atomic<bool>& stop,
                     std::atomic<int>* deleted) {
    for (int i = 0; i < rounds && !stop.load(); ++i) {
        {
            vrex::File created;
            created.Open(path.c_str(), RW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
        }
        if (ExclusiveDelete(path) == 0) ++*deleted;
    }
}

// Opens like a store, over and over; every handle that it gets must still be the file that
// the path names, for as long as it is held. Returns the number of handles that were not.
int OpenAndCheck(const std::string& path, int attempts, std::atomic<int>* opened) {
    int strays = 0;
    for (int i = 0; i < attempts; ++i) {
        vrex::File file;
        if (file.Open(path.c_str(), RW, FILE_SHARE_READ, OPEN_EXISTING) != 0) continue;
        ++*opened;
        if (!StillNamedByPath(file, path)) ++strays;
        file.WriteAt(0, "x", 1);
        if (!StillNamedByPath(file, path)) ++strays;
    }
    return strays;
}

TEST(FileDeleteTest, OpenersRacingADeleteInThreadsNeverHoldAnUnlinkedFile) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    std::atomic<bool> stop{false};
    std::atomic<int> deleted{0}, opened{0}, strays{0};
    std::thread deleter(CreateAndDelete, path, 100000, std::cref(stop), &deleted);
    std::vector<std::thread> openers;
    for (int t = 0; t < 3; ++t) {
        openers.emplace_back([&] { strays += OpenAndCheck(path, 2000, &opened); });
    }
    for (auto& t : openers) t.join();
    stop = true;
    deleter.join();
    EXPECT_EQ(0, strays.load());
    RecordProperty("deleted", deleted.load());
    RecordProperty("opened", opened.load());
}

VREX_TEST_CHILD(file_open_and_check) {
    std::atomic<int> opened{0};
    int strays = OpenAndCheck(args.at(0), static_cast<int>(FromText(args.at(1))), &opened);
    vrex_test::ChildSay(std::to_string(strays));
    return 0;
}

TEST(FileDeleteTest, OpenersRacingADeleteInAnotherProcessNeverHoldAnUnlinkedFile) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    std::atomic<bool> stop{false};
    std::atomic<int> deleted{0};
    std::thread deleter(CreateAndDelete, path, 100000, std::cref(stop), &deleted);
    {
        vrex_test::ChildProcess first("file_open_and_check", {path, "2000"});
        vrex_test::ChildProcess second("file_open_and_check", {path, "2000"});
        EXPECT_EQ("0", first.ReadLine());
        EXPECT_EQ("0", second.ReadLine());
        EXPECT_EQ(0, first.Wait());
        EXPECT_EQ(0, second.Wait());
    }
    stop = true;
    deleter.join();
}

}  // namespace
