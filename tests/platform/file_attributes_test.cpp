// The read-only attribute, folders, and the system error of each failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_test_util.h"
#include "testlib/test_support.h"

using file_test::ExclusiveDelete;
using file_test::TryOpen;

namespace {

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The tests run as root, which passes every permission check: the attribute must hold anyway.
TEST(FileAttributesTest, ReadOnlyFileRefusesWritingEvenToRootButCanBeRead) {
    vrex_test::TempDir dir;
    std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "abc");
    ::chmod(path.c_str(), 0664);
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(0444u, ModeOf(path));
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY, GetFileAttributesA(path.c_str()));
    RecordProperty("euid", static_cast<int>(::geteuid()));

    EXPECT_EQ(5u, TryOpen(path, RW, SR));
    EXPECT_EQ(5u, TryOpen(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(5u, TryOpen(path, RW, SR, OPEN_ALWAYS));
    EXPECT_EQ(5u, TryOpen(path, RW, SR, CREATE_ALWAYS));
    EXPECT_EQ(5u, TryOpen(path, RW, SR, TRUNCATE_EXISTING));
    EXPECT_EQ(5u, ExclusiveDelete(path));
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(5u, GetLastError());
    EXPECT_EQ("abc", vrex_test::ReadFileBytes(path));

    vrex::File reader;
    ASSERT_EQ(0u, reader.Open(path.c_str(), GENERIC_READ, SR, OPEN_EXISTING));
    char buffer[4] = {};
    std::size_t got = 0;
    ASSERT_EQ(0u, reader.ReadAt(0, buffer, 3, &got));
    EXPECT_EQ("abc", std::string(buffer, got));
    reader.Close();

    // Clearing the attribute gives back the write bits that the umask allows.
    mode_t old = ::umask(002);
    BOOL cleared = SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::umask(old);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(0664u, ModeOf(path));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesA(path.c_str()));
    EXPECT_EQ(0u, TryOpen(path, RW, SR));
    EXPECT_EQ(0u, ExclusiveDelete(path));
}

TEST(FileAttributesTest, MissingFolderIsThreeAndMissingFileIsTwo) {
    vrex_test::TempDir dir;
    std::string inMissing = dir.File("missing/log.vdl");
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS}) {
        EXPECT_EQ(3u, TryOpen(inMissing, RW, SR, disposition)) << disposition;
    }
    EXPECT_FALSE(vrex_test::PathExists(dir.File("missing")));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(inMissing.c_str()));
    EXPECT_EQ(3u, GetLastError());

    std::string file = dir.File("plain");
    vrex_test::WriteFileBytes(file, "x");
    EXPECT_EQ(3u, TryOpen(file + "/log.vdl", RW, SR, CREATE_NEW)) << "a file where a folder is";

    std::string missing = dir.File("log.vdl");
    EXPECT_EQ(2u, TryOpen(missing, RW, SR, OPEN_EXISTING));
    EXPECT_EQ(2u, TryOpen(missing, RW, SR, TRUNCATE_EXISTING));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(missing.c_str()));
    EXPECT_EQ(2u, GetLastError());
    EXPECT_EQ(3u, TryOpen("", RW, SR, OPEN_ALWAYS));
}

TEST(FileAttributesTest, OtherFailuresHaveTheirOwnErrors) {
    vrex_test::TempDir dir;
    EXPECT_EQ(5u, TryOpen(dir.Path(), GENERIC_READ, SR)) << "a folder is not a file";
    EXPECT_EQ(5u, TryOpen(dir.Path(), RW, SR));
    std::string longName = dir.File(std::string(300, 'n'));
    EXPECT_EQ(206u, TryOpen(longName, RW, SR, CREATE_NEW));
    std::string fifo = dir.File("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    EXPECT_EQ(5u, TryOpen(fifo, GENERIC_READ, SR)) << "and opening one must not hang";
}

TEST(FileAttributesTest, ErrnoMapsToTheSystemError) {
    vrex_test::TempDir dir;
    std::string inFolder = dir.File("x");
    std::string inMissing = dir.File("missing/x");
    struct Case {
        int error;
        const char* path;
        DWORD expected;
    };
    const Case cases[] = {
        {0, nullptr, 0},
        {ENOENT, nullptr, 2},
        {ENOENT, inFolder.c_str(), 2},
        {ENOENT, inMissing.c_str(), 3},
        {ENOTDIR, nullptr, 3},
        {EACCES, nullptr, 5},
        {EPERM, nullptr, 5},
        {EROFS, nullptr, 5},
        {EISDIR, nullptr, 5},
        {EEXIST, nullptr, 80},
        {ENOSPC, nullptr, 112},
        {ENAMETOOLONG, nullptr, 206},
        {EIO, nullptr, 31},
        {ELOOP, nullptr, 31},
        {EMFILE, nullptr, 31},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, vrex::SystemErrorFromErrno(c.error, c.path))
            << c.error << " " << (c.path ? c.path : "(no path)");
    }
}

TEST(FileAttributesTest, FoldersAreCreatedOneLevelAtATime) {
    vrex_test::TempDir dir;
    std::string folder = dir.File("VrexLog");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA(folder.c_str()));
    EXPECT_FALSE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EQ(183u, GetLastError());
    EXPECT_FALSE(CreateDirectoryA(dir.File("a/b").c_str(), nullptr));
    EXPECT_EQ(3u, GetLastError());
    EXPECT_FALSE(vrex_test::PathExists(dir.File("a")));

    // The attribute leaves folders as they are: clearing their write bits would refuse files.
    mode_t before = ModeOf(folder);
    EXPECT_TRUE(SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(before, ModeOf(folder));

    vrex_test::WriteFileBytes(folder + "/x.vdl", "x");
    EXPECT_FALSE(RemoveDirectoryA(folder.c_str()));
    EXPECT_EQ(145u, GetLastError());
    EXPECT_TRUE(DeleteFileA((folder + "/x.vdl").c_str()));
    EXPECT_TRUE(RemoveDirectoryA(folder.c_str()));
    EXPECT_FALSE(vrex_test::PathExists(folder));
    EXPECT_FALSE(RemoveDirectoryA(folder.c_str()));
    EXPECT_EQ(2u, GetLastError());
}

TEST(FileAttributesTest, NullPathsAreRefused) {
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(nullptr));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(SetFileAttributesA(nullptr, 0));
    EXPECT_FALSE(CreateDirectoryA(nullptr, nullptr));
    EXPECT_FALSE(RemoveDirectoryA(nullptr));
    EXPECT_FALSE(DeleteFileA(nullptr));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(87u, GetLastError());
}

}  // namespace
