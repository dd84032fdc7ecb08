// Reading, writing, sizes and the cursor, through vrex::File and the handle-based calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/file_test_util.h"
#include "testlib/test_support.h"

namespace {

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;

std::string ReadAt(vrex::File& file, std::int64_t offset, std::size_t n, DWORD* error = nullptr) {
    std::string bytes(n, '\0');
    std::size_t got = 99;
    DWORD e = file.ReadAt(offset, bytes.data(), n, &got);
    if (error) *error = e;
    bytes.resize(got);
    return bytes;
}

TEST(FileIoTest, ReadAtGivesFewerBytesOnlyAtTheEnd) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex_test::WriteFileBytes(path, "abcde");
    vrex::File file;
    ASSERT_EQ(0u, file.Open(path.c_str(), GENERIC_READ, SR, OPEN_EXISTING));
    DWORD e = 1;
    EXPECT_EQ("bcd", ReadAt(file, 1, 3, &e));
    EXPECT_EQ(0u, e);
    EXPECT_EQ("de", ReadAt(file, 3, 10, &e));
    EXPECT_EQ(0u, e);
    EXPECT_EQ("", ReadAt(file, 5, 4, &e));
    EXPECT_EQ(0u, e);
    EXPECT_EQ("", ReadAt(file, 100, 4, &e));
    EXPECT_EQ(0u, e);
    EXPECT_EQ(0, file.GetPosition()) << "positional reads leave the cursor alone";
    EXPECT_EQ(87u, file.ReadAt(-1, nullptr, 0, nullptr));
}

TEST(FileIoTest, WriteAtWritesEverythingAndFillsGapsWithZeros) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex::File file;
    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, CREATE_NEW));
    EXPECT_TRUE(file.Created());
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(0u, file.WriteAt(2, big.data(), big.size()));
    ASSERT_EQ(0u, file.Flush());
    std::string disk = vrex_test::ReadFileBytes(path);
    EXPECT_EQ(std::string(2, '\0') + big, disk);
}

// Under a file-size limit the kernel writes what fits and reports success for that much; a
// write-all must go on, meet the limit, and fail.
VREX_TEST_CHILD(file_write_past_limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    vrex::File file;
    if (file.Open(args.at(0).c_str(), RW, SR, CREATE_NEW) != 0) return 3;
    std::string bytes(4096, 'z');
    vrex_test::ChildSay(std::to_string(file.WriteAt(0, bytes.data(), bytes.size())));
    // The gathered form meets the limit inside its second piece.
    const vrex::File::Piece pieces[] = {{bytes.data(), 600}, {bytes.data(), 600}};
    vrex_test::ChildSay(std::to_string(file.WriteAt(0, pieces)));
    return 0;
}

TEST(FileIoTest, AShortWriteIsAFailureNotASuccess) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex_test::ChildProcess child("file_write_past_limit", {path});
    for (const char* form : {"plain", "gathered"}) {
        std::string said = child.ReadLine();
        ASSERT_FALSE(said.empty()) << form;
        EXPECT_EQ(std::to_string(ERROR_FILE_TOO_LARGE), said) << form;
    }
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(1000, vrex_test::FileSize(path));
}

// More pieces than one pwritev takes (IOV_MAX), empty ones among them: all land back to back.
TEST(FileIoTest, AGatheredWriteWritesEveryPieceInOrder) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex::File file;
    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, CREATE_NEW));
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    std::vector<vrex::File::Piece> pieces;
    std::string expected(3, '\0');
    for (const std::string& text : texts) {
        pieces.push_back({text.data(), text.size()});
        expected += text;
    }
    ASSERT_EQ(0u, file.WriteAt(3, pieces));
    EXPECT_EQ(expected, vrex_test::ReadFileBytes(path));
    const vrex::File::Piece missing[] = {{nullptr, 1}, {"x", 1}};
    EXPECT_EQ(87u, file.WriteAt(0, missing));
}

TEST(FileIoTest, SetSizeCutsAndExtends) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex_test::WriteFileBytes(path, "abcdef");
    vrex::File file;
    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, OPEN_EXISTING));
    std::int64_t size = -1;
    ASSERT_EQ(0u, file.GetSize(&size));
    EXPECT_EQ(6, size);
    ASSERT_EQ(0u, file.SetSize(2));
    ASSERT_EQ(0u, file.GetSize(&size));
    EXPECT_EQ(2, size);
    ASSERT_EQ(0u, file.SetSize(4));
    EXPECT_EQ(std::string("ab\0\0", 4), vrex_test::ReadFileBytes(path));
    EXPECT_EQ(87u, file.SetSize(-1));
    ASSERT_EQ(0u, file.SetSize(0));
    EXPECT_EQ(0, vrex_test::FileSize(path));
}

