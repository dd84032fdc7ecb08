// The hive file: its REGEDIT4 text, hand-written files, damaged, read-only and oversized hives,
// and hives that are no regular file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <functional>
#include <string>
#include <vector>

#include "testlib/hive_fixture.h"

namespace {

using vrex_test::HiveTest;
using vrex_test::Key;
using vrex_test::ReadMachineValue;
using vrex_test::ReadValue;

using RegistryHiveTest = HiveTest;

// Checks the hive file against the registry calls in both directions: values set through the calls
// must appear as the expected text, and text written by hand must read back as the expected
// values. Further tests run a common list of writes against read-only, writable and damaged hives
// and compare status, text and permissions. Hives that are no regular file are tried in a child
// process, so that a call that blocks cannot hang the test. The last tests work at the size limit
// and with a key of 60000 values, building the expected file beside the input.
struct TypedValue {
    const char* name;
    DWORD type;
    // The raw data as passed to the registry, with the terminating NUL where the value has one.
    std::string bytes;
    const char* line;  // how the hive file writes it
};

TEST_F(RegistryHiveTest, EveryValueTypeSurvivesTheFileAndIsWrittenReadably) {
    // The readable forms are used where they lose nothing. A REG_SZ is quoted if it ends in NUL
    // and has no line break, otherwise it becomes hex(1). A REG_DWORD needs exactly four bytes: 2a
    // 00 00 80, lowest byte first, is written as dword:8000002a, while two bytes become hex(4).
    // The lengths are given to std::string because the data contains NULs.
    const TypedValue values[] = {
        {"Text", REG_SZ, std::string("hello world\0", 12), "\"Text\"=\"hello world\""},
        {"Empty", REG_SZ, std::string("\0", 1), "\"Empty\"=\"\""},
        {"Escapes", REG_SZ, std::string("C:\\Data\\ \"q\"\0", 13),
         R"("Escapes"="C:\\Data\\ \"q\"")"},
        {"Unterminated", REG_SZ, "abc", "\"Unterminated\"=hex(1):61,62,63"},
        {"TwoLines", REG_SZ, std::string("a\nb\0", 4), "\"TwoLines\"=hex(1):61,0a,62,00"},
        {"Count", REG_DWORD, std::string("\x2a\x00\x00\x80", 4), "\"Count\"=dword:8000002a"},
        {"ShortDword", REG_DWORD, std::string("\x01\x02", 2), "\"ShortDword\"=hex(4):01,02"},
        {"Blob", REG_BINARY, std::string("\x00\xff\x10", 3), "\"Blob\"=hex:00,ff,10"},
        {"NoBytes", REG_BINARY, "", "\"NoBytes\"=hex:"},
        {"Expand", REG_EXPAND_SZ, std::string("%HOME%\0", 7),
         "\"Expand\"=hex(2):25,48,4f,4d,45,25,00"},
        {"Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6), "\"Multi\"=hex(7):61,00,62,63,00,00"},
        {"Quad", REG_QWORD, std::string("\x01\0\0\0\0\0\0\x02", 8),
         "\"Quad\"=hex(b):01,00,00,00,00,00,00,02"},
        {"Nothing", REG_NONE, "", "\"Nothing\"=hex(0):"},
        {"", REG_SZ, std::string("default\0", 8), "@=\"default\""},
        {"Odd \\ \"name\"", REG_DWORD, std::string("\1\0\0\0", 4),
         R"("Odd \\ \"name\""=dword:00000001)"},
    };
    {
        Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", &key));
        for (const TypedValue& v : values) {
            ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetBytes(key.Get(), v.name, v.type, v.bytes));
        }
    }
    std::string text = HiveText();
    EXPECT_EQ(0u, text.rfind("REGEDIT4\n", 0)) << text;
    EXPECT_NE(std::string::npos, text.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\n")) << text;
    for (const TypedValue& v : values) {
        // With a newline on both sides the text must be a whole line, not part of a longer one.
        EXPECT_NE(std::string::npos, text.find(std::string("\n") + v.line + "\n")) << v.line << "\n"
                                                                                   << text;
        // The key was created as SOFTWARE\Test; the lower-case path shows that key names are found
        // whatever their case.
        auto read = ReadMachineValue("software\\test", v.name);
        EXPECT_EQ(ERROR_SUCCESS, read.status) << v.name;
        EXPECT_EQ(v.type, read.type) << v.name;
        EXPECT_EQ(v.bytes, read.bytes) << v.name;
    }
}

TEST_F(RegistryHiveTest, LongBinaryDataIsWrappedAndReadBack) {
    std::string bytes;
    // 300 bytes cover each byte value, as the cast wraps at 256, and need more than one line.
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i));
    {
        Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_CURRENT_USER, "Wide", &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetBytes(key.Get(), "Big", REG_BINARY, bytes));
    }
    std::string text = HiveText();
    // A wrapped line ends in a comma and a backslash, and the next one is indented by two spaces.
    EXPECT_NE(std::string::npos, text.find(",\\\n  ")) << text;
    // Goes from newline to newline; `end - start` is the length of a line without its newline.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    }
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Wide", 0, KEY_READ, key.Put()));
    auto read = ReadValue(key.Get(), "Big");
    EXPECT_EQ(bytes, read.bytes);
}

