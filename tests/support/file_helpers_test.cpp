// The file-system helpers against real files, folders and a second process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/file_helpers.h"
#include "testlib/test_support.h"
#include "vrex/file.h"
#include "vrex/module.h"
#include "vrex/registry.h"

namespace {

using vrex_test::PathExists;
using vrex_test::TempDir;
using vrex_test::WriteFileBytes;

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(FileHelpersTest, FileExistsForFilesAndFoldersOnly) {
    TempDir dir;
    WriteFileBytes(dir.File("file"), "x");
    EXPECT_TRUE(vrexlog::FileExists(dir.File("file").c_str()));
    EXPECT_TRUE(vrexlog::FileExists(dir.Path().c_str()));
    EXPECT_FALSE(vrexlog::FileExists(dir.File("missing").c_str()));
    EXPECT_FALSE(vrexlog::FileExists(dir.File("missing/below").c_str()));
    EXPECT_FALSE(vrexlog::FileExists(""));
    EXPECT_FALSE(vrexlog::FileExists(nullptr));
}

TEST(FileHelpersTest, EnsureFolderCreatesOneLevelOnly) {
    TempDir dir;
    WriteFileBytes(dir.File("file"), "x");
    ::mkdir(dir.File("existing").c_str(), 0755);

    EXPECT_TRUE(vrexlog::EnsureFolder(dir.File("existing").c_str()));
    // Any entry of that name counts, a file too, and it stays a file.
    EXPECT_TRUE(vrexlog::EnsureFolder(dir.File("file").c_str()));
    EXPECT_FALSE(IsFolder(dir.File("file")));

    EXPECT_TRUE(vrexlog::EnsureFolder(dir.File("new").c_str()));
    EXPECT_TRUE(IsFolder(dir.File("new")));
    // A trailing separator names the same folder.
    EXPECT_TRUE(vrexlog::EnsureFolder(dir.File("slash/").c_str()));
    EXPECT_TRUE(IsFolder(dir.File("slash")));

    EXPECT_FALSE(vrexlog::EnsureFolder(dir.File("parent/child").c_str()));
    EXPECT_FALSE(PathExists(dir.File("parent")));
    EXPECT_FALSE(vrexlog::EnsureFolder(dir.File("file/child").c_str()));
    EXPECT_FALSE(vrexlog::EnsureFolder(nullptr));
    EXPECT_FALSE(vrexlog::EnsureFolder(""));
}

VREX_TEST_CHILD(hold_file_open) {
    vrex::File file;
    if (file.Open(args.at(0).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  OPEN_EXISTING) != ERROR_SUCCESS) {
        return 1;
    }
    vrex_test::ChildSay("holding");
    vrex_test::ChildReadLine();
    return 0;
}

TEST(FileHelpersTest, DeleteFileExclusiveStatusReportsWhyAFileStays) {
    TempDir dir;
    const std::string file = dir.File("log.vdl");

    WriteFileBytes(file, "data");
    EXPECT_EQ(S_OK, vrexlog::DeleteFileExclusiveStatus(file.c_str()));
    EXPECT_FALSE(PathExists(file));

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              vrexlog::DeleteFileExclusiveStatus(file.c_str()));
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), vrexlog::DeleteFileExclusiveStatus(file.c_str()));
    EXPECT_EQ(static_cast<HRESULT>(0x80070003),
              vrexlog::DeleteFileExclusiveStatus(dir.File("none/log.vdl").c_str()));
    EXPECT_EQ(E_POINTER, vrexlog::DeleteFileExclusiveStatus(nullptr));

    // Held open by a handle of this process, even one that shares everything but deletion.
    WriteFileBytes(file, "data");
    {
        vrex::File reader;
        ASSERT_EQ(ERROR_SUCCESS, reader.Open(file.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
        EXPECT_EQ(static_cast<HRESULT>(0x80070020),
                  vrexlog::DeleteFileExclusiveStatus(file.c_str()));
        EXPECT_FALSE(vrexlog::DeleteFileExclusive(file.c_str()));
        EXPECT_EQ("data", vrex_test::ReadFileBytes(file));
    }
    // Held open by another process.
    {
        vrex_test::ChildProcess child("hold_file_open", {file});
        ASSERT_EQ("holding", child.ReadLine());
        EXPECT_EQ(static_cast<HRESULT>(0x80070020),
                  vrexlog::DeleteFileExclusiveStatus(file.c_str()));
        EXPECT_TRUE(PathExists(file));
        child.WriteLine("done");
        EXPECT_EQ(0, child.Wait());
    }
    // Read-only.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0444));
    EXPECT_EQ(E_ACCESSDENIED, vrexlog::DeleteFileExclusiveStatus(file.c_str()));
    EXPECT_TRUE(PathExists(file));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0644));

    EXPECT_TRUE(vrexlog::DeleteFileExclusive(file.c_str()));
    EXPECT_FALSE(PathExists(file));
    EXPECT_FALSE(vrexlog::DeleteFileExclusive(file.c_str()));
    EXPECT_FALSE(vrexlog::DeleteFileExclusive(nullptr));
}

TEST(FileHelpersTest, MakeUniqueFileNameCountsPastTakenCandidates) {
    TempDir dir;
    const std::string folder = dir.Path();
    const std::string first = folder + "/a_b.txt";
    EXPECT_EQ(first, vrexlog::MakeUniqueFileName(folder.c_str(), "a:b", ".txt"));
    EXPECT_EQ(first, vrexlog::MakeUniqueFileName((folder + "/").c_str(), "a:b", ".txt"));
    WriteFileBytes(first, "");
    EXPECT_EQ(folder + "/a_b(1).txt", vrexlog::MakeUniqueFileName(folder.c_str(), "a:b", ".txt"));
    WriteFileBytes(folder + "/a_b(1).txt", "");
    ::mkdir((folder + "/a_b(2).txt").c_str(), 0755);  // a folder takes the name as well
    EXPECT_EQ(folder + "/a_b(3).txt", vrexlog::MakeUniqueFileName(folder.c_str(), "a:b", ".txt"));
    // The suffix is used unchanged, also when absent.
    EXPECT_EQ(folder + "/a_b", vrexlog::MakeUniqueFileName(folder.c_str(), "a/b", nullptr));
    EXPECT_EQ("x_?.log", vrexlog::MakeUniqueFileName("", "x*", "?.log"));
}

TEST(FileHelpersTest, GetModuleShortPathNamesTheModulesFile) {
    std::string path = "stale";
    vrexlog::GetModuleShortPath(GetModuleHandleA(nullptr), path);
    char expected[4096];
    ASSERT_NE(0u, GetModuleFileNameA(GetModuleHandleA(nullptr), expected, sizeof expected));
    EXPECT_EQ(expected, path);  // no 8.3 names here: the long form
    EXPECT_EQ('/', path.front());
    EXPECT_TRUE(PathExists(path));

    // A library finds itself through an address inside it.
    vrexlog::GetModuleShortPath(vrex::ModuleFromAddress(reinterpret_cast<void*>(&RegCloseKey)),
                                path);
    EXPECT_NE(std::string::npos, path.find("libvrexplatform.so")) << path;
    EXPECT_TRUE(PathExists(path));

    int notAModule = 0;
    vrexlog::GetModuleShortPath(reinterpret_cast<HMODULE>(&notAModule), path);
    EXPECT_EQ("", path);
}

}  // namespace