TEST(FileIoTest, CursorCallsMoveThePositionByWhatTheyMoved) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex::File file;
    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, CREATE_NEW));
    ASSERT_EQ(0u, file.Write("hello", 5));
    EXPECT_EQ(5, file.GetPosition());
    ASSERT_EQ(0u, file.Seek(1));
    char buffer[8] = {};
    std::size_t got = 0;
    ASSERT_EQ(0u, file.Read(buffer, 3, &got));
    EXPECT_EQ(3u, got);
    EXPECT_EQ("ell", std::string(buffer, got));
    EXPECT_EQ(4, file.GetPosition());
    ASSERT_EQ(0u, file.Read(buffer, 8, &got));
    EXPECT_EQ(1u, got);
    EXPECT_EQ(5, file.GetPosition());
    ASSERT_EQ(0u, file.Read(buffer, 8, &got));
    EXPECT_EQ(0u, got) << "at the end a read gives nothing, and no error";

    std::int64_t end = -1;
    ASSERT_EQ(0u, file.Seek(0));
    ASSERT_EQ(0u, file.SeekToEnd(&end));
    EXPECT_EQ(5, end);
    EXPECT_EQ(5, file.GetPosition());
    ASSERT_EQ(0u, file.Seek(7));
    ASSERT_EQ(0u, file.Write("!", 1));
    EXPECT_EQ(8, file.GetPosition());
    EXPECT_EQ(std::string("hello\0\0!", 8), vrex_test::ReadFileBytes(path));
    EXPECT_EQ(131u, file.Seek(-1));
    EXPECT_EQ(8, file.GetPosition());
}

TEST(FileIoTest, AccessRightsGovernWhatAHandleMayDo) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex_test::WriteFileBytes(path, "abc");
    char buffer[4];
    std::size_t got = 0;
    {
        vrex::File reader;
        ASSERT_EQ(0u, reader.Open(path.c_str(), GENERIC_READ, SR, OPEN_EXISTING));
        EXPECT_EQ(5u, reader.WriteAt(0, "x", 1));
        EXPECT_EQ(5u, reader.Write("x", 1));
        EXPECT_EQ(5u, reader.SetSize(0));
        EXPECT_EQ(5u, reader.Flush());
    }
    {
        vrex::File writer;
        ASSERT_EQ(0u, writer.Open(path.c_str(), GENERIC_WRITE, SR, OPEN_EXISTING));
        EXPECT_EQ(5u, writer.ReadAt(0, buffer, 3, &got));
        EXPECT_EQ(0u, writer.WriteAt(0, "x", 1));
    }
    EXPECT_EQ("xbc", vrex_test::ReadFileBytes(path));
    vrex::File closed;
    EXPECT_EQ(6u, closed.ReadAt(0, buffer, 1, &got));
    EXPECT_EQ(0u, closed.Close());
}

TEST(FileIoTest, DispositionsCreateTruncateOrKeep) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex::File file;
    EXPECT_EQ(2u, file.Open(path.c_str(), RW, SR, TRUNCATE_EXISTING));
    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, OPEN_ALWAYS));
    EXPECT_TRUE(file.Created());
    ASSERT_EQ(0u, file.WriteAt(0, "abc", 3));
    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, OPEN_ALWAYS)) << "reopening closes first";
    EXPECT_FALSE(file.Created());
    file.Close();
    EXPECT_EQ("abc", vrex_test::ReadFileBytes(path));
    EXPECT_EQ(80u, file.Open(path.c_str(), RW, SR, CREATE_NEW));
    EXPECT_EQ("abc", vrex_test::ReadFileBytes(path));

    // Truncation waits for the share check: a refused open must not cut the file.
    vrex::File store;
    ASSERT_EQ(0u, store.Open(path.c_str(), RW, SR, OPEN_EXISTING));
    EXPECT_EQ(32u, file.Open(path.c_str(), RW, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS));
    EXPECT_EQ(32u,
              file.Open(path.c_str(), RW, FILE_SHARE_READ | FILE_SHARE_WRITE, TRUNCATE_EXISTING));
    EXPECT_EQ("abc", vrex_test::ReadFileBytes(path));
    store.Close();

    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, CREATE_ALWAYS));
    EXPECT_FALSE(file.Created());
    EXPECT_EQ(0, vrex_test::FileSize(path));
    file.Close();
    vrex_test::WriteFileBytes(path, "abc");
    ASSERT_EQ(0u, file.Open(path.c_str(), RW, SR, TRUNCATE_EXISTING));
    EXPECT_EQ(0, vrex_test::FileSize(path));
    EXPECT_EQ(87u, file.Open(path.c_str(), GENERIC_READ, SR, TRUNCATE_EXISTING));
    EXPECT_EQ(87u, file.Open(path.c_str(), RW, SR, 0));
    EXPECT_EQ(87u, file.Open(path.c_str(), RW, SR, OPEN_EXISTING, FILE_FLAG_OVERLAPPED));
    EXPECT_EQ(87u, file.Open(nullptr, RW, SR, OPEN_EXISTING));
    EXPECT_FALSE(file.IsOpen());
}

