// File names between the ANSI code page of the 8-bit calls and the UTF-8 of the file system:
// every entry point finds a name by what it is called on disk, names coming back are in the code
// page, and a name that the code page cannot hold is never given back as a '?' look-alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testlib/test_support.h"
#include "vrex/codepage.h"
#include "vrex/file.h"
#include "vrex/folder_listing.h"

namespace {

using vrex_test::PathExists;

std::string Hex(const std::string& bytes) {
    std::string hex;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Every name a listing gives, sorted; the status that ended it in `end`.
std::vector<std::string> ListAll(const std::string& folder, DWORD* end = nullptr) {
    vrex::FolderListing listing;
    std::vector<std::string> names;
    DWORD status = listing.Open(folder.c_str());
    std::string name;
    while (status == ERROR_SUCCESS && (status = listing.Next(&name)) == ERROR_SUCCESS)
        names.push_back(name);
    if (end) *end = status;
    std::sort(names.begin(), names.end());
    return names;
}

// On disk: "?", "plain", "café", "日" (no 1252 character) and the lone byte FF (no UTF-8 at all).
class FolderOfNames {
  public:
    FolderOfNames() {
        for (const char* name : {"?", "plain", "caf\xC3\xA9", "\xE6\x97\xA5", "\xFF"})
            MakeFile(dir_.File(name));
    }
    const std::string& Path() const { return dir_.Path(); }

  private:
    vrex_test::TempDir dir_;
};

TEST(FileNamesTest, AListingGivesNamesInTheCodePageAndLeavesOutWhatItCannotHold) {
    ASSERT_EQ(1252u, GetACP());
    FolderOfNames folder;
    DWORD end = 0;
    // "日" would come back as "?", the name of another entry.
    EXPECT_EQ((std::vector<std::string>{"?", "caf\xE9", "plain"}), ListAll(folder.Path(), &end));
    EXPECT_EQ(ERROR_NO_MORE_FILES, end);

    vrex::FolderListing listing;
    std::string name = "unset";
    EXPECT_EQ(ERROR_INVALID_HANDLE, listing.Next(&name));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, listing.Open((folder.Path() + "/missing").c_str()));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, listing.Open((folder.Path() + "/plain").c_str()));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, listing.Open(""));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, listing.Open(nullptr));
    EXPECT_FALSE(listing.IsOpen());
    EXPECT_EQ("unset", name);
}

TEST(FileNamesTest, EveryEntryPointFindsANameByWhatItIsOnDisk) {
    vrex_test::TempDir dir;
    const std::string disk = dir.File("caf\xC3\xA9");  // "café" on disk, in code page 1252 below
    const std::string ansi = dir.File("caf\xE9");
    ASSERT_EQ(0, ::mkdir(disk.c_str(), 0755));

    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA(ansi.c_str()));
    ASSERT_TRUE(CreateDirectoryA((ansi + "/d\xE9j\xE0").c_str(), nullptr));
    EXPECT_TRUE(IsFolder(disk + "/d\xC3\xA9j\xC3\xA0"));
    EXPECT_FALSE(CreateDirectoryA((ansi + "/d\xE9j\xE0").c_str(), nullptr));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());

    const std::string file = ansi + "/\xFC.txt";  // ü
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(ansi + "/\xFC.txt", static_cast<vrex::File*>(h)->Path());
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(PathExists(disk + "/\xC3\xBC.txt"));
    EXPECT_EQ(ERROR_SUCCESS, vrex::SyncParentFolder(file.c_str()));

    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY, GetFileAttributesA(file.c_str()));
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA(file.c_str()));
    EXPECT_FALSE(PathExists(disk + "/\xC3\xBC.txt"));
    EXPECT_TRUE(RemoveDirectoryA((ansi + "/d\xE9j\xE0").c_str()));
    EXPECT_FALSE(PathExists(disk + "/d\xC3\xA9j\xC3\xA0"));
    // Nothing was ever made under the code page's bytes.
    EXPECT_FALSE(PathExists(dir.File("caf\xE9")));
}

