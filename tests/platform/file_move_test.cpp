// MoveFileExA: a rename that never replaces an existing file unless told to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_test_util.h"
#include "testlib/test_support.h"

namespace {

DWORD Move(const std::string& from, const std::string& to, DWORD flags) {
    if (MoveFileExA(from.c_str(), to.c_str(), flags)) return ERROR_SUCCESS;
    return GetLastError();
}

TEST(FileMoveTest, AnExistingNameIsReplacedOnlyWhenAsked) {
    for (DWORD flags : {DWORD{0}, MOVEFILE_WRITE_THROUGH}) {
        SCOPED_TRACE(flags);
        vrex_test::TempDir dir;
        const std::string a = dir.File("a"), b = dir.File("b"), c = dir.File("c");
        vrex_test::WriteFileBytes(a, "aaa");
        vrex_test::WriteFileBytes(b, "bbb");
        EXPECT_EQ(183u, Move(a, b, flags));
        EXPECT_EQ("aaa", vrex_test::ReadFileBytes(a));
        EXPECT_EQ("bbb", vrex_test::ReadFileBytes(b));

        EXPECT_EQ(0u, Move(a, c, flags));
        EXPECT_FALSE(vrex_test::PathExists(a));
        EXPECT_EQ("aaa", vrex_test::ReadFileBytes(c));

        EXPECT_EQ(0u, Move(c, b, flags | MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(vrex_test::PathExists(c));
        EXPECT_EQ("aaa", vrex_test::ReadFileBytes(b));

        EXPECT_EQ(2u, Move(a, c, flags));
        EXPECT_EQ(3u, Move(dir.File("none/a"), c, flags));
    }
}

TEST(FileMoveTest, ALinkIsMovedItselfAndAnUnknownFlagIsRefused) {
    vrex_test::TempDir dir;
    const std::string target = dir.File("target");
    vrex_test::WriteFileBytes(target, "t");
    ASSERT_EQ(0, ::symlink("target", dir.File("link").c_str()));
    // A dangling link still takes its name.
    ASSERT_EQ(0, ::symlink("none", dir.File("dangling").c_str()));
    EXPECT_EQ(183u, Move(dir.File("link"), dir.File("dangling"), 0));
    EXPECT_FALSE(vrex_test::PathExists(dir.File("none")));

    EXPECT_EQ(0u, Move(dir.File("link"), dir.File("moved"), 0));
    struct stat st;
    ASSERT_EQ(0, ::lstat(dir.File("moved").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("t", vrex_test::ReadFileBytes(target));

    EXPECT_EQ(87u, Move(target, dir.File("copy"), 0x2));   // MOVEFILE_COPY_ALLOWED
    EXPECT_EQ(87u, Move(target, dir.File("later"), 0x4));  // MOVEFILE_DELAY_UNTIL_REBOOT
    EXPECT_TRUE(vrex_test::PathExists(target));
    SetLastError(0);
    EXPECT_FALSE(MoveFileExA(nullptr, target.c_str(), 0));
    EXPECT_EQ(87u, GetLastError());
}

}  // namespace
