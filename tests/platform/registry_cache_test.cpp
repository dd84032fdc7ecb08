// The parsed hive that readers share: parsed once while the file stays the same, and parsed anew
// after any change, by this process, by another one, or by hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testlib/hive_fixture.h"
#include "vrex/registrar.h"
#include "vrex/status_text.h"

namespace {

using vrex_test::HiveTest;
using vrex_test::HiveWatch;
using vrex_test::Key;
using vrex_test::ReadMachineValue;
using vrex_test::ReadValue;

// Queries one number in the hive again and again while the file is left alone, edited in place, or
// replaced by this process, a child process or a registration script. The number of times the file
// is opened shows whether a query parsed it, and the number of renames shows how often a change
// replaced it. Tests that need a settled file write it and then set its time back before the first
// query. The counts of the watch have to be taken once before the step under test, to clear what
// the setup caused.
constexpr char kKey[] = "SOFTWARE\\Cache";

std::string HiveWithNumber(int number) {
    char line[32];
    // Eight digits whatever the number, so hives with different numbers have the same size. The
    // line is 19 characters long: 10 up to the colon, 8 digits and the newline.
    std::snprintf(line, sizeof line, "\"n\"=dword:%08x\n", number);
    return std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Cache]\n") + line;
}

DWORD ReadNumber() {
    auto read = ReadMachineValue(kKey, "n");
    EXPECT_EQ(ERROR_SUCCESS, read.status);
    // Returned when the value does not have four bytes; none of the tests stores this number, so
    // it cannot pass for a right answer.
    DWORD number = 0xFFFFFFFF;
    if (read.bytes.size() == 4) std::memcpy(&number, read.bytes.data(), 4);
    return number;
}

class RegistryCacheTest : public HiveTest {
  protected:
    // Sets the hive's modification time `secondsAgo` in the past, so that it is old enough to be
    // trusted, and different for each value given.
    void BackDate(int secondsAgo) {
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= secondsAgo;
        // The first entry is the access time and the second the modification time; both get the
        // same moment.
        times[1] = times[0];
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, hive_.c_str(), times, 0));
    }
    struct stat Stat() const {
        struct stat st {};
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the zeroed struct is returned.
        EXPECT_EQ(0, ::stat(hive_.c_str(), &st));
        return st;
    }
    HiveWatch watch_{dir_.Path(), "registry.reg"};
};

TEST_F(RegistryCacheTest, AnUnchangedHiveIsReadOnceForManyQueries) {
    WriteHive(HiveWithNumber(7));
    BackDate(3600);
    int opens = 0, renames = 0;
    // Clears the events that writing the hive caused, so that the total below counts the queries
    // alone.
    watch_.Take(&opens, &renames);
    // Taken after each query: inotify folds an event into an identical one still unread.
    int total = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(7u, ReadNumber());
        watch_.Take(&opens, &renames);
        total += opens;
    }
    // The first query opens the file and the nine after it are answered from memory.
    EXPECT_EQ(1, total);
}

TEST_F(RegistryCacheTest, AHandEditOfTheSameSizeWithANewTimeIsSeen) {
    WriteHive(HiveWithNumber(1));
    BackDate(3600);
    EXPECT_EQ(1u, ReadNumber());
    struct stat before = Stat();
    WriteHive(HiveWithNumber(2));  // in place: same inode, same size
    // Half an hour later than the first time, and still well in the past.
    BackDate(1800);
    struct stat after = Stat();
    // Checks the premise: with the same inode and size, neither of these can give the edit away
    // and the new time has to.
    ASSERT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(2u, ReadNumber());
}

TEST_F(RegistryCacheTest, EachWriteOfThisProcessIsSeenByTheNextQuery) {
    WriteHive(HiveWithNumber(0));
    // One handle stays open over all fifty writes, so it must go on working after the file beneath
    // it is replaced.
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, key.Put()));
    // Values of one size, so that the hive keeps its size and may get a freed inode back.
    for (DWORD i = 1; i <= 50; ++i) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(key.Get(), "n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4));
        // Read at once after each write, when the file is too fresh for BackDate's rule to help.
        ASSERT_EQ(i, ReadNumber());
    }
}