TEST_F(RegistryHiveTest, HandWrittenFileWithCommentsBlankLinesAndContinuations) {
    WriteHive(
        "\xEF\xBB\xBFREGEDIT4\r\n"
        "\r\n"
        "; the suite's folders\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\r\n"
        "\"CommonAppDataRoot\"=\"/var/lib/vrex\"\r\n"
        "  ; an indented comment\n"
        "\n"
        "\"Windows\"=\"C:\\\\Data\\\\\"\n"
        "\"Lenient\"=\"C:\\Data\"\n"
        "\"Spaced\" = dword:0000002A\n"
        "\"Blob\"=hex:01,02,\\\n"
        "    03,04,\\\n"
        "  05\n"
        "@=\"top\"\n"
        "[HKEY_CLASSES_ROOT\\VrexLog.Thing]\n"
        "@=\"A thing\"\n"
        "[hkey_local_machine\\software\\norvale sw]\n"
        "\"Merged\"=hex(7):61,00,00\n"
        "; the end\n");
    const char* folders = "SOFTWARE\\Norvale SW\\VREX6\\Folders";
    auto root = ReadMachineValue(folders, "CommonAppDataRoot");
    EXPECT_EQ(ERROR_SUCCESS, root.status);
    EXPECT_EQ(std::string("/var/lib/vrex\0", 14), root.bytes);
    // The file has the backslashes doubled here, and they are read as single ones.
    EXPECT_EQ(std::string("C:\\Data\\\0", 9), ReadMachineValue(folders, "Windows").bytes);
    // A lone backslash before a character that needs no escape is kept: C:\Data and its NUL make 8
    // bytes.
    EXPECT_EQ(std::string("C:\\Data\0", 8), ReadMachineValue(folders, "Lenient").bytes);
    // Blanks around the equals sign and upper-case hex digits are accepted.
    auto spaced = ReadMachineValue(folders, "Spaced");
    EXPECT_EQ(REG_DWORD, spaced.type);
    EXPECT_EQ(std::string("\x2a\0\0\0", 4), spaced.bytes);
    // The data runs over three lines and comes back as one value.
    EXPECT_EQ(std::string("\1\2\3\4\5", 5), ReadMachineValue(folders, "Blob").bytes);
    EXPECT_EQ(std::string("top\0", 4), ReadMachineValue(folders, "").bytes);
    // HKEY_CLASSES_ROOT is a view of SOFTWARE\Classes under the machine root, so a section of the
    // one is found through the other.
    EXPECT_EQ(std::string("A thing\0", 8),
              ReadMachineValue("SOFTWARE\\Classes\\VrexLog.Thing", nullptr).bytes);
    // The last section spells its key in lower case. It still lands in the key that the first
    // section had created on the way to its subkey.
    EXPECT_EQ(std::string("a\0\0", 3), ReadMachineValue("SOFTWARE\\Norvale SW", "Merged").bytes);

    // A write rewrites the file; the comments stay with what they describe.
    {
        Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_LOCAL_MACHINE, folders, &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), "Added", "x"));
    }
    std::string text = HiveText();
    // The file had CRLF after this comment; the search for a bare newline shows that the rewrite
    // uses one kind of line end.
    EXPECT_NE(std::string::npos,
              text.find("; the suite's folders\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale "
                        "SW\\VREX6\\Folders]\n"))
        << text;
    // The blank line that stood between this comment and its value is gone after the rewrite.
    EXPECT_NE(std::string::npos, text.find("; an indented comment\n\"Windows\"")) << text;
    // A comment after the last entry has nothing below it to belong to, and must be kept all the
    // same.
    EXPECT_NE(std::string::npos, text.find("; the end\n")) << text;
    EXPECT_EQ(std::string("/var/lib/vrex\0", 14),
              ReadMachineValue(folders, "CommonAppDataRoot").bytes);
    EXPECT_EQ(std::string("\1\2\3\4\5", 5), ReadMachineValue(folders, "Blob").bytes);
}