TEST(FileNamesTest, PathGivesTheNameInTheCodePageAndNeverALookAlike) {
    vrex_test::TempDir dir;
    const std::string cafe = dir.File("caf\xC3\xA9");
    const std::string japan = dir.File("\xE6\x97\xA5");  // no 1252 character
    ASSERT_EQ(0, ::mkdir(cafe.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(japan.c_str(), 0755));
    char saved[4096];
    ASSERT_NE(nullptr, ::getcwd(saved, sizeof saved));

    struct Case {
        std::string workingFolder;
        std::string path;    // as given, in code page 1252
        std::string shown;   // Path()
        std::string onDisk;  // where the file is
    };
    const Case cases[] = {
        {saved, dir.File("caf\xE9/a\xE9"), dir.File("caf\xE9/a\xE9"), cafe + "/a\xC3\xA9"},
        {cafe, "b\xE9", dir.File("caf\xE9/b\xE9"), cafe + "/b\xC3\xA9"},
        // The working folder has no name in the code page: the path stays as it was given.
        {japan, "c\xE9", "c\xE9", japan + "/c\xC3\xA9"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chdir(c.workingFolder.c_str()));
        vrex::File file;
        DWORD opened = file.Open(c.path.c_str(), GENERIC_WRITE, 0, CREATE_NEW);
        const std::string shown = file.Path();
        file.Close();
        const bool there = PathExists(c.onDisk);
        const bool deleted = DeleteFileA(shown.c_str());  // Path() names that very file
        ASSERT_EQ(0, ::chdir(saved));
        EXPECT_EQ(ERROR_SUCCESS, opened) << Hex(c.path);
        EXPECT_EQ(Hex(c.shown), Hex(shown));
        EXPECT_TRUE(there) << Hex(c.onDisk);
        EXPECT_TRUE(deleted) << Hex(shown);
        EXPECT_FALSE(PathExists(c.onDisk)) << Hex(c.onDisk);
    }
}

// args: a folder (ASCII), then "c:<hex>" to create <folder>/<name> (say the status and the hex
// of Path()), or "l" to list the folder (say the sorted names in hex, comma-separated).
VREX_TEST_CHILD(names_probe) {
    const std::string& folder = args.at(0);
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "l") {
            std::string said;
            for (const std::string& name : ListAll(folder))
                said += (said.empty() ? "" : ",") + Hex(name);
            vrex_test::ChildSay(said);
            continue;
        }
        vrex::File file;
        DWORD status = file.Open((folder + "/" + FromHex(args[i].substr(2))).c_str(), GENERIC_WRITE,
                                 0, CREATE_NEW);
        vrex_test::ChildSay(std::to_string(status) + " " + Hex(file.Path()));
    }
    return 0;
}

std::vector<std::string> ProbeWithAcp(const std::string& acp,
                                      const std::vector<std::string>& args) {
    std::optional<std::string> saved;
    if (const char* old = std::getenv("VREX_ACP")) saved = old;
    ::setenv("VREX_ACP", acp.c_str(), 1);
    vrex_test::ChildProcess child("names_probe", args);
    if (saved) {
        ::setenv("VREX_ACP", saved->c_str(), 1);
    } else {
        ::unsetenv("VREX_ACP");
    }
    std::vector<std::string> lines;
    for (size_t i = 1; i < args.size(); ++i) lines.push_back(child.ReadLine());
    EXPECT_EQ(0, child.Wait());
    return lines;
}

TEST(FileNamesTest, UnderCodePage65001NamesPassAsTheyAre) {
    FolderOfNames folder;
    const std::string prefix = Hex(folder.Path() + "/");
    // Even bytes that are no UTF-8 at all: the conversion is no conversion.
    auto lines = ProbeWithAcp("65001", {folder.Path(), "c:6ec3a9", "c:fe", "l"});
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("0 " + prefix + "6ec3a9", lines[0]);
    EXPECT_EQ("0 " + prefix + "fe", lines[1]);
    EXPECT_EQ("3f,636166c3a9,6ec3a9,706c61696e,e697a5,fe,ff", lines[2]);
    EXPECT_TRUE(PathExists(folder.Path() + "/n\xC3\xA9"));
    EXPECT_TRUE(PathExists(folder.Path() + "/\xFE"));
}

TEST(FileNamesTest, UnderADoubleBytePageNamesAreConvertedAndBrokenOnesRefused) {
    FolderOfNames folder;
    const std::string prefix = Hex(folder.Path() + "/");
    // 日本 in code page 932 is 93 FA 96 7B; a lead byte without its trail byte is no name.
    auto lines = ProbeWithAcp("932", {folder.Path(), "c:93fa967b", "c:93", "l"});
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("0 " + prefix + "93fa967b", lines[0]);
    EXPECT_EQ("123 ", lines[1]);
    // é is not in 932, and FF is no UTF-8: both are left out.
    EXPECT_EQ("3f,706c61696e,93fa,93fa967b", lines[2]);
    EXPECT_TRUE(PathExists(folder.Path() + "/\xE6\x97\xA5\xE6\x9C\xAC"));
}

}  // namespace
