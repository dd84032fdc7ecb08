// vrexreg run as a real program against a private hive: check names each problem's line and
// reason, query, set and delete go through the registry's entry points, and a hive that does not
// parse is never rewritten.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testlib/hive_fixture.h"
#include "tool_run.h"

namespace {

using tools_test::Contains;
using tools_test::ToolRun;

// Runs vrexreg against the fixture's private hive and checks its exit statuses, its messages and
// the hive text it leaves. Some tests write the hive as raw text to plant errors in it, others let
// the tool build it with set and then read it back through query, the registry functions and the
// text itself. The statuses tell outcomes apart: 1 for bad usage or problems found by check, 2 for
// a key or value that is not there, 3 for a value that is not text, 4 for a hive that does not
// parse.
class VrexregTest : public vrex_test::HiveTest {
  protected:
    ToolRun Vrexreg(const std::vector<std::string>& args) {
        return tools_test::RunTool(VREX_REG_PATH, args, scratch_);
    }
    // Working folder handed to RunTool; the .reg files that the tests write themselves go to dir_
    // instead.
    vrex_test::TempDir scratch_;
};

// The tool accepts the short root name, while hive text in these tests spells out
// HKEY_LOCAL_MACHINE.
const char kFolders[] = "HKLM\\SOFTWARE\\Norvale SW\\VREX6\\Folders";

TEST_F(VrexregTest, CheckNamesEachProblemWithItsLineAndReason) {
    WriteHive(
        "REGEDIT4\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
        "\"Root\"=\"C:\\data\\\"\n"
        "REGEDIT4\n"
        "[HKEY_NOWHERE\\B]\n"
        "\"v\"=\"x\"\n");
    ToolRun run = Vrexreg({"check"});
    EXPECT_EQ(run.status, 1);
    const auto lines = tools_test::Lines(run.out);
    // Three problems for six lines: the check goes on after each one, and the value under the
    // unknown root adds none of its own.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0].rfind(hive_ + ":3: an unterminated string", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(hive_ + ":4: a second header line", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(hive_ + ":5: a key outside the known roots", 0), 0u) << lines[2];

    // Another file by name; the hive in use is not read.
    const std::string other = dir_.File("other.reg");
    vrex_test::WriteFileBytes(other, "REGEDIT4\n[HKEY_USERS\\x]\n@=\"y\"\n");
    run = Vrexreg({"check", other});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, other + ": ok\n");
    // A missing file is no problem for check either: status 0, with a note on how it is read.
    run = Vrexreg({"check", dir_.File("missing.reg")});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Contains(run.out, "reads it as an empty hive")) << run.out;
}

// The old way of naming the root, a file for import appended whole to a hive that registration
// wrote: every program's message now says where the hive went wrong.
TEST_F(VrexregTest, AnAppendedImportFileIsFoundAndEveryReadNamesItsLine) {
    // The empty name stands for the key's default value.
    ASSERT_EQ(Vrexreg({"set", "HKCR\\CLSID\\{X}\\InprocServer32", "", "/lib/x.so"}).status, 0);
    const std::string written = HiveText();
    const std::size_t headerLine =
        static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')) + 1;
    WriteHive(written +
              "REGEDIT4\n\n; where the dictionary suite keeps data that all users share\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
              "\"CommonAppDataRoot\"=\"/var/lib/vrex\"\n");
    const std::string before = HiveText();
    // The other commands word the place as "line N", while check prints it as "file:N:".
    const std::string where = hive_ + " line " + std::to_string(headerLine) + ": a second header";

    ToolRun run = Vrexreg({"check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, hive_ + ":" + std::to_string(headerLine) + ": a second header"))
        << run.out;
    run = Vrexreg({"get", kFolders, "CommonAppDataRoot"});
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(Contains(run.err, "(system error 1009)")) << run.err;
    EXPECT_TRUE(Contains(run.err, where)) << run.err;
    // The changes cover setting and deleting a value, deleting a key and setting a number. The
    // first list names its type so that the loop can deduce the element type; the plain braces
    // after it could not provide it.
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"set", kFolders, "CommonAppDataRoot", "/x"},
          {"delete", kFolders, "CommonAppDataRoot"},
          {"delete", kFolders},
          {"set", kFolders, "N", "1", "--dword"}}) {
        run = Vrexreg(change);
        EXPECT_EQ(run.status, 4) << change[0];
        EXPECT_TRUE(Contains(run.err, where)) << run.err;
    }
    // None of the refused changes may have touched a byte of the hive.
    EXPECT_EQ(HiveText(), before);
}

