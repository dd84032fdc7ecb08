// Share modes between handles of one process and of two processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_test_util.h"
#include "testlib/test_support.h"

using file_test::ExclusiveDelete;
using file_test::FromText;
using file_test::Hex;
using file_test::TryOpen;

namespace {

constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;
constexpr DWORD SW = FILE_SHARE_WRITE;
constexpr DWORD SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD SALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::vector<std::string> OpenArgs(const std::string& path, DWORD access, DWORD share,
                                  DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
    return {path, Hex(access), Hex(share), Hex(disposition), Hex(flags)};
}

}  // namespace

// Opens as told, says the status, and if it opened holds the file until the parent says so.
VREX_TEST_CHILD(file_hold) {
    vrex::File file;
    DWORD e = file.Open(args.at(0).c_str(), FromText(args.at(1)), FromText(args.at(2)),
                        FromText(args.at(3)), FromText(args.at(4)));
    vrex_test::ChildSay(std::to_string(e));
    if (e != 0) return 0;
    vrex_test::ChildReadLine();
    DWORD closed = file.Close();
    vrex_test::ChildSay("closed " + std::to_string(closed));
    return 0;
}

// Opens as told, closes again, says the status of the open.
VREX_TEST_CHILD(file_try) {
    DWORD e = TryOpen(args.at(0), FromText(args.at(1)), FromText(args.at(2)), FromText(args.at(3)),
                      FromText(args.at(4)));
    vrex_test::ChildSay(std::to_string(e));
    return 0;
}

namespace {

struct ShareCase {
    const char* name;
    DWORD firstAccess, firstShare, firstFlags;
    DWORD secondAccess, secondShare, secondFlags;
    DWORD expected;
};

// The second open, attempted while the first handle is held.
const ShareCase kShareCases[] = {
    {"readers sharing read", R, SR, 0, R, SR, 0, 0},
    {"writer after reader that denies write", R, SR, 0, W, SR, 0, 32},
    {"writer after reader that shares write", R, SRW, 0, W, SR, 0, 0},
    {"second store", RW, SR, 0, RW, SR, 0, 32},
    {"reader sharing write beside a store", RW, SR, 0, R, SRW, 0, 0},
    {"reader denying write beside a store", RW, SR, 0, R, SR, 0, 32},
    {"store beside a reader that shares write", R, SRW, 0, RW, SR, 0, 0},
    {"store beside a reader that denies write", R, SR, 0, RW, SR, 0, 32},
    {"writers sharing read and write", W, SRW, 0, W, SRW, 0, 0},
    {"reader that shares only write, after a writer", W, SRW, 0, R, SW, 0, 0},
    {"reader after a handle that shares only write", R, SW, 0, R, SRW, 0, 32},
    {"reader after an exclusive reader", R, 0, 0, R, SALL, 0, 32},
    {"exclusive reader after a writer", W, SALL, 0, R, 0, 0, 32},
    {"exclusive delete beside a store", RW, SR, 0, W, 0, FILE_FLAG_DELETE_ON_CLOSE, 32},
    {"exclusive delete beside a reader", R, SRW, 0, W, 0, FILE_FLAG_DELETE_ON_CLOSE, 32},
    {"exclusive delete beside an all-sharing reader", R, SALL, 0, W, 0, FILE_FLAG_DELETE_ON_CLOSE,
     32},
    {"delete access beside a handle that does not share delete", R, SRW, 0, DELETE, SALL, 0, 32},
    {"delete access beside a handle that shares delete", RW, SALL, 0, DELETE, SALL, 0, 0},
    {"reader while a delete-on-close handle is open", W, 0, FILE_FLAG_DELETE_ON_CLOSE, R, SALL, 0,
     32},
    {"reader not sharing delete after delete access", DELETE, SALL, 0, R, SRW, 0, 32},
};

void PrintTo(const ShareCase& c, std::ostream* out) {
    *out << c.name;
}

class ShareRuleTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareRuleTest, SecondOpenFollowsTheRule) {
    const ShareCase& c = GetParam();
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "abc");

    vrex::File first;
    ASSERT_EQ(0u,
              first.Open(path.c_str(), c.firstAccess, c.firstShare, OPEN_EXISTING, c.firstFlags));
    EXPECT_EQ(c.expected,
              TryOpen(path, c.secondAccess, c.secondShare, OPEN_EXISTING, c.secondFlags));
    if (c.secondFlags & FILE_FLAG_DELETE_ON_CLOSE) {
        EXPECT_TRUE(vrex_test::PathExists(path)) << "a refused delete must not remove the file";
    }
    // Closing the first handle releases everything it held.
    ASSERT_EQ(0u, first.Close());
    if (!(c.firstFlags & FILE_FLAG_DELETE_ON_CLOSE)) {
        EXPECT_EQ(0u, TryOpen(path, c.secondAccess, c.secondShare, OPEN_EXISTING, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ShareRuleTest, ::testing::ValuesIn(kShareCases),
                         [](const ::testing::TestParamInfo<ShareCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(FileShareTest, StoreInAnotherProcessKeepsWritersOutAndLetsSharingReadersIn) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::ChildProcess child("file_hold", OpenArgs(path, RW, SR, OPEN_ALWAYS));
    ASSERT_EQ("0", child.ReadLine());

    EXPECT_EQ(32u, TryOpen(path, RW, SR));
    EXPECT_EQ(32u, TryOpen(path, W, SALL));
    EXPECT_EQ(32u, TryOpen(path, R, SR)) << "a reader that denies write while the child writes";
    EXPECT_EQ(0u, TryOpen(path, R, SRW));
    EXPECT_EQ(32u, ExclusiveDelete(path));
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(32u, GetLastError());
    EXPECT_TRUE(vrex_test::PathExists(path));

    child.WriteLine("close");
    EXPECT_EQ("closed 0", child.ReadLine());
    EXPECT_EQ(0u, TryOpen(path, RW, SR));
    EXPECT_EQ(0, child.Wait());
}

TEST(FileShareTest, StoreInThisProcessKeepsAnotherProcessOut) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex::File store;
    ASSERT_EQ(0u, store.Open(path.c_str(), RW, SR, CREATE_NEW));

    auto childSays = [&](DWORD access, DWORD share, DWORD flags = 0) {
        vrex_test::ChildProcess child("file_try",
                                      OpenArgs(path, access, share, OPEN_EXISTING, flags));
        std::string line = child.ReadLine();
        child.Wait();
        return line;
    };
    EXPECT_EQ("32", childSays(RW, SR));
    EXPECT_EQ("0", childSays(R, SRW));
    EXPECT_EQ("32", childSays(W, 0, FILE_FLAG_DELETE_ON_CLOSE));
    EXPECT_TRUE(vrex_test::PathExists(path));
    store.Close();
    EXPECT_EQ("0", childSays(RW, SR));
}

// With classic fcntl locks, closing any descriptor of the file, or a whole-file unlock through
// one, drops what the process holds; the store's deny-write must survive all of it.
TEST(FileShareTest, OtherDescriptorsOfTheFileDoNotDropAHandlesLocks) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex::File store;
    ASSERT_EQ(0u, store.Open(path.c_str(), RW, SR, CREATE_NEW));

    int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    struct flock unlockAll = {};
    unlockAll.l_type = F_UNLCK;
    unlockAll.l_whence = SEEK_SET;
    EXPECT_EQ(0, ::fcntl(raw, F_SETLK, &unlockAll));
    ::close(raw);
    {
        vrex::File probe;  // another handle of this process, opened and closed
        ASSERT_EQ(0u, probe.Open(path.c_str(), R, SRW, OPEN_EXISTING));
    }
    EXPECT_EQ(32u, TryOpen(path, RW, SR));
    vrex_test::ChildProcess child("file_try", OpenArgs(path, RW, SR));
    EXPECT_EQ("32", child.ReadLine());
    child.Wait();
}

TEST(FileShareTest, ConcurrentStoreOpenersNeverHoldTheFileTogether) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    constexpr int kThreads = 4;
    constexpr int kAttempts = 300;
    std::atomic<int> holders{0}, overlaps{0}, successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kAttempts; ++i) {
                vrex::File file;
                if (file.Open(path.c_str(), RW, SR, OPEN_ALWAYS) != 0) continue;
                ++successes;
                if (holders.fetch_add(1) != 0) ++overlaps;
                sched_yield();
                holders.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, overlaps.load());
    // A refusal means someone held the file, so some opener always got through.
    EXPECT_GT(successes.load(), 0);
}

