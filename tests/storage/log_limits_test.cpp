// The format's limits: a log file of at most 2^31 - 1 bytes, positions that never wrap, and
// counts from the file that never allocate what the file does not hold. The large files are
// sparse, so they cost no disk space.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "log_fixtures.h"
#include "storage/log_record.h"
#include "storage/log_scan.h"
#include "store_values.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;
constexpr std::int64_t kMax = 0x7FFFFFFF;

// A log whose only record is a deleted one that fills the file up to `size` bytes.
void WriteNearlyFullLog(const std::string& path, std::int64_t size) {
    Rec filler;
    filler.state = 0;
    filler.length = size;
    vrex_test::WriteFileBytes(path, filler.Bytes());
    ASSERT_EQ(0, ::truncate(path.c_str(), size));
}

TEST(LogLimitsTest, AnAppendPastTwoGibibytesIsRefusedWhole) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    WriteNearlyFullLog(path, kMax - 40);
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    EXPECT_EQ(0, Count(store));
    Values bare;  // 33 bytes: fits, ending 7 bytes short of the limit
    ASSERT_EQ(S_OK, Add(store, bare));
    EXPECT_EQ(kMax - 7, vrex_test::FileSize(path));
    EXPECT_EQ(E_FAIL, Add(store, bare));
    Values large = Sample(1);
    large.data = std::string(1 << 20, 'x');
    EXPECT_EQ(E_FAIL, Add(store, large));
    EXPECT_EQ(kMax - 7, vrex_test::FileSize(path));
    EXPECT_EQ(1, Count(store));
    Values back;
    ASSERT_EQ(S_OK, Read(store, 0, &back));
    EXPECT_EQ(bare, back);
    ASSERT_EQ(S_OK, store.DeleteRecord(0));
    EXPECT_EQ(kMax - 40, vrex_test::FileSize(path));
    ASSERT_EQ(S_OK, Add(store, bare));  // the room is there again
}

TEST(LogLimitsTest, ARecordThatWouldEndPastTheLimitIsDamage) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    const std::int64_t at = kMax - 15;
    WriteNearlyFullLog(path, at);
    Rec crossing;
    crossing.user = "cross";  // 38 bytes from 2^31 - 16
    const std::string bytes = crossing.Bytes();
    {
        auto file = OpenLogFile(path);
        ASSERT_EQ(0u, file->WriteBytesAt(at, bytes.data(), bytes.size()));
        ASSERT_EQ(0u, file->SetSize(at + static_cast<std::int64_t>(bytes.size()) + 100));
        vrexlog::CRecordList list;
        vrexlog::ScanFindings found;
        EXPECT_EQ(E_UNEXPECTED, vrexlog::ScanLog(*file, list, &found));
        EXPECT_EQ(at, found.damageOffset);
        EXPECT_EQ(0u, list.Count());
    }
}

TEST(LogLimitsTest, ALengthNearTheLimitDoesNotWrapWhenDeleting) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    Rec first;
    Rec huge;
    huge.length = kMax;  // from offset 33 it would end at 2^31 + 32: negative in 32 bits
    const std::string bytes = first.Bytes() + huge.Bytes();
    vrex_test::WriteFileBytes(path, bytes);
    auto file = OpenLogFile(path);
    vrexlog::CRecordList list;
    ASSERT_EQ(S_OK, vrexlog::ScanLog(*file, list));
    ASSERT_EQ(2u, list.Count());
    vrexlog::CLogRecord record;
    record.Offset = list.At(1).offset;
    record.Length = list.At(1).length;
    vrex::Variant data;
    EXPECT_EQ(S_OK, record.ReadFromFile(*file, data.Get()));  // its header is whole
    // It reaches the end of the file, so it is cut off, not marked.
    ASSERT_EQ(S_OK, record.DeleteFromFile(*file));
    EXPECT_EQ(first.Bytes(), vrex_test::ReadFileBytes(path));
}

// With the address space capped far below 2 GiB, a damaged count of 2^31 - 1 can only be
// refused by checking it first: an allocation of it would fail and give E_FAIL instead.
VREX_TEST_CHILD(read_under_cap) {
    struct rlimit cap = {512u << 20, 512u << 20};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) return 2;
    auto file = OpenLogFile(args.at(0));
    if (!file) return 3;
    vrexlog::CLogRecord record;
    record.Offset = 0;
    record.Length = 100;
    vrex::Variant data;
    const HRESULT hr = record.ReadFromFile(*file, data.Get());
    vrex_test::ChildSay(std::to_string(hr));
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VREX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VREX_UNDER_SANITIZER 1
#endif
#endif

