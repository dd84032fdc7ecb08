// Change notices of a folder, and asking who else holds a file without taking anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testlib/test_support.h"
#include "vrex/file.h"
#include "vrex/file_holders.h"
#include "vrex/folder_watch.h"

namespace {

using vrex::FolderWatch;

// The kinds reported for `name` by the notices already queued.
unsigned KindsFor(FolderWatch& watch, const std::string& name) {
    std::vector<FolderWatch::Event> events;
    EXPECT_EQ(ERROR_SUCCESS, watch.Wait(0, &events));
    unsigned kinds = 0;
    for (const auto& event : events) {
        if (event.name == name) kinds |= event.kinds;
    }
    return kinds;
}

TEST(FolderWatchTest, CreationWritesCutsAndRemovalAreNoticedByName) {
    vrex_test::TempDir dir;
    FolderWatch watch;
    ASSERT_EQ(ERROR_SUCCESS, watch.Open(dir.Path().c_str()));
    EXPECT_EQ(KindsFor(watch, "a.vdl"), 0u);

    const std::string path = dir.File("a.vdl");
    vrex::File file;
    ASSERT_EQ(ERROR_SUCCESS,
              file.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW));
    EXPECT_TRUE(KindsFor(watch, "a.vdl") & FolderWatch::kCreated);
    ASSERT_EQ(ERROR_SUCCESS, file.WriteAt(0, "abcd", 4));
    EXPECT_TRUE(KindsFor(watch, "a.vdl") & FolderWatch::kChanged);
    ASSERT_EQ(ERROR_SUCCESS, file.WriteAt(2, "x", 1));  // a byte in place, as a delete mark
    EXPECT_TRUE(KindsFor(watch, "a.vdl") & FolderWatch::kChanged);
    ASSERT_EQ(ERROR_SUCCESS, file.SetSize(0));
    EXPECT_TRUE(KindsFor(watch, "a.vdl") & FolderWatch::kChanged);
    file.Close();
    KindsFor(watch, "a.vdl");
    ASSERT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_TRUE(KindsFor(watch, "a.vdl") & FolderWatch::kRemoved);
}

TEST(FolderWatchTest, WaitSleepsUntilSomethingHappensAndAMissingFolderIsRefused) {
    vrex_test::TempDir dir;
    FolderWatch watch;
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, watch.Open(dir.File("missing").c_str()));
    std::vector<FolderWatch::Event> events;
    EXPECT_EQ(ERROR_INVALID_HANDLE, watch.Wait(0, &events));
    ASSERT_EQ(ERROR_SUCCESS, watch.Open(dir.Path().c_str()));
    EXPECT_EQ(ERROR_SUCCESS, watch.Wait(0, &events));
    EXPECT_TRUE(events.empty());
    vrex_test::WriteFileBytes(dir.File("b"), "x");
    // Without a limit: returns because the notice is there.
    EXPECT_EQ(ERROR_SUCCESS, watch.Wait(-1, &events));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "b");
}

TEST(FolderWatchTest, OnlyTheKindsAskedForComeAndTheFolderGoingIsNoticed) {
    vrex_test::TempDir dir;
    const std::string folder = dir.File("logs");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    vrex_test::WriteFileBytes(folder + "/a.vdl", "");
    FolderWatch watch;
    ASSERT_EQ(ERROR_SUCCESS,
              watch.Open(folder.c_str(), FolderWatch::kCreated | FolderWatch::kRemoved));
    vrex_test::WriteFileBytes(folder + "/a.vdl", "written");  // no kChanged: not asked for
    EXPECT_EQ(KindsFor(watch, "a.vdl"), 0u);
    ASSERT_TRUE(DeleteFileA((folder + "/a.vdl").c_str()));
    EXPECT_EQ(KindsFor(watch, "a.vdl"), unsigned{FolderWatch::kRemoved});
    ASSERT_EQ(0, ::rmdir(folder.c_str()));
    EXPECT_EQ(KindsFor(watch, ""), unsigned{FolderWatch::kGone});
}

TEST(FileHoldersTest, AWriterIsSeenWithoutTheQuestionRefusingAnyone) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("log.vdl");
    vrex_test::WriteFileBytes(path, "");
    vrex::File reader;
    ASSERT_EQ(ERROR_SUCCESS,
              reader.Open(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
    bool held = true;
    ASSERT_EQ(ERROR_SUCCESS, vrex::OthersHoldFile(reader, GENERIC_WRITE, &held));
    EXPECT_FALSE(held);

    // The store's own mode: reading and writing, others may only read.
    vrex::File store;
    ASSERT_EQ(ERROR_SUCCESS, store.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                        OPEN_EXISTING));
    ASSERT_EQ(ERROR_SUCCESS, vrex::OthersHoldFile(reader, GENERIC_WRITE, &held));
    EXPECT_TRUE(held);
    // Asking took nothing: the store can still be closed and opened again beside the reader.
    store.Close();
    ASSERT_EQ(ERROR_SUCCESS, store.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                        OPEN_EXISTING));
    store.Close();
    ASSERT_EQ(ERROR_SUCCESS, vrex::OthersHoldFile(reader, GENERIC_WRITE, &held));
    EXPECT_FALSE(held);
    vrex::File closed;
    EXPECT_EQ(ERROR_INVALID_HANDLE, vrex::OthersHoldFile(closed, GENERIC_WRITE, &held));
}

}  // namespace
