// vrexlog's reading commands run as a real program against real logs: where, list, dump and
// verify, their JSON field by field, their exit statuses, each kind of damage the format knows,
// and a second process holding the log while they read it.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "log_tool_fixture.h"
#include "storage/log_store.h"
#include "storage/store_values.h"

namespace {

using nlohmann::json;
using storage_test::Rec;
using tools_test::Contains;
using tools_test::LogToolTest;
using tools_test::ThreeRecords;
using tools_test::ToolRun;

// Runs vrexlog as a real program against logs whose bytes the tests choose, and checks its text,
// JSON and exit status. A test writes a log under an id, calls Vrexlog with a command, then
// compares the output with known offsets and counts. Many of these come from ThreeRecords: three
// records at offsets 0, 36 and 82, the middle one deleted, ending at 135. The damage tests put
// extra bytes behind them, and log_holder keeps a log open in a second process while the commands
// read it.
constexpr char kId[] = "{0A1B2C3D-0000-0000-0000-000000000001}";

TEST_F(LogToolTest, WhereNamesTheRegistryTheRootTheFolderAndTheFileAnIdMapsTo) {
    // Ids match their file without regard to case, as the component matches them.
    WriteLog("{0a1b2c3d-0000-0000-0000-000000000001}", "");
    // The file on disk has lower-case hex digits and the id asked for has upper-case ones. The
    // path printed must be that of the file found, not one built from the id as typed.
    ToolRun run = Vrexlog({"where", kId});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "registry:   " + hive_ + "\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "root value: \"" + root_ + "\"\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "log folder: " + folder_ + "\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "verdict:    ok\n")) << run.out;
    EXPECT_TRUE(Contains(
        run.out, "log:        " + Log("{0a1b2c3d-0000-0000-0000-000000000001}") + " (exists)\n"))
        << run.out;

    // An id without a file is no error: the status stays 0, the path it maps to is still given,
    // and exists is false.
    run = Vrexlog({"where", "--json", "{FFFF}"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json j = json::parse(run.out);
    EXPECT_EQ(j["registry"], hive_);
    EXPECT_EQ(j["root"], root_);
    EXPECT_EQ(j["folder"], folder_);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["verdict"], "ok");
    EXPECT_EQ(j["log"], Log("{FFFF}"));
    EXPECT_EQ(j["exists"], false);
}

TEST_F(LogToolTest, WhereSaysExactlyWhyLogsWouldLandInTheWorkingFolder) {
    struct Case {
        std::string root;  // "-": no value at all
        const char* verdict;
    };
    // A plain file where a folder is expected gets the same verdict as a path with nothing at it.
    const std::string file = dir_.File("plain-file");
    vrex_test::WriteFileBytes(file, "");
    const Case cases[] = {
        {"-", "root value missing"},
        {"", "root value empty"},
        {dir_.File("nowhere"), "root folder missing"},
        {file, "root folder missing"},
        // The code page 1252 has no Ā: the component reads the root as '?', which is no root.
        {dir_.File("\xC4\x80"), "root value not representable in the ANSI code page 1252"},
        // sysfs refuses new files to everyone, root included.
        {"/sys", "root folder not writable"},
    };
    // The cases share one hive, so each branch sets up the state it needs: the first case deletes
    // the whole key, and the later ones write the value again.
    for (const Case& c : cases) {
        if (c.root == "-") {
            ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW"));
        } else if (c.root.find('\xC4') != std::string::npos) {
            // Written as the hive holds it, UTF-8, and made: only its name is wrong.
            ASSERT_EQ(0, ::mkdir(c.root.c_str(), 0755));
            WriteHive(
                "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
                "\"CommonAppDataRoot\"=\"" +
                c.root + "\"\n");
        } else {
            SetRoot(c.root);
        }
        // The code page is fixed for the run because the verdict on the Ā case names 1252.
        ToolRun run = Vrexlog({"where", "--json"}, {"VREX_ACP=1252"});
        // A bad verdict gives status 1, yet the JSON is still printed, with a null folder.
        EXPECT_EQ(run.status, 1) << c.root << run.err;
        const json j = json::parse(run.out);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["folder"], nullptr);
        const std::string verdict = j["verdict"];
        // With a start of 0, rfind can match only at the beginning, so the verdict has to open
        // with these words.
        EXPECT_EQ(verdict.rfind(c.verdict, 0), 0u) << c.root << ": " << verdict;
        EXPECT_TRUE(Contains(verdict, "logs land in the working folder")) << verdict;
    }
}

