// The example client that the README's first command runs, run here in a folder of the test's
// own, so that a change anywhere that breaks it shows in the tests.
#include <gtest/gtest.h>

#include "component_support.h"
#include "testlib/test_support.h"

namespace {

TEST(ExampleClient, RunsToTheEndInTheFolderItIsGiven) {
    vrex_test::TempDir dir;
    const std::string folder = dir.File("example");
    auto run = vrex_component::RunProgram(VREXLOG_EXAMPLE, {folder});
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* line :
         {"event  German: record added, the log now holds 2", "event  German: record 0 deleted",
          "the German log holds 1 record:", "destroyed the French log: its file is gone"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    EXPECT_TRUE(vrex_test::PathExists(folder + "/registry.reg"));
    EXPECT_TRUE(
        vrex_test::PathExists(folder + "/data/VrexLog/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}.vdl"));
    EXPECT_FALSE(
        vrex_test::PathExists(folder + "/data/VrexLog/{A1B2C3D4-0000-4E5F-8A9B-112233445566}.vdl"));
}

TEST(ExampleClient, KeepsItsLogsInAFolderWithANonAsciiName) {
    vrex_test::TempDir dir;
    const std::string folder = dir.File("caf\xC3\xA9");  // UTF-8, as the file system has it
    auto run = vrex_component::RunProgram(VREXLOG_EXAMPLE, {folder});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(
        vrex_test::PathExists(folder + "/data/VrexLog/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}.vdl"));
}

TEST(ExampleClient, ReportsWhyItCannotMakeItsFolder) {
    vrex_test::TempDir dir;
    // The parent is missing: "path not found", not "access denied".
    auto run = vrex_component::RunProgram(VREXLOG_EXAMPLE, {dir.File("missing/example")});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("cannot create the folder " + dir.File("missing/example") +
                              " failed (0x80070003)"),
              std::string::npos)
        << run.output;
}

}  // namespace