TEST_F(RegistryHiveTest, RemovalLinesOfImportFilesAreHonoured) {
    // The lines take effect in order. Gone is created with a value and then removed, and the
    // second section for A reopens the key and takes Drop out again.
    WriteHive(
        "REGEDIT4\n"
        "[HKEY_CURRENT_USER\\A]\n\"Keep\"=\"1\"\n\"Drop\"=\"2\"\n"
        "[HKEY_CURRENT_USER\\A\\Gone]\n\"x\"=\"y\"\n"
        "[-HKEY_CURRENT_USER\\A\\Gone]\n"
        "[HKEY_CURRENT_USER\\A]\n\"Drop\"=-\n");
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, key.Put()));
    EXPECT_EQ(ERROR_SUCCESS, ReadValue(key.Get(), "Keep").status);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(key.Get(), "Drop").status);
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_CURRENT_USER, "A\\Gone", 0, KEY_READ, gone.Put()));
}

TEST_F(RegistryHiveTest, EmptyAndMissingHivesReadAsEmptyAndTheFirstWriteCreatesTheFile) {
    Key key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, key.Put()));
    // A failed open leaves no handle behind.
    EXPECT_EQ(nullptr, key.Get());
    // Reading must not create the file.
    EXPECT_FALSE(vrex_test::PathExists(hive_));

    // A file of zero bytes has no header and still counts as an empty hive, not as a damaged one.
    WriteHive("");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, key.Put()));
    ::unlink(hive_.c_str());

    // The hive's folder is made too (one level).
    std::string nested = dir_.File("etc-vrex") + "/registry.reg";
    ::setenv("VREX_REGISTRY", nested.c_str(), 1);
    ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", &key));
    EXPECT_TRUE(vrex_test::PathExists(nested));
    EXPECT_NE(std::string::npos,
              vrex_test::ReadFileBytes(nested).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]"));
}

// Every way of changing the hive, each run against the same fixture.
struct Write {
    const char* what;
    std::function<LSTATUS()> run;
};