TEST_F(VrexregTest, QuerySetAndDeleteGoThroughTheRegistry) {
    ASSERT_EQ(Vrexreg({"set", kFolders, "CommonAppDataRoot", "/var/lib/caf\xC3\xA9"}).status, 0);
    // 0x2a is 42: the hive stores it as dword:0000002a and query prints it in decimal.
    ASSERT_EQ(Vrexreg({"set", kFolders, "Count", "0x2a", "--dword"}).status, 0);
    ASSERT_EQ(Vrexreg({"set", kFolders + std::string("\\Sub"), "", "d"}).status, 0);
    EXPECT_EQ(vrex_test::ReadText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW\\VREX6\\Folders",
                                  "CommonAppDataRoot"),
              std::optional<std::string>("/var/lib/caf\xE9"));  // this test runs in 1252
    EXPECT_TRUE(Contains(HiveText(), "\"Count\"=dword:0000002a\n")) << HiveText();

    ToolRun run = Vrexreg({"query", kFolders, "Count"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "42\n");
    run = Vrexreg({"query", kFolders, "CommonAppDataRoot"});
    EXPECT_EQ(run.out, "/var/lib/caf\xC3\xA9\n");
    // Without a value name, query lists the values and then the subkeys in brackets, without going
    // into them.
    run = Vrexreg({"query", kFolders});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "\"CommonAppDataRoot\" = REG_SZ /var/lib/caf\xC3\xA9\n"
              "\"Count\" = REG_DWORD 42\n"
              "[Sub]\n");
    EXPECT_EQ(Vrexreg({"query", kFolders, "Nothing"}).status, 2);
    EXPECT_EQ(Vrexreg({"query", "HKLM\\SOFTWARE\\Nothing"}).status, 2);
    // get reads texts only, as installers rely on.
    EXPECT_EQ(Vrexreg({"get", kFolders, "Count"}).status, 3);

    EXPECT_EQ(Vrexreg({"delete", kFolders, "Count"}).status, 0);
    EXPECT_EQ(Vrexreg({"query", kFolders, "Count"}).status, 2);
    // Deleting the value a second time reports it as missing instead of succeeding quietly.
    EXPECT_EQ(Vrexreg({"delete", kFolders, "Count"}).status, 2);
    // Deleting the key takes its whole subtree along, Folders and Sub included, so the name must
    // be gone from the hive text.
    EXPECT_EQ(Vrexreg({"delete", "HKLM\\SOFTWARE\\Norvale SW"}).status, 0);
    EXPECT_EQ(Vrexreg({"query", kFolders}).status, 2);
    EXPECT_FALSE(Contains(HiveText(), "Norvale")) << HiveText();

    // Bad usage.
    EXPECT_EQ(Vrexreg({"delete", "HKLM"}).status, 1);
    EXPECT_EQ(Vrexreg({"set", kFolders, "N", "x12", "--dword"}).status, 1);
    // 4294967296 is 2 to the power of 32, one more than a dword can hold.
    EXPECT_EQ(Vrexreg({"set", kFolders, "N", "4294967296", "--dword"}).status, 1);
    // The --dword option belongs to set, so query refuses it.
    EXPECT_EQ(Vrexreg({"query", kFolders, "N", "--dword"}).status, 1);
    EXPECT_EQ(Vrexreg({"query"}).status, 1);
    EXPECT_EQ(Vrexreg({"check", "a", "b"}).status, 1);
}

}  // namespace