TEST(FileShareTest, ConcurrentExclusiveReadersNeverHoldTheFileTogether) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "x");
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    constexpr int kThreads = 4;
    constexpr int kAttempts = 300;
    std::atomic<int> holders{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kAttempts; ++i) {
                vrex::File file;
                if (file.Open(path.c_str(), R, 0, OPEN_EXISTING) != 0) continue;
                if (holders.fetch_add(1) != 0) ++overlaps;
                sched_yield();
                holders.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, overlaps.load());
}

// Each round the winner stamps the file with its id, lets others run, and checks that the
// stamp is still its own; a second holder would overwrite it.
VREX_TEST_CHILD(file_contend) {
    const std::string& path = args.at(0);
    const std::string id = args.at(1);
    int overlaps = 0;
    for (int i = 0; i < 200; ++i) {
        vrex::File file;
        if (file.Open(path.c_str(), RW, SR, OPEN_ALWAYS) != 0) continue;
        if (file.WriteAt(0, id.data(), id.size()) != 0) return 2;
        for (int k = 0; k < 3; ++k) sched_yield();
        std::string back(id.size(), '\0');
        std::size_t got = 0;
        if (file.ReadAt(0, back.data(), back.size(), &got) != 0) return 2;
        if (back != id) ++overlaps;
    }
    vrex_test::ChildSay(std::to_string(overlaps));
    return 0;
}

TEST(FileShareTest, ConcurrentStoreOpenersInSeveralProcessesNeverHoldTheFileTogether) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    std::vector<std::unique_ptr<vrex_test::ChildProcess>> children;
    for (const char* id : {"first", "secnd", "third"}) {
        children.push_back(std::make_unique<vrex_test::ChildProcess>(
            "file_contend", std::vector<std::string>{path, id}));
    }
    for (auto& child : children) {
        EXPECT_EQ("0", child->ReadLine());
        EXPECT_EQ(0, child->Wait());
    }
}

}  // namespace