TEST(LogLimitsTest, DamagedCountsAreCheckedBeforeAnythingIsAllocated) {
#ifdef VREX_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizers need the address space that the cap takes away";
#endif
    Rec hugeText;
    hugeText.userCount = kMax;
    Rec hugeData;
    hugeData.dataSize = kMax;
    for (const Rec& rec : {hugeText, hugeData}) {
        vrex_test::TempDir dir;
        vrex_test::WriteFileBytes(dir.File("a.vdl"), rec.Bytes());
        vrex_test::ChildProcess child("read_under_cap", {dir.File("a.vdl")});
        EXPECT_EQ(std::to_string(E_UNEXPECTED), child.ReadLine());
        EXPECT_EQ(0, child.Wait());
    }
}

// args: path, the records it holds. Opens the log under an address-space cap of 256 MiB and reads
// its first record.
VREX_TEST_CHILD(open_under_cap) {
    struct rlimit cap = {256u << 20, 256u << 20};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) return 2;
    CLogStore store;
    const HRESULT hr = store.Open(args.at(0).c_str());
    LONG count = -1;
    store.GetCount(&count);
    Values first;
    const HRESULT read = count > 0 ? Read(store, 0, &first) : E_FAIL;
    vrex_test::ChildSay(std::to_string(hr) + " " + std::to_string(count) + " " +
                        std::to_string(read) + " " +
                        std::string(first.user.begin(), first.user.end()));
    return 0;
}

// A sparse log of 2^31 - 1 bytes with one or two records: the list that the first read makes is as
// large as the records it finds, not as the file could hold at 33 bytes a record.
TEST(LogLimitsTest, AHugeLogOfFewRecordsOpensInLittleMemory) {
#ifdef VREX_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizers need the address space that the cap takes away";
#endif
    Rec only;
    only.user = "only";
    struct Case {
        const char* name;
        bool atTheEnd;  // else at the start, before a live record that fills the file
        const char* expected;
    };
    const Case cases[] = {
        {"one record behind a deleted one", true, "0 1 0 only"},
        {"one record before a long live one", false, "0 2 0 only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrex_test::TempDir dir;
        const std::string path = dir.File("a.vdl");
        const std::string bytes = only.Bytes();
        const auto size = static_cast<std::int64_t>(bytes.size());
        if (c.atTheEnd) {
            WriteNearlyFullLog(path, kMax - size);
            auto file = OpenLogFile(path);
            ASSERT_EQ(0u, file->WriteBytesAt(kMax - size, bytes.data(), bytes.size()));
        } else {
            Rec filling;
            filling.length = kMax - size;
            filling.dataSize = filling.length - 33;
            vrex_test::WriteFileBytes(path, bytes + filling.Bytes());
            ASSERT_EQ(0, ::truncate(path.c_str(), kMax));
        }
        ASSERT_EQ(kMax, vrex_test::FileSize(path));
        vrex_test::ChildProcess child("open_under_cap", {path});
        EXPECT_EQ(c.expected, child.ReadLine());
        EXPECT_EQ(0, child.Wait());
        EXPECT_TRUE(DamagedCopies(path).empty());
    }
}

// args: path. Appends one record under a file-size limit far below its size, then reports what
// the append and the store's last system error said, before and after.
VREX_TEST_CHILD(append_past_size_limit) {
    // Past the limit write(2) fails with EFBIG instead of the process being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = {64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 2;
    CLogStore store;
    if (FAILED(store.Open(args.at(0).c_str()))) return 3;
    const DWORD before = store.LastSystemError();
    Values big = Sample(1);
    big.user.assign(200, u'u');
    const HRESULT hr = Add(store, big);
    vrex_test::ChildSay(std::to_string(before) + " " + std::to_string(hr) + " " +
                        std::to_string(store.LastSystemError()));
    return 0;
}

// E_FAIL is all an append that the disk refused says outward; the store keeps why.
TEST(LogLimitsTest, AFailedAppendKeepsTheSystemErrorBehindIt) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    vrex_test::ChildProcess child("append_past_size_limit", {path});
    EXPECT_EQ("0 " + std::to_string(E_FAIL) + " " + std::to_string(ERROR_FILE_TOO_LARGE),
              child.ReadLine());
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(0, vrex_test::FileSize(path));
}

// An open that fails keeps its cause too, for a store that holds no file afterwards.
TEST(LogLimitsTest, AFailedOpenKeepsTheSystemErrorBehindIt) {
    vrex_test::TempDir dir;
    CLogStore store;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), store.Open(dir.File("no/a.vdl").c_str()));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, store.LastSystemError());
    EXPECT_EQ(S_OK, store.Open(dir.File("a.vdl").c_str()));
    EXPECT_EQ(0u, store.LastSystemError());
}

}  // namespace