std::vector<Write> EveryWrite() {
    // Turns an action on an open key into a complete write: open, act, close, and return the
    // status of the action. A failed open is returned in its place. `body` is copied into the
    // inner lambda, which outlives this call.
    auto withKey = [](auto body) {
        return [body]() -> LSTATUS {
            HKEY key = nullptr;
            LSTATUS opened =
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damage", 0, KEY_ALL_ACCESS, &key);
            if (opened != ERROR_SUCCESS) return opened;
            LSTATUS status = body(key);
            RegCloseKey(key);
            return status;
        };
    };
    // Each entry finds something to do in kFixture: the value "v" to replace or delete, the subkey
    // Leaf to delete, and a key New that is not there yet.
    return {
        {"RegCreateKeyExA",
         [] {
             vrex_test::Key key;
             return vrex_test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damage\\New", &key);
         }},
        {"RegSetValueExA", withKey([](HKEY k) { return vrex_test::SetString(k, "v", "new"); })},
        {"RegSetValueA",
         [] { return RegSetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damage", REG_SZ, "x", 0); }},
        {"RegDeleteValueA", withKey([](HKEY k) { return RegDeleteValueA(k, "v"); })},
        {"RegDeleteKeyA",
         [] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damage\\Leaf"); }},
        {"RegDeleteTreeA", [] { return RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damage"); }},
        {"RegDeleteTreeA (contents)", withKey([](HKEY k) { return RegDeleteTreeA(k, nullptr); })},
    };
}

// The test for writable hives expects each write to change this text, so it must keep both the
// value and the leaf key.
const char kFixture[] =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Damage]\n\"v\"=\"old\"\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Damage\\Leaf]\n";

TEST_F(RegistryHiveTest, ReadOnlyHiveRefusesEveryWriteAndStaysAsItWas) {
    for (const Write& write : EveryWrite()) {
        WriteHive(kFixture);
        ASSERT_EQ(0, ::chmod(hive_.c_str(), 0444));
        EXPECT_EQ(ERROR_ACCESS_DENIED, write.run()) << write.what;
        EXPECT_EQ(kFixture, HiveText()) << write.what;
        struct stat st;
        ASSERT_EQ(0, ::stat(hive_.c_str(), &st));
        // The mask drops the file type and leaves the permission bits.
        EXPECT_EQ(0444u, st.st_mode & 07777) << write.what;
        // Reads still work.
        EXPECT_EQ(std::string("old\0", 4), ReadMachineValue("SOFTWARE\\Damage", "v").bytes);
        // Writable again, so that WriteHive can fill the file in the next round.
        ASSERT_EQ(0, ::chmod(hive_.c_str(), 0644));
    }
    // Opening an existing key through RegCreateKeyExA is no write.
    ASSERT_EQ(0, ::chmod(hive_.c_str(), 0444));
    Key key;
    DWORD disposition = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              vrex_test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damage", &key, &disposition));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
}

TEST_F(RegistryHiveTest, WritableHiveAcceptsEveryWriteAndKeepsItsPermissions) {
    for (const Write& write : EveryWrite()) {
        // Written anew for each entry, since the one before has changed or deleted what the next
        // one needs.
        WriteHive(kFixture);
        // Differs from the 0644 used elsewhere, so a replacement file made with default
        // permissions would be noticed.
        ASSERT_EQ(0, ::chmod(hive_.c_str(), 0640));
        EXPECT_EQ(ERROR_SUCCESS, write.run()) << write.what;
        EXPECT_NE(kFixture, HiveText()) << write.what;
        struct stat st;
        ASSERT_EQ(0, ::stat(hive_.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777) << write.what;
        // The prepared file has taken the hive's place and must not remain beside it.
        EXPECT_FALSE(vrex_test::PathExists(hive_ + ".new")) << write.what;
    }
}

TEST_F(RegistryHiveTest, DamagedHiveIsReportedAndNeverRewritten) {
    // Each text has a fault that makes the whole hive unreadable, even where the lines before it
    // are good.
    const char* damaged[] = {
        "REGEDIT5\n[HKEY_LOCAL_MACHINE\\A]\n",   // wrong header
        "[HKEY_LOCAL_MACHINE\\A]\n",             // no header
        "REGEDIT4\n\"v\"=\"before any key\"\n",  // value outside a section
        "REGEDIT4\n[HKEY_NOWHERE\\A]\n",         // unknown root
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n",    // unclosed section
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"open\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:xyz\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,,02\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,2,\\\n",  // cut after a continuation
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(zz):01\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\" trailing\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nv=\"unquoted name\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=string\n",
        "REGEDIT4\n[-HKEY_LOCAL_MACHINE]\n",
    };
    for (const char* text : damaged) {
        WriteHive(text);
        Key key;
        EXPECT_EQ(ERROR_BADDB, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, key.Put()))
            << text;
        // Opening a root needs no key from the file, and must fail as well when the file cannot be
        // parsed.
        EXPECT_EQ(ERROR_BADDB, RegOpenKeyExA(HKEY_USERS, "", 0, KEY_READ, key.Put())) << text;
        DWORD size = 0;
        EXPECT_EQ(ERROR_BADDB,
                  RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size));
        for (const Write& write : EveryWrite()) {
            // Just failure is asked for here; the exact status is checked by the two writes after
            // the loop.
            EXPECT_NE(ERROR_SUCCESS, write.run()) << write.what << " on " << text;
        }
        EXPECT_EQ(ERROR_BADDB, vrex_test::SetString(HKEY_CURRENT_USER, "v", "x")) << text;
        EXPECT_EQ(ERROR_BADDB, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "A")) << text;
        // Compared after the whole list has run, so one write that replaced the damaged file would
        // show.
        EXPECT_EQ(text, HiveText());
        CLSID clsid;
        // The class lookup reports the same trouble with its own code instead of passing on the
        // registry status.
        EXPECT_EQ(REGDB_E_READREGDB, CLSIDFromProgID(u"Any.Thing", &clsid));
    }
}

// Readers and (with "write") writers on the hive at args[0], each call's status on one line.
VREX_TEST_CHILD(hive_calls) {
    // A call that blocks for ever ends this child, and the parent sees no line, not a hang.
    ::alarm(120);
    ::setenv("VREX_REGISTRY", args.at(0).c_str(), 1);
    // Collected and sent in one piece at the end, so the parent gets either the full line or none.
    std::string line;
    auto say = [&](const char* call, long status) {
        line += std::string(call) + "=" + std::to_string(status) + " ";
    };
    Key key;
    say("RegOpenKeyExA", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, key.Put()));
    say("RegOpenKeyExA(root)", RegOpenKeyExA(HKEY_USERS, "", 0, KEY_READ, key.Put()));
    DWORD size = 0;
    say("RegQueryValueExA",
        RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size));
    CLSID clsid;
    say("CLSIDFromProgID", CLSIDFromProgID(u"Any.Thing", &clsid));
    // Left out for hives such as /dev/null, which must not be written to.
    if (args.at(1) == "write") {
        say("RegSetValueExA", vrex_test::SetString(HKEY_CURRENT_USER, "v", "x"));
        say("RegCreateKeyExA", vrex_test::CreateKey(HKEY_LOCAL_MACHINE, "A", &key));
        say("RegDeleteTreeA", RegDeleteTreeA(HKEY_LOCAL_MACHINE, "A"));
    }
    vrex_test::ChildSay(line);
    return 0;
}

