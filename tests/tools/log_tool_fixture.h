// A private hive naming a private log root, its log folder, and vrexlog run against them.
#pragma once

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage/log_fixtures.h"
#include "testlib/hive_fixture.h"
#include "tool_run.h"

namespace tools_test {

using storage_test::Rec;

// Tests write logs by id into folder_, run the tool on them and compare the bytes left there. The
// tool finds the folder through the root stored in the hive, which it inherits by environment.
class LogToolTest : public vrex_test::HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        root_ = dir_.File("root");
        folder_ = root_ + "/VrexLog";
        ASSERT_EQ(0, ::mkdir(root_.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(folder_.c_str(), 0755));
        SetRoot(root_);
    }

    void SetRoot(const std::string& root) {
        vrex_test::Key key;
        ASSERT_EQ(
            ERROR_SUCCESS,
            vrex_test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW\\VREX6\\Folders", &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), "CommonAppDataRoot", root));
    }

    std::string Log(const std::string& id) const { return folder_ + "/" + id + ".vdl"; }
    void WriteLog(const std::string& id, const std::string& bytes) const {
        vrex_test::WriteFileBytes(Log(id), bytes);
    }

    ToolRun Vrexlog(const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
        return RunTool(VREX_LOG_TOOL_PATH, args, scratch_, env);
    }

    // Each line of the output as JSON.
    static std::vector<nlohmann::json> JsonLines(const std::string& out) {
        std::vector<nlohmann::json> values;
        // A line that is not JSON makes parse throw, which fails the test.
        for (const std::string& line : Lines(out)) values.push_back(nlohmann::json::parse(line));
        return values;
    }

    std::string root_;
    std::string folder_;
    // Holds the tool's captured output, away from folder_, so that comparing the folder's entries
    // before and after a run sees only the tool's changes.
    vrex_test::TempDir scratch_;
};

// Three records: live (offset 0), deleted (36), live with data (82); 135 bytes.
inline std::string ThreeRecords() {
    // Each record takes 33 bytes plus its texts and data: 33+2+1 = 36, then 33+3+4+6 = 46 (ending
    // at 82), then 33+4+9+4+3 = 53 (ending at 135). Tests rely on these offsets, so changing a
    // text here moves them.
    Rec first;
    first.type = 1;
    first.user = "ab";
    first.shortText = "x";
    Rec gone;
    gone.user = "bob";
    gone.shortText = "gone";
    // The compact test looks for this word to prove that deleted content has left the file.
    gone.fullText = "secret";
    gone.state = 0x00;
    Rec third;
    third.type = 7;
    third.date = 36925.75;
    third.user = "caf\xE9";
    third.shortText = "two\nlines";
    third.fullText = "full";
    third.data = std::string("\x01\x02\x03", 3);
    return first.Bytes() + gone.Bytes() + third.Bytes();
}

}  // namespace tools_test