TEST(FileIoTest, NewFilesTakeTheUmaskAndTheReadOnlyAttribute) {
    vrex_test::TempDir dir;
    mode_t old = ::umask(027);
    vrex::File file;
    DWORD plain = file.Open(dir.File("plain").c_str(), RW, SR, CREATE_NEW);
    DWORD readOnly = file.Open(dir.File("ro").c_str(), RW, SR, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ::umask(old);
    ASSERT_EQ(0u, plain);
    ASSERT_EQ(0u, readOnly);
    EXPECT_EQ(0u, file.WriteAt(0, "x", 1)) << "the creating handle may still write";
    file.Close();
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.File("plain").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(dir.File("ro").c_str(), &st));
    EXPECT_EQ(0440u, st.st_mode & 0777);
    EXPECT_EQ(5u, file_test::TryOpen(dir.File("ro"), GENERIC_WRITE, SR));
}

TEST(FileIoTest, MovedFileKeepsItsHandleAndLocks) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    vrex::File first;
    ASSERT_EQ(0u, first.Open(path.c_str(), RW, SR, CREATE_NEW));
    vrex::File second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_TRUE(second.IsOpen());
    EXPECT_EQ(32u, file_test::TryOpen(path, RW, SR));
    vrex::File third;
    third = std::move(second);
    EXPECT_EQ(0u, third.WriteAt(0, "a", 1));
    EXPECT_EQ(32u, file_test::TryOpen(path, RW, SR));
    third.Close();
    EXPECT_EQ(0u, file_test::TryOpen(path, RW, SR));
}

TEST(FileApiTest, HandleCallsReadWriteSeekAndCut) {
    vrex_test::TempDir dir;
    std::string path = dir.File("f");
    HANDLE h =
        CreateFileA(path.c_str(), RW, SR, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(0u, GetLastError());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
    EXPECT_EQ(10u, written);
    EXPECT_EQ(4u, SetFilePointer(h, -6, nullptr, FILE_END));
    EXPECT_EQ(6u, SetFilePointer(h, 2, nullptr, FILE_CURRENT));
    char buffer[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ("6789", std::string(buffer, read));
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(0u, read);

    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, -11, nullptr, FILE_END));
    EXPECT_EQ(131u, GetLastError());
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, 7));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_EQ(10u, SetFilePointer(h, 0, nullptr, FILE_CURRENT)) << "failed seeks do not move";

    LONG high = 1;  // 2^32 + 3
    EXPECT_EQ(3u, SetFilePointer(h, 3, &high, FILE_BEGIN));
    EXPECT_EQ(1, high);
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, FILE_CURRENT))
        << "a position past 32 bits needs the high part";
    EXPECT_EQ(87u, GetLastError());

    EXPECT_EQ(3u, SetFilePointer(h, 3, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD sizeHigh = 7;
    EXPECT_EQ(3u, GetFileSize(h, &sizeHigh));
    EXPECT_EQ(0u, sizeHigh);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ("012", vrex_test::ReadFileBytes(path));

    h = CreateFileA(path.c_str(), RW, SR, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(183u, GetLastError()) << "OPEN_ALWAYS says that the file was there";
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA(path.c_str(), RW, SR, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(32u, GetLastError());
    EXPECT_TRUE(CloseHandle(h));
}

TEST(FileApiTest, BadHandlesAreRefusedWithInvalidHandle) {
    char buffer[4];
    DWORD n = 5;
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(ReadFile(h, buffer, 4, &n, nullptr));
        EXPECT_EQ(6u, GetLastError());
        EXPECT_EQ(0u, n);
        EXPECT_FALSE(WriteFile(h, buffer, 4, &n, nullptr));
        EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, nullptr, FILE_BEGIN));
        EXPECT_FALSE(SetEndOfFile(h));
        EXPECT_FALSE(FlushFileBuffers(h));
        EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(h, nullptr));
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(6u, GetLastError());
    }
}

TEST(FileApiTest, LastErrorBelongsToEachThread) {
    SetLastError(5);
    DWORD seen = 99;
    std::thread other([&] {
        seen = GetLastError();
        SetLastError(32);
    });
    other.join();
    EXPECT_EQ(0u, seen);
    EXPECT_EQ(5u, GetLastError());
}

}  // namespace