// Has to follow the names and the order of the calls in hive_calls, including the space after each
// entry. The class lookup has the same code for both kinds of refusal.
std::string ExpectedCalls(DWORD status, bool writes) {
    std::string code = std::to_string(status);
    std::string line = "RegOpenKeyExA=" + code + " RegOpenKeyExA(root)=" + code +
                       " RegQueryValueExA=" + code +
                       " CLSIDFromProgID=" + std::to_string(REGDB_E_READREGDB) + " ";
    if (writes) {
        line +=
            "RegSetValueExA=" + code + " RegCreateKeyExA=" + code + " RegDeleteTreeA=" + code + " ";
    }
    return line;
}

mode_t FileType(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link is reported as a link and not as what it points to. A
    // path that does not exist gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

TEST_F(RegistryHiveTest, HiveThatIsNoRegularFileIsRefusedAtOnceAndNeverReplaced) {
    struct Case {
        const char* what;
        // Gets an unused path, sets up the special file there and returns the path to use as the
        // hive, which for /dev/null is another one.
        std::function<std::string(const std::string& at)> make;  // the hive's path
        DWORD status;
        bool writes;  // writers too: only for hives in the test's own folder
    };
    // Named because the next case also needs a FIFO as the target of its link.
    auto fifo = [](const std::string& at) {
        EXPECT_EQ(0, ::mkfifo(at.c_str(), 0644)) << at;
        return at;
    };
    const Case cases[] = {
        {"a FIFO", fifo, ERROR_BADDB, true},
        {"a link to a FIFO",
         [&](const std::string& at) {
             fifo(at + ".fifo");
             EXPECT_EQ(0, ::symlink((at + ".fifo").c_str(), at.c_str()));
             return at;
         },
         ERROR_BADDB, true},
        {"a socket",
         [](const std::string& at) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The struct is zeroed and one byte is left out of the copy, so the path stays
             // terminated.
             std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
             // Binding is what creates the socket file; it stays in the folder after the
             // descriptor is closed.
             EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
             ::close(fd);
             return at;
         },
         ERROR_BADDB, true},
        {"a link to /dev/zero",
         [](const std::string& at) {
             // Reading this device never reaches an end, so a reader that looks for the end of the
             // file would not return.
             EXPECT_EQ(0, ::symlink("/dev/zero", at.c_str()));
             return at;
         },
         ERROR_BADDB, false},
        {"/dev/null", [](const std::string&) { return std::string("/dev/null"); }, ERROR_BADDB,
         false},
        // As opening a folder as a file is refused.
        {"a folder",
         [](const std::string& at) {
             EXPECT_EQ(0, ::mkdir(at.c_str(), 0755));
             return at;
         },
         ERROR_ACCESS_DENIED, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each case a path of its own in the test's folder.
        std::string hive = c.make(dir_.File("hive" + std::to_string(n++)));
        // Taken before the child runs. If a writer put a new hive in place, the type would change
        // to a regular file; for a link, the link itself must remain.
        mode_t type = FileType(hive);
        vrex_test::ChildProcess child("hive_calls", {hive, c.writes ? "write" : "read"});
        EXPECT_EQ(ExpectedCalls(c.status, c.writes), child.ReadLine()) << c.what;
        EXPECT_EQ(0, child.Wait()) << c.what;
        if (c.writes) {
            EXPECT_EQ(type, FileType(hive)) << c.what;
            // Refused before anything is prepared: neither a new hive nor a lock file may appear
            // beside it.
            EXPECT_FALSE(vrex_test::PathExists(hive + ".new")) << c.what;
            EXPECT_FALSE(vrex_test::PathExists(hive + ".lock")) << c.what;
        }
        // The folder's removal changes the modes of what its links point to.
        if (FileType(hive) == S_IFLNK) ::unlink(hive.c_str());
    }
}

// 64 * 1048576 = 67108864 bytes, the largest hive that is still read and written.
constexpr std::size_t kHiveLimit = std::size_t{64} << 20;

TEST_F(RegistryHiveTest, HiveBeyond64MiBIsRefusedAsDamagedAndNeverRewritten) {
    // Blanks parse to nothing, so the file's size alone decides.
    const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\"\n";
    // The head, the blanks and one newline add up to exactly the limit, which must still be
    // accepted.
    std::string text = head + std::string(kHiveLimit - head.size() - 1, ' ') + "\n";
    WriteHive(text);
    EXPECT_EQ(ERROR_SUCCESS, ReadMachineValue("A", "v").status);

    // One more blank makes the file one byte too long without changing what it means.
    text.insert(head.size(), " ");
    WriteHive(text);
    EXPECT_EQ(ERROR_BADDB, ReadMachineValue("A", "v").status);
    DWORD size = 0;
    EXPECT_EQ(ERROR_BADDB,
              RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_BADDB, vrex_test::SetString(HKEY_LOCAL_MACHINE, "v", "y"));
    EXPECT_EQ(ERROR_BADDB, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "A"));
    EXPECT_TRUE(HiveText() == text);  // not EXPECT_EQ: a mismatch would print 128 MiB
}

