// The log folder from the registry, and log file names from dictionary ids.
#include "manager/log_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/hive_fixture.h"

namespace {

using vrex_test::PathExists;
using vrex_test::WriteFileBytes;
using vrexlog::GetLogFilePath;
using vrexlog::GetLogFolder;

const char kSettings[] = "SOFTWARE\\Norvale SW\\VREX6\\Folders";

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class LogLocationTest : public vrex_test::HiveTest {
  protected:
    void SetRoot(const std::string& root) {
        vrex_test::Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_LOCAL_MACHINE, kSettings, &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), "CommonAppDataRoot", root));
    }

    static std::string PathFor(const OLECHAR* id) {
        std::string path = "unset";
        EXPECT_EQ(S_OK, GetLogFilePath(id, &path));
        return path;
    }

    // A root folder that exists, inside the test's folder.
    std::string Root() {
        std::string root = dir_.File("common");
        ::mkdir(root.c_str(), 0755);
        return root;
    }
};

TEST_F(LogLocationTest, RootWithOrWithoutTrailingSeparatorGivesOneFolder) {
    const std::string root = Root();
    for (const std::string& value : {root, root + "/"}) {
        SetRoot(value);
        EXPECT_EQ(root + "/VrexLog", GetLogFolder()) << value;
        EXPECT_TRUE(IsFolder(root + "/VrexLog"));
        EXPECT_EQ(root + "/VrexLog/{0A1B}.vdl", PathFor(u"{0A1B}")) << value;
    }
    // A root written the other platform's way ends in a separator too.
    SetRoot(root + "\\");
    EXPECT_EQ(root + "\\VrexLog", GetLogFolder());
}

TEST_F(LogLocationTest, MissingSettingsGiveTheBareFileName) {
    // No hive at all, then the key without the value, then an empty value.
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    {
        vrex_test::Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_LOCAL_MACHINE, kSettings, &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), "Other", dir_.Path()));
    }
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    SetRoot("");
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    // A damaged hive reads as no settings too.
    WriteHive("REGEDIT4\n\"broken\n");
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
}

TEST_F(LogLocationTest, RootThatDoesNotExistCreatesNothing) {
    const std::string root = dir_.File("absent");
    SetRoot(root);
    EXPECT_EQ("", GetLogFolder());
    EXPECT_FALSE(PathExists(root));
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    EXPECT_FALSE(PathExists(root));
}

TEST_F(LogLocationTest, AnEntryNamedVrexLogIsTakenAsItIs) {
    const std::string root = Root();
    WriteFileBytes(root + "/VrexLog", "not a folder");
    SetRoot(root);
    EXPECT_EQ(root + "/VrexLog", GetLogFolder());
}

TEST_F(LogLocationTest, TheRegistryIsReadAnewOnEveryCall) {
    const std::string first = Root();
    const std::string second = dir_.File("second");
    ::mkdir(second.c_str(), 0755);
    SetRoot(first);
    EXPECT_EQ(first + "/VrexLog/x.vdl", PathFor(u"x"));
    SetRoot(second);
    EXPECT_EQ(second + "/VrexLog/x.vdl", PathFor(u"x"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW"));
    EXPECT_EQ("x.vdl", PathFor(u"x"));
}

TEST_F(LogLocationTest, IdsThatAreNoPlainFileNameAreRefused) {
    SetRoot(Root());
    const char16_t* refused[] = {
        u"a\\b", u"a/b", u"C:x", u"a*",          u"a?",    u"a\"b",
        u"<a",   u"a>",  u"a|b", u"..\\..\\etc", u"\u03A9"};  // the last: '?' in 1252
    for (const char16_t* id : refused) {
        std::string path = "unset";
        EXPECT_EQ(E_INVALIDARG, GetLogFilePath(id, &path));
        EXPECT_EQ("unset", path);
    }
    EXPECT_EQ(E_POINTER, GetLogFilePath(u"{0A1B}", nullptr));
}

TEST_F(LogLocationTest, IdsAreUsedAsGivenInTheCodePage) {
    const std::string root = Root();
    SetRoot(root);
    const std::string folder = root + "/VrexLog/";
    EXPECT_EQ(folder + "{abcd-ef}.vdl", PathFor(u"{abcd-ef}"));  // lower case kept
    EXPECT_EQ(folder + " spaced .vdl", PathFor(u" spaced "));    // no trimming
    EXPECT_EQ(folder + "abcd.vdl", PathFor(u"abcd"));            // no braces added
    EXPECT_EQ(folder + "caf\xE9.vdl", PathFor(u"caf\u00E9"));    // ANSI, not UTF-8
    EXPECT_EQ(folder + ".vdl", PathFor(u""));
    EXPECT_EQ(folder + ".vdl", PathFor(nullptr));
    const char16_t embedded[] = u"ab\0cd";
    EXPECT_EQ(folder + "ab.vdl", PathFor(embedded));  // the text ends at its first zero
}

TEST_F(LogLocationTest, IdsDifferingInCaseShareTheExistingFile) {
    const std::string root = Root();
    SetRoot(root);
    const std::string folder = root + "/VrexLog/";
    ASSERT_TRUE(IsFolder(GetLogFolder()));
    WriteFileBytes(folder + "{0A1B}.vdl", "log");
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0a1b}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0A1B}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0A1b}"));
    EXPECT_EQ(folder + "CAF\xC9.vdl", PathFor(u"CAF\u00C9"));
    WriteFileBytes(folder + "caf\xE9.VDL", "log");
    EXPECT_EQ(folder + "caf\xE9.VDL", PathFor(u"CAF\u00C9"));

    // An exact spelling wins; among several others the first in byte order is taken.
    WriteFileBytes(folder + "{0a1b}.vdl", "other");
    EXPECT_EQ(folder + "{0a1b}.vdl", PathFor(u"{0a1b}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0A1B}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0a1B}"));
    // Names that only begin alike do not match.
    EXPECT_EQ(folder + "{0A1}.vdl", PathFor(u"{0A1}"));
}

TEST_F(LogLocationTest, WithoutAFolderTheWorkingFolderIsSearchedTheSameWay) {
    char saved[4096];
    ASSERT_NE(nullptr, ::getcwd(saved, sizeof saved));
    ASSERT_EQ(0, ::chdir(dir_.Path().c_str()));
    WriteFileBytes("{0A1B}.vdl", "log");
    std::string upper = PathFor(u"{0a1b}");
    std::string other = PathFor(u"{ffff}");
    ASSERT_EQ(0, ::chdir(saved));
    EXPECT_EQ("{0A1B}.vdl", upper);
    EXPECT_EQ("{ffff}.vdl", other);
}

}  // namespace