VREX_TEST_CHILD(registry_number_writer) {
    ::setenv("VREX_REGISTRY", args.at(0).c_str(), 1);
    // Runs in step with the parent: one "set" line, one write, one "done" line. The exit code
    // tells which step failed: the line (100), the open (101) or the write (102).
    for (DWORD i = 1; i <= 20; ++i) {
        if (vrex_test::ChildReadLine() != "set") return 100;
        vrex_test::Key key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, key.Put()) != 0) return 101;
        if (RegSetValueExA(key.Get(), "n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4) != 0)
            return 102;
        vrex_test::ChildSay("done");
    }
    return 0;
}

TEST_F(RegistryCacheTest, EachWriteOfAnotherProcessIsSeenByTheNextQuery) {
    WriteHive(HiveWithNumber(0));
    BackDate(3600);
    // Makes this process hold a parsed hive before the child changes the file; otherwise the first
    // query after the child's write would have nothing outdated to return.
    EXPECT_EQ(0u, ReadNumber());
    vrex_test::ChildProcess child("registry_number_writer", {hive_});
    for (DWORD i = 1; i <= 20; ++i) {
        child.WriteLine("set");
        // "done" comes after the child's write has returned, so the query that follows must see
        // the new number.
        ASSERT_EQ("done", child.ReadLine());
        ASSERT_EQ(i, ReadNumber());
    }
    EXPECT_EQ(0, child.Wait());
}

TEST_F(RegistryCacheTest, ThreadsReadWhileAWriterChangesTheHive) {
    WriteHive(HiveWithNumber(0));
    BackDate(3600);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto read = ReadMachineValue(kKey, "n");
                // The value exists from the start and is four bytes long in each version of the
                // hive, so a failed status or another size means that a reader met something in
                // between.
                if (read.status != ERROR_SUCCESS || read.bytes.size() != 4) ++bad;
            }
        });
    }
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, key.Put()));
    for (DWORD i = 1; i <= 30; ++i) {
        EXPECT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(key.Get(), "n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4));
    }
    // Set before the joins, as the readers loop until they see it.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(30u, ReadNumber());
}

TEST_F(RegistryCacheTest, ADamagedHiveFailsAlikeAtEveryQueryInEveryThread) {
    WriteHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Cache]\n\"n\"=dword:zz\n");
    BackDate(3600);
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_BADDB), ReadMachineValue(kKey, "n").status);
    std::string problem = vrex::LastRegistryProblem();
    EXPECT_EQ(0u, problem.rfind(hive_ + " line 4: ", 0)) << problem;
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_BADDB), ReadMachineValue(kKey, "n").status);
    // The second failure must leave the same text as the first, whether or not the file was parsed
    // again.
    EXPECT_EQ(problem, vrex::LastRegistryProblem());
    std::string other;
    std::thread([&] {
        EXPECT_EQ(static_cast<LSTATUS>(ERROR_BADDB), ReadMachineValue(kKey, "n").status);
        // Asked on the thread whose own query failed, and carried out through `other` for the
        // comparison.
        other = vrex::LastRegistryProblem();
    }).join();
    EXPECT_EQ(problem, other);
    WriteHive(HiveWithNumber(3));
    EXPECT_EQ(3u, ReadNumber());
    // A query that succeeds clears the problem text left by the earlier failures.
    EXPECT_EQ("", vrex::LastRegistryProblem());
}