TEST_F(RegistryHiveTest, WriteThatWouldTakeTheHiveBeyond64MiBIsRefused) {
    // A comment is kept by every rewrite; this one makes the hive exactly the limit once "v"
    // holds ten characters.
    const std::string key = "[HKEY_LOCAL_MACHINE\\A]\n";
    // This line is 17 bytes long with its newline. The text below is made that much shorter than
    // the limit.
    const std::string value = "\"v\"=\"0123456789\"\n";
    std::string text = "REGEDIT4\n\n; ";
    // The size is taken before the append, when the text holds 12 bytes. Comment, newline and key
    // line then bring it to the limit less the value line.
    text += std::string(kHiveLimit - text.size() - 1 - key.size() - value.size(), 'c') + "\n" + key;
    WriteHive(text);
    Key a;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, a.Put()));
    EXPECT_EQ(ERROR_SUCCESS, vrex_test::SetString(a.Get(), "v", "0123456789"));
    // The value line goes directly below its key, and the file is now exactly at the limit.
    EXPECT_TRUE(HiveText() == text + value);

    // One character more would make the file one byte too long. The status differs from that of an
    // oversized hive, because the hive on disk is still good.
    EXPECT_EQ(ERROR_CANTWRITE, vrex_test::SetString(a.Get(), "v", "01234567890"));
    EXPECT_TRUE(HiveText() == text + value);
    // The refused value must not be visible to later reads either; ten characters and the NUL make
    // 11 bytes.
    EXPECT_EQ(std::string("0123456789\0", 11), ReadValue(a.Get(), "v").bytes);
}

