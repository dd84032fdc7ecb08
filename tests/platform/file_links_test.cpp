// FILE_FLAG_OPEN_REPARSE_POINT: a final symbolic link is refused instead of followed, whatever
// the open would do to the file; without the flag a link is followed, as the platform follows a
// reparse point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_test_util.h"
#include "testlib/test_support.h"

using file_test::Hex;
using file_test::TryOpen;

namespace {

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(FileLinksTest, AFinalLinkIsRefusedAndNothingIsDoneThroughIt) {
    vrex_test::TempDir dir, elsewhere;
    const std::string target = elsewhere.File("private");
    vrex_test::WriteFileBytes(target, "private bytes");
    const std::string link = dir.File("log.vdl");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    const std::string dangling = dir.File("dangling.vdl");
    const std::string missing = elsewhere.File("missing");
    ASSERT_EQ(0, ::symlink(missing.c_str(), dangling.c_str()));
    struct Case {
        DWORD access, disposition, flags;
    };
    const Case cases[] = {
        {GENERIC_READ, OPEN_EXISTING, 0},
        {RW, OPEN_EXISTING, 0},
        {RW, OPEN_ALWAYS, 0},
        {GENERIC_WRITE, CREATE_ALWAYS, 0},
        {GENERIC_WRITE, TRUNCATE_EXISTING, 0},
        {GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE},
        {DELETE, OPEN_EXISTING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.access) + " " + std::to_string(c.disposition) + " " + Hex(c.flags));
        for (const std::string& path : {link, dangling}) {
            EXPECT_EQ(5u, TryOpen(path, c.access, kShareAll, c.disposition,
                                  c.flags | FILE_FLAG_OPEN_REPARSE_POINT))
                << path;
        }
        EXPECT_EQ("private bytes", vrex_test::ReadFileBytes(target));
        EXPECT_FALSE(vrex_test::PathExists(missing));
        struct stat st;
        EXPECT_EQ(0, ::lstat(link.c_str(), &st));
        EXPECT_EQ(0, ::lstat(dangling.c_str(), &st));
    }
    // The name is taken, by the link itself.
    EXPECT_EQ(80u, TryOpen(dangling, RW, 0, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT));
    EXPECT_FALSE(vrex_test::PathExists(missing));

    // Links in the folders above are followed.
    const std::string folderLink = dir.File("above");
    ASSERT_EQ(0, ::symlink(elsewhere.Path().c_str(), folderLink.c_str()));
    EXPECT_EQ(0u,
              TryOpen(folderLink + "/private", RW, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    // And without the flag a final link is too.
    vrex::File followed;
    ASSERT_EQ(0u, followed.Open(link.c_str(), RW, 0, OPEN_EXISTING));
    std::size_t read = 0;
    char bytes[7];
    ASSERT_EQ(0u, followed.ReadAt(0, bytes, sizeof bytes, &read));
    EXPECT_EQ("private", std::string(bytes, read));
}

// A FIFO, a folder: never opened, and the FIFO does not block the open.
TEST(FileLinksTest, OnlyARegularFileIsOpened) {
    vrex_test::TempDir dir;
    const std::string fifo = dir.File("fifo.vdl");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    for (DWORD flags : {DWORD{0}, FILE_FLAG_OPEN_REPARSE_POINT}) {
        EXPECT_EQ(5u, TryOpen(fifo, GENERIC_READ, kShareAll, OPEN_EXISTING, flags));
        EXPECT_EQ(5u, TryOpen(fifo, RW, FILE_SHARE_READ, OPEN_EXISTING, flags));
        EXPECT_EQ(5u, TryOpen(dir.Path(), GENERIC_READ, kShareAll, OPEN_EXISTING, flags));
        EXPECT_EQ(5u, TryOpen(dir.Path(), RW, kShareAll, OPEN_EXISTING, flags));
    }
}

}  // namespace
