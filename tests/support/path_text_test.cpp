// The path text functions: joining, trimming and splitting paths without touching the disk.
#include <gtest/gtest.h>

#include <string>

#include "support/path_text.h"

namespace {

using vrexlog::AppendToPath;

struct AppendCase {
    const char* path;
    const char* name;
    const char* expected;
};

TEST(PathTextTest, AppendToPathInsertsOneSeparatorOnlyWhereNeeded) {
    const AppendCase cases[] = {
        {"/var/lib/vrex", "VrexLog", "/var/lib/vrex/VrexLog"},
        {"/var/lib/vrex/", "x.vdl", "/var/lib/vrex/x.vdl"},
        {"C:\\Data\\", "x.vdl", "C:\\Data\\x.vdl"},  // a trailing '\' counts as a separator
        {"C:/Data/", "x.vdl", "C:/Data/x.vdl"},
        {"", "x.vdl", "x.vdl"},               // empty path: the bare, relative name
        {"/data", "/x.vdl", "/data//x.vdl"},  // the name is not examined
        {"/data", "", "/data/"},
        {"/data", nullptr, "/data/"},
        {"", "", ""},
    };
    for (const AppendCase& c : cases) {
        std::string path = c.path;
        std::string& result = AppendToPath(path, c.name);
        EXPECT_EQ(&path, &result);
        EXPECT_EQ(c.expected, path) << "path '" << c.path << "'";
        EXPECT_EQ(c.expected, vrexlog::CombinePath(c.path, c.name));
    }
}

TEST(PathTextTest, AddTrailingSeparatorLeavesEmptyAndEndedPathsAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\"}, {"/", "/"}, {"a:", "a:/"},
    };
    for (const auto& [in, out] : cases) {
        std::string path = in;
        vrexlog::AddTrailingSeparator(path);
        EXPECT_EQ(out, path) << "path '" << in << "'";
    }
}

TEST(PathTextTest, RemoveTrailingSeparatorKeepsRootsAndShortTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"/", "/"},         {"\\", "\\"},
        {"a", "a"},       {"a/", "a"},        {"a\\", "a"},
        {"a//", "a/"},    {"/data", "/data"}, {"/data/", "/data"},
        {"C:\\", "C:\\"}, {"C:/", "C:/"},     {"C:\\x\\", "C:\\x"},
        {"ab/", "ab"},    {"x:a/", "x:a"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(out, vrexlog::RemoveTrailingSeparator(in)) << "path '" << in << "'";
    }
}

TEST(PathTextTest, TrimBlanksRemovesSpacesAndTabsAtBothEndsOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},       {" ", ""},      {"\t \t", ""},   {"a", "a"}, {"  a b \t", "a b"},
        {"\ta\t", "a"}, {"a\n", "a\n"}, {" \na", "\na"},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        vrexlog::TrimBlanks(text);
        EXPECT_EQ(out, text) << "text '" << in << "'";
    }
}

struct SplitCase {
    const char* path;
    int last;
    const char* folder;
    const char* folderWithSeparator;
    const char* name;
};

TEST(PathTextTest, SplittingUsesTheLastBackslashSlashOrColon) {
    const SplitCase cases[] = {
        {"name.vdl", -1, "", "", "name.vdl"},
        {"/var/log/x.vdl", 8, "/var/log", "/var/log/", "x.vdl"},
        {"C:\\Logs\\x.vdl", 7, "C:\\Logs", "C:\\Logs\\", "x.vdl"},
        {"C:x.vdl", 1, "C", "C:", "x.vdl"},
        {"a\\b/c", 3, "a\\b", "a\\b/", "c"},
        {"folder/", 6, "folder", "folder/", ""},
        {"", -1, "", "", ""},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(c.last, vrexlog::FindLastSeparator(c.path)) << c.path;
        EXPECT_EQ(c.folder, vrexlog::GetFolderPart(c.path, false)) << c.path;
        EXPECT_EQ(c.folderWithSeparator, vrexlog::GetFolderPart(c.path, true)) << c.path;
        EXPECT_EQ(c.name, vrexlog::GetFileNamePart(c.path)) << c.path;
    }
    EXPECT_EQ(-1, vrexlog::FindLastSeparator(nullptr));
    EXPECT_EQ("", vrexlog::GetFolderPart(nullptr, true));
}

TEST(PathTextTest, MakeValidFileNameReplacesEachOfTheNineCharacters) {
    EXPECT_EQ("a_b_c_d_e_f_g_h_i_j", vrexlog::MakeValidFileName("a\\b/c:d*e?f\"g<h>i|j"));
    EXPECT_EQ("{0A1B}.vdl", vrexlog::MakeValidFileName("{0A1B}.vdl"));
    EXPECT_EQ("", vrexlog::MakeValidFileName(nullptr));
    // Bytes above 0x7F belong to the code page's characters and stay.
    EXPECT_EQ("caf\xE9", vrexlog::MakeValidFileName("caf\xE9"));
    for (char c : std::string("\\/:*?\"<>|")) EXPECT_TRUE(vrexlog::IsInvalidFileNameChar(c));
    for (char c : std::string("aZ09 .{}-_()%\0", 14))
        EXPECT_FALSE(vrexlog::IsInvalidFileNameChar(c));
}

}  // namespace