std::string DwordLine(const char* name, DWORD number) {
    char line[64];
    // The same form in which the hive is written, with eight lower-case digits, so the line can
    // stand in both the input and the expected file.
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, number);
    return line;
}

std::string ManyName(int i) {
    char name[16];
    // Five digits give the numbers up to 59999 names of equal length: 7 becomes "Value00007".
    std::snprintf(name, sizeof name, "Value%05d", i);
    return name;
}

std::string Lower(std::string text) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One query through an open key, so one parse of the hive: the value's type and bytes.
vrex_test::ReadResult QueryOnce(HKEY key, const std::string& name) {
    vrex_test::ReadResult read;
    char data[64];
    // Goes in as the room in `data` and comes back as the number of bytes stored. 64 is ample for
    // the dwords and short texts queried here.
    DWORD size = sizeof data;
    read.status = RegQueryValueExA(key, name.c_str(), nullptr, &read.type,
                                   reinterpret_cast<BYTE*>(data), &size);
    if (read.status == ERROR_SUCCESS) read.bytes.assign(data, size);
    return read;
}

std::string Dword(DWORD number) {
    // Copies the number as it lies in memory, which is how a REG_DWORD comes back from a query.
    return std::string(reinterpret_cast<const char*>(&number), 4);
}

std::string EnumName(HKEY key, DWORD index) {
    char name[64];
    DWORD size = sizeof name;
    LSTATUS status = RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    // On success `size` is the length without the NUL. A failure is turned into text too, so both
    // outcomes can be compared with a string.
    return status == ERROR_SUCCESS ? std::string(name, size) : "status " + std::to_string(status);
}