TEST_F(LogToolTest, DumpShowsTheLiveRecordsInColumnsAndEveryFieldInJson) {
    WriteLog(kId, ThreeRecords());
    ToolRun run = Vrexlog({"dump", kId}, {"VREX_ACP=1252"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Positions number the live records alone: the record at offset 82 is third in the file but
    // has position 1. The line break in its short text is printed as a backslash and an n, which
    // keeps the record on one line.
    EXPECT_EQ(run.out,
              "     0  2001-02-03T12:00:00  ab  type 1  x  |   [0 bytes]\n"
              "     1  2001-02-03T18:00:00  caf\xC3\xA9  type 7  two\\nlines  | full  [3 bytes]\n");

    // A full path stands in for the id here, and --all brings in the deleted record.
    run = Vrexlog({"dump", "--json", "--all", Log(kId)}, {"VREX_ACP=1252"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto records = JsonLines(run.out);
    ASSERT_EQ(records.size(), 3u);
    const json& a = records[0];
    EXPECT_EQ(a["position"], 0);
    EXPECT_EQ(a["offset"], 0);
    EXPECT_EQ(a["user"], "ab");
    EXPECT_EQ(a["dict"], kId);
    EXPECT_EQ(a["date"], "2001-02-03T12:00:00");
    EXPECT_EQ(a["type"], 1);
    EXPECT_EQ(a["short"], "x");
    EXPECT_EQ(a["full"], "");
    // Absent data is null, while an empty text stays an empty string.
    EXPECT_EQ(a["data"], nullptr);
    EXPECT_EQ(a["deleted"], false);
    const json& gone = records[1];
    EXPECT_EQ(gone["position"], nullptr);
    EXPECT_EQ(gone["offset"], 36);
    EXPECT_EQ(gone["full"], "secret");
    EXPECT_EQ(gone["deleted"], true);
    const json& c = records[2];
    EXPECT_EQ(c["position"], 1);
    // The offsets follow from the lengths. The first record is 33 bytes, the smallest size, plus 2
    // of user and 1 of short text, so 36. This one is 33 + 4 + 9 + 4 + 3 = 53 and takes the file
    // from 82 to 135.
    EXPECT_EQ(c["offset"], 82);
    EXPECT_EQ(c["user"], "caf\xC3\xA9");
    EXPECT_EQ(c["date"], "2001-02-03T18:00:00");
    EXPECT_EQ(c["type"], 7);
    EXPECT_EQ(c["short"], "two\nlines");
    EXPECT_EQ(c["data"], "AQID");

    // Without --all: the live records, and no deleted flag.
    run = Vrexlog({"dump", "--json", kId});
    const auto live = JsonLines(run.out);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_FALSE(live[0].contains("deleted"));
    EXPECT_EQ(live[1]["offset"], 82);
}

TEST_F(LogToolTest, TextsAreDecodedFromTheAnsiCodePageOrTheOneNamed) {
    WriteLog(kId, ThreeRecords());
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> extra;
        const char* user;
    };
    // The last byte of the user is E9, which is é in 1252 and й in 1251, so one log gives two
    // texts. The last two cases set the option against the environment, and the option wins.
    const Case cases[] = {
        {{"VREX_ACP=1252"}, {}, "caf\xC3\xA9"},  // é
        {{"VREX_ACP=1251"}, {}, "caf\xD0\xB9"},  // й
        {{"VREX_ACP=1252"}, {"--codepage", "1251"}, "caf\xD0\xB9"},
        {{"VREX_ACP=1251"}, {"--codepage", "1252"}, "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"dump", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(Log(kId));
        ToolRun run = Vrexlog(args, c.env);
        ASSERT_EQ(run.status, 0) << run.err;
        // Without --all, index 1 is the live record at offset 82.
        EXPECT_EQ(JsonLines(run.out).at(1)["user"], c.user);
    }
    // An unknown code page counts as bad usage, with the same 64 as an unknown command.
    EXPECT_EQ(Vrexlog({"dump", "--codepage", "4242", kId}).status, 64);
}

// Body of the second process. It opens the log named by its first argument, says "held", then
// appends one sample record for each line it reads until "release" comes. The other lines must
// start with a number, or std::stoi throws. The store lives until the return, so the log stays
// open through the whole exchange.
VREX_TEST_CHILD(log_holder) {
    vrexlog::CLogStore store;
    if (store.Open(args.at(0).c_str()) != S_OK) {
        vrex_test::ChildSay("failed");
        return 1;
    }
    vrex_test::ChildSay("held");
    for (std::string line; (line = vrex_test::ChildReadLine()) != "release";) {
        const HRESULT hr = storage_test::Add(store, storage_test::Sample(std::stoi(line)));
        vrex_test::ChildSay(hr == S_OK ? "added" : "add failed");
    }
    return 0;
}

TEST_F(LogToolTest, ReadingCommandsWorkBesideAProcessThatHoldsTheLogAndNeverHinderIt) {
    WriteLog(kId, ThreeRecords());
    vrex_test::ChildProcess holder("log_holder", {Log(kId)});
    // Waiting for this answer makes sure the other process has the log open before the first
    // reader starts.
    ASSERT_EQ(holder.ReadLine(), "held");
    ToolRun run = Vrexlog({"dump", "--json", kId});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(JsonLines(run.out).size(), 2u);
    run = Vrexlog({"verify", kId});
    EXPECT_EQ(run.status, 0) << run.err;
    run = Vrexlog({"list", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(JsonLines(run.out).at(0)["held"], true);
    // The holder still appends while the readers come and go.
    holder.WriteLine("3");
    // Without waiting for the answer, the next dump could run ahead of the append. The live
    // records then go from 2 to 3.
    EXPECT_EQ(holder.ReadLine(), "added");
    run = Vrexlog({"dump", "--json", kId});
    EXPECT_EQ(JsonLines(run.out).size(), 3u);
    holder.WriteLine("release");
    // The holder must have ended before the next list, or the log could still be reported as held.
    EXPECT_EQ(holder.Wait(), 0);
    run = Vrexlog({"list", "--json"});
    EXPECT_EQ(JsonLines(run.out).at(0)["held"], false);
}

TEST_F(LogToolTest, ListShowsEveryLogItsCountsItsDamageAndTheCopiesBesideIt) {
    WriteLog("{A}", ThreeRecords());
    Rec zero;
    // A Length of 0 marks an append that did not finish. Placed behind sound records, it puts the
    // damage at offset 135, where they end.
    zero.length = 0;
    WriteLog("{B}", ThreeRecords() + zero.Bytes());
    vrex_test::WriteFileBytes(Log("{B}") + ".damaged-20260101-120000", "x");
    vrex_test::WriteFileBytes(folder_ + "/notes.txt", "not a log");
    ToolRun run = Vrexlog({"list", "--json"});
    // Damage does not change the status of list: it is 0 here although {B} is damaged.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto logs = JsonLines(run.out);
    // Two entries only: the text file is skipped, and the damaged copy appears under {B} instead
    // of as a log of its own.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["id"], "{A}");
    EXPECT_EQ(logs[0]["path"], Log("{A}"));
    EXPECT_EQ(logs[0]["live"], 2);
    EXPECT_EQ(logs[0]["deleted"], 1);
    // 36 + 46 + 53 bytes, as the deleted record still takes up its place in the file.
    EXPECT_EQ(logs[0]["bytes"], 135);
    EXPECT_EQ(logs[0]["sound"], true);
    EXPECT_EQ(logs[0]["damage"], nullptr);
    EXPECT_EQ(logs[0]["held"], false);
    EXPECT_EQ(logs[0]["copies"], json::array());
    EXPECT_EQ(logs[1]["id"], "{B}");
    EXPECT_EQ(logs[1]["sound"], false);
    EXPECT_EQ(logs[1]["damage"]["offset"], 135);
    EXPECT_TRUE(Contains(logs[1]["damage"]["reason"], "never finished"));
    EXPECT_EQ(logs[1]["copies"], json::array({"{B}.vdl.damaged-20260101-120000"}));

    run = Vrexlog({"list"});
    EXPECT_TRUE(Contains(run.out, "damaged at offset 135")) << run.out;
    EXPECT_TRUE(Contains(run.out, "    copy: {B}.vdl.damaged-20260101-120000\n")) << run.out;
    // No colour into a pipe or a file.
    EXPECT_FALSE(Contains(run.out, "\x1b[")) << run.out;
}

// Each way the format can be damaged, as a few bytes behind two sound records.
struct DamageCase {
    const char* what;
    std::string tail;
    // A fragment to look for within the reported reason, not the whole text.
    const char* reason;
    // Deleted records count too, so this is 3 behind ThreeRecords although only 2 are live.
    std::size_t soundBefore;
};

// Builds the tails that the test appends to ThreeRecords, mostly by overriding one size or count
// in an otherwise ordinary record. Each tail starts at offset 135, which is why the test expects
// that offset for all of them.
std::vector<DamageCase> DamageCases() {
    Rec zero;
    zero.length = 0;
    Rec small;
    // One less than the smallest record, which has 33 bytes.
    small.length = 32;
    Rec longer;
    longer.shortText = "abc";
    longer.length = 1000;
    Rec userPast;
    userPast.user = "ab";
    // The Length still fits the file here; the count inside the record is what reaches beyond it,
    // so another check has to find it.
    userPast.userCount = 500;
    Rec dataPast;
    dataPast.data = "xy";
    dataPast.dataSize = 100;
    // The three-byte tail states its size because a plain literal would end at its first zero
    // byte. Le32(40) is a complete Length with nothing behind it, so the file stops where the
    // State byte would follow.
    return {
        {"an append cut short at its Length", zero.Bytes(), "never finished", 3},
        {"a Length below 33", small.Bytes(), "below the smallest record", 3},
        {"three bytes of a Length", std::string("\x24\x00\x00", 3), "ends inside a record's Length",
         3},
        {"a Length without its State byte", storage_test::Le32(40), "before the record's State", 3},
        {"a last record longer than the file", longer.Bytes(), "claims more bytes than the file",
         3},
        {"a user count past the record", userPast.Bytes(), "runs past its Length", 3},
        {"a DataSize past the record", dataPast.Bytes(), "runs past its Length", 3},
    };
}

TEST_F(LogToolTest, VerifyFindsEachKindOfDamageWithItsOffsetReasonAndTheSoundRecordsBefore) {
    for (const DamageCase& c : DamageCases()) {
        WriteLog(kId, ThreeRecords() + c.tail);
        ToolRun run = Vrexlog({"verify", "--json", kId});
        EXPECT_EQ(run.status, 1) << c.what << run.err;
        const json j = json::parse(run.out);
        EXPECT_EQ(j["sound"], false) << c.what;
        EXPECT_EQ(j["damage"]["offset"], 135) << c.what;
        EXPECT_TRUE(Contains(j["damage"]["reason"], c.reason)) << c.what << ": " << j;
        EXPECT_EQ(j["records"], c.soundBefore) << c.what;

        run = Vrexlog({"verify", kId});
        EXPECT_TRUE(Contains(run.out, "damaged at offset 135")) << run.out;
        // dump shows what comes before and says where it stops.
        run = Vrexlog({"dump", kId});
        EXPECT_EQ(run.status, 1) << c.what;
        // Two lines for three sound records, as dump leaves out the deleted one. The place where
        // it stops goes to standard error, apart from the records.
        EXPECT_EQ(tools_test::Lines(run.out).size(), 2u) << c.what << run.out;
        EXPECT_TRUE(Contains(run.err, "damaged at offset 135")) << run.err;
    }
}

TEST_F(LogToolTest, VerifyExitsZeroForSoundLogsAndTwoForOneItCannotRead) {
    WriteLog("{A}", ThreeRecords());
    // An empty file is a sound log with no records.
    WriteLog("{B}", "");
    ToolRun run = Vrexlog({"verify", "--all"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, Log("{A}") + ": sound, 3 records\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, Log("{B}") + ": sound, 0 records\n")) << run.out;

    // The missing log alone sets the status to 2, although {A} is sound.
    run = Vrexlog({"verify", "{A}", "{Missing}"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Contains(run.err, "The system cannot find the file specified.")) << run.err;
    // Damage in one log and a log that cannot be read: the worse wins.
    WriteLog("{C}", ThreeRecords() + "\x01");
    // The single byte behind the records ends the file inside a Length, which is damage and gives
    // 1.
    EXPECT_EQ(Vrexlog({"verify", "{C}"}).status, 1);
    EXPECT_EQ(Vrexlog({"verify", "{C}", "{Missing}"}).status, 2);

    // verify takes either ids or --all, so giving neither or both is bad usage.
    EXPECT_EQ(Vrexlog({"verify"}).status, 64);
    EXPECT_EQ(Vrexlog({"verify", "--all", "{A}"}).status, 64);
    EXPECT_EQ(Vrexlog({"frobnicate"}).status, 64);
    EXPECT_EQ(Vrexlog({}).status, 64);
}

TEST_F(LogToolTest, HelpAndVersionFollowTheHouseConventions) {
    ToolRun run = Vrexlog({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: vrexlog where", 0), 0u) << run.out;
    EXPECT_TRUE(Contains(run.out, "Exit status:")) << run.out;
    run = Vrexlog({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("vrexlog (VrexLog) ", 0), 0u) << run.out;
}

}  // namespace