TEST_F(RegistryCacheTest, ARegistrationReplacesTheHiveOnce) {
    WriteHive(HiveWithNumber(0));
    std::string script = "HKCR {\n";
    for (int i = 0; i < 40; ++i) {
        script +=
            " NoRemove Bench" + std::to_string(i) + " = s 'v' { val A = d 1\n val B = s 'b' }\n";
    }
    // The script also deletes a key that does not exist, and the registration must still succeed.
    script += " ForceRemove Gone { Sub }\n Delete Missing\n}\n";
    int opens = 0, renames = 0;
    watch_.Take(&opens, &renames);
    vrex::Registrar registrar;
    ASSERT_EQ(S_OK, registrar.StringRegister(script));
    watch_.Take(&opens, &renames);
    // Forty keys with three values each, and Gone with its subkey, amount to a single replace.
    EXPECT_EQ(1, renames);
    auto read = ReadValue(HKEY_CLASSES_ROOT, "Bench39", "B");
    EXPECT_EQ(ERROR_SUCCESS, read.status);
    // Two bytes, since the text is stored with its terminating NUL.
    EXPECT_EQ(std::string("b\0", 2), read.bytes);
    EXPECT_TRUE(vrex_test::KeyExists(HKEY_CLASSES_ROOT, "Gone\\Sub"));
    EXPECT_EQ(0u, ReadNumber());
}

// Forty keys below a shared key that stays, each with a default value and two named values.
std::string FortyKeyScript() {
    // NoRemove lets Shared outlive an unregistration, while the keys below it go.
    std::string script = "HKCR {\n NoRemove Shared {\n";
    for (int i = 0; i < 40; ++i) {
        script += "  Bench" + std::to_string(i) + " = s 'v' { val A = d 1\n val B = s 'b' }\n";
    }
    return script + " }\n ForceRemove Gone { Sub }\n Delete Missing\n}\n";
}

TEST_F(RegistryCacheTest, AnUnregistrationReplacesTheHiveOnce) {
    WriteHive(HiveWithNumber(0));
    vrex::Registrar registrar;
    ASSERT_EQ(S_OK, registrar.StringRegister(FortyKeyScript()));
    // A key that the script does not name. It must be the one thing left below Shared afterwards.
    ASSERT_TRUE(vrex_test::WriteText(HKEY_CLASSES_ROOT, "Shared\\Theirs", nullptr, "kept"));
    int opens = 0, renames = 0;
    watch_.Take(&opens, &renames);
    ASSERT_EQ(S_OK, registrar.StringUnregister(FortyKeyScript()));
    watch_.Take(&opens, &renames);
    EXPECT_EQ(1, renames);
    EXPECT_EQ(std::vector<std::string>{"Theirs"},
              vrex_test::SubkeyNames(HKEY_CLASSES_ROOT, "Shared"));
    EXPECT_FALSE(vrex_test::KeyExists(HKEY_CLASSES_ROOT, "Gone"));
    EXPECT_EQ(0u, ReadNumber());
}

TEST_F(RegistryCacheTest, AnUnregistrationWhoseWriteFailsRemovesNothing) {
    WriteHive(HiveWithNumber(0));
    vrex::Registrar registrar;
    ASSERT_EQ(S_OK, registrar.StringRegister(FortyKeyScript()));
    std::string before = HiveText();
    // The new hive is written beside the old one first: a folder in its place refuses it.
    ASSERT_EQ(0, ::mkdir((hive_ + ".new").c_str(), 0755));
    int opens = 0, renames = 0;
    watch_.Take(&opens, &renames);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
              registrar.StringUnregister(FortyKeyScript()));
    watch_.Take(&opens, &renames);
    // No rename and the same text: the keys taken out in memory must not reach the file when the
    // write fails.
    EXPECT_EQ(0, renames);
    EXPECT_EQ(before, HiveText());
    ASSERT_EQ(0, ::rmdir((hive_ + ".new").c_str()));
}

TEST_F(RegistryCacheTest, AFailingRegistrationWritesNothing) {
    WriteHive(HiveWithNumber(0));
    // Kept for a comparison of the whole text, which would also show a First key written before
    // the bad entry was met.
    std::string before = HiveText();
    int opens = 0, renames = 0;
    watch_.Take(&opens, &renames);
    vrex::Registrar registrar;
    // The value name holds a control character, which no registry name may: the last entry fails.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
              registrar.StringRegister("HKCU { First = s 'x' { val '\x01' = s 'y' } }"));
    watch_.Take(&opens, &renames);
    EXPECT_EQ(0, renames);
    EXPECT_EQ(before, HiveText());
}

}  // namespace