TEST_F(RegistryHiveTest, KeyWithManyValuesFindsEachKeepsTheirOrderAndTheRulesForRepeats) {
    constexpr int kValues = 60000;
    const std::string head = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Many]\n";
    std::string text = head;
    std::string expected = head;  // the file that a rewrite makes of it
    for (int i = 0; i < kValues; ++i) {
        // A comment before each thousandth value lets the rewrite show that comments stay with
        // their values.
        std::string comment = i % 1000 == 0 ? "; value " + std::to_string(i) + "\n" : "";
        std::string line = comment + DwordLine(ManyName(i).c_str(), static_cast<DWORD>(i));
        text += line;
        if (i == 1000) {
            // A repeated name keeps the first one's place and spelling; the type, the data and
            // the comments are the last one's.
            expected += "; replaced\n\"Value01000\"=\"again\"\n";
        } else if (i != 3 && i != 5 && i != 20) {
            // Three values are left out of the expected file: 3 is removed below, 5 is removed and
            // given again at the end, and 20 is deleted through the registry later.
            expected += line;
        }
    }
    text +=
        "; replaced\n\"VALUE01000\"=\"again\"\n"
        "\"value00003\"=-\n"
        // Removed and given again: now at the end, spelt as the second time.
        "\"Value00005\"=-\n\"value00005\"=dword:00000055\n";
    // The order of the end: the value given again, then the one added through the open key, then
    // the other root with its own value.
    expected += DwordLine("value00005", 0x55) + "\"Added\"=\"z\"\n\n[HKEY_USERS]\n\"x\"=\"y\"\n";
    WriteHive(text);

    Key key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_CURRENT_USER, "Many", 0, KEY_ALL_ACCESS, key.Put()));
    // Picks the neighbours of the removed and repeated values, some far inside, and the last one.
    for (int i : {0, 1, 2, 4, 6, 999, 1001, 20000, 30011, 45000, kValues - 1}) {
        for (std::string name : {ManyName(i), Lower(ManyName(i))}) {
            auto read = QueryOnce(key.Get(), name);
            EXPECT_EQ(ERROR_SUCCESS, read.status) << name;
            EXPECT_EQ(REG_DWORD, read.type) << name;
            EXPECT_EQ(Dword(static_cast<DWORD>(i)), read.bytes) << name;
        }
    }
    EXPECT_EQ(std::string("again\0", 6), QueryOnce(key.Get(), "VALUE01000").bytes);
    EXPECT_EQ(Dword(0x55), QueryOnce(key.Get(), "VALUE00005").bytes);
    // One name was removed, one is just past the last number, and one is merely the beginning of
    // the others.
    for (const char* missing : {"Value00003", "Value60000", "Value"}) {
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryOnce(key.Get(), missing).status) << missing;
    }
    EXPECT_EQ("Value00002", EnumName(key.Get(), 2));
    // With 3 gone and 5 moved to the end, later values shift down: 4 is at index 3, 6 at index 4
    // and 1000 at index 998.
    EXPECT_EQ("Value00004", EnumName(key.Get(), 3));
    EXPECT_EQ("Value00006", EnumName(key.Get(), 4));
    EXPECT_EQ("Value01000", EnumName(key.Get(), 998));
    // One of the 60000 values is gone for good, which leaves 59999, so the last index is 59998 and
    // the next one gives 259, no more items.
    EXPECT_EQ("value00005", EnumName(key.Get(), kValues - 2));
    EXPECT_EQ("status 259", EnumName(key.Get(), kValues - 1));

    // Writers: a value taken out of the middle, one added, and a write elsewhere.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key.Get(), "VALUE00020"));
    EXPECT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), "Added", "z"));
    EXPECT_EQ(ERROR_SUCCESS, vrex_test::SetString(HKEY_USERS, "x", "y"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryOnce(key.Get(), "Value00020").status);
    // Values behind the deleted one have moved up by a place and must still be found by name.
    EXPECT_EQ(Dword(21), QueryOnce(key.Get(), "value00021").bytes);
    EXPECT_EQ(Dword(kValues - 1), QueryOnce(key.Get(), ManyName(kValues - 1)).bytes);
    EXPECT_EQ(std::string("z\0", 2), QueryOnce(key.Get(), "ADDED").bytes);
    // 3, 5 and 20 no longer stand before it, hence 21 - 3 = 18.
    EXPECT_EQ("Value00021", EnumName(key.Get(), 18));
    std::string rewritten = HiveText();
    // Compared as a condition, since a failed EXPECT_EQ would print both long texts. The message
    // gives the offset of the first byte that differs.
    EXPECT_TRUE(rewritten == expected)
        << "the rewritten hive differs from byte "
        << std::mismatch(rewritten.begin(), rewritten.end(), expected.begin(), expected.end())
                   .first -
               rewritten.begin();
}

}  // namespace
