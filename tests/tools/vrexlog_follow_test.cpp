// vrexlog follow run as a real program beside the store that holds the log: appends come out as
// they are made, and deletions, a clear, a destroyed log and a log created again are noticed.
#include <unistd.h>

#include <string>
#include <vector>

#include "log_tool_fixture.h"
#include "storage/log_store.h"
#include "storage/store_values.h"

namespace {

using nlohmann::json;
using storage_test::Add;
using storage_test::Sample;
using tools_test::LogToolTest;
using tools_test::ThreeRecords;

VREX_TEST_CHILD(run_tool) {
    std::vector<std::string> argv = args;
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    return 127;
}

json NextJson(vrex_test::ChildProcess& follower) {
    const std::string line = follower.ReadLine();
    EXPECT_FALSE(line.empty()) << "the follower stopped";
    return line.empty() ? json() : json::parse(line);
}

TEST_F(LogToolTest, FollowPrintsAppendsAndNoticesDeletionsAClearADestroyAndARebirth) {
    const std::string id = "{0A1B2C3D-0000-0000-0000-000000000003}";
    WriteLog(id, ThreeRecords());
    auto store = std::make_unique<vrexlog::CLogStore>();
    ASSERT_EQ(S_OK, store->Open(Log(id).c_str()));

    vrex_test::ChildProcess follower("run_tool", {VREX_LOG_TOOL_PATH, "follow", "--json", Log(id)});
    // What is there already, then what comes.
    EXPECT_EQ(NextJson(follower)["offset"], 0);
    EXPECT_EQ(NextJson(follower)["offset"], 82);

    ASSERT_EQ(S_OK, Add(*store, Sample(5)));
    json added = NextJson(follower);
    EXPECT_EQ(added["offset"], 135);
    EXPECT_EQ(added["position"], 2);
    EXPECT_EQ(added["user"], "userf");
    EXPECT_EQ(added["dict"], id);
    EXPECT_EQ(added["data"], "BQUFBQUF");  // Sample(5): six bytes of 5

    // A delete mark written in place.
    ASSERT_EQ(S_OK, store->DeleteRecord(0));
    json deleted = NextJson(follower);
    EXPECT_EQ(deleted["event"], "deleted");
    EXPECT_EQ(deleted["offset"], 0);
    EXPECT_EQ(deleted["position"], 0);
    // The last record, deleted by cutting the file before it.
    ASSERT_EQ(S_OK, store->DeleteRecord(1));
    deleted = NextJson(follower);
    EXPECT_EQ(deleted["event"], "deleted");
    EXPECT_EQ(deleted["offset"], 135);
    EXPECT_EQ(deleted["position"], 1);

    ASSERT_EQ(S_OK, store->Clear());
    EXPECT_EQ(NextJson(follower)["event"], "cleared");
    ASSERT_EQ(S_OK, Add(*store, Sample(1)));
    EXPECT_EQ(NextJson(follower)["offset"], 0);

    store.reset();
    ASSERT_TRUE(DeleteFileA(Log(id).c_str()));
    EXPECT_EQ(NextJson(follower)["event"], "destroyed");

    store = std::make_unique<vrexlog::CLogStore>();
    ASSERT_EQ(S_OK, store->Open(Log(id).c_str()));
    EXPECT_EQ(NextJson(follower)["event"], "created");
    ASSERT_EQ(S_OK, Add(*store, Sample(2)));
    added = NextJson(follower);
    EXPECT_EQ(added["offset"], 0);
    EXPECT_EQ(added["user"], "userc");

    follower.Kill(SIGTERM);
    EXPECT_EQ(follower.Wait(), 128 + SIGTERM);
}

TEST_F(LogToolTest, FollowWaitsForALogThatDoesNotExistYetAndPrintsColumns) {
    const std::string id = "{0A1B2C3D-0000-0000-0000-000000000004}";
    vrex_test::ChildProcess follower("run_tool", {VREX_LOG_TOOL_PATH, "follow", id});
    EXPECT_EQ(follower.ReadLine(), "-- no such log yet; waiting for it to be created");
    // The log is made by the component's store, later.
    vrexlog::CLogStore store;
    ASSERT_EQ(S_OK, store.Open(Log(id).c_str()));
    EXPECT_EQ(follower.ReadLine(), "-- the log was created");
    ASSERT_EQ(S_OK, Add(store, Sample(0)));
    const std::string line = follower.ReadLine();
    EXPECT_EQ(line.rfind("     0  ", 0), 0u) << line;
    EXPECT_NE(line.find("  usera  type 0  change   | the whole story  [0 bytes]"),
              std::string::npos)
        << line;
}

}  // namespace
