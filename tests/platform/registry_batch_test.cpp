// A thread's registry batch: its writes are one replace of the hive, seen by its own reads at
// once and by everyone else after Commit, and other writers, threads or processes, wait for it.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testlib/hive_fixture.h"
#include "vrex/registrar.h"
#include "vrex/registry_batch.h"
#include "vrex/status_text.h"

namespace {

using vrex_test::HiveWatch;
using vrex_test::KeyExists;
using vrex_test::ReadText;
using vrex_test::WriteText;

// Changes the registry through the ordinary calls while a vrex::RegistryBatch lives on the calling
// thread, and checks the result from three sides: reads on that thread, reads on a second thread,
// and the text of the hive file. SetN and ReadN work on one value, "n", which starts as "old". The
// fixture counts how often the hive is replaced, and that count has to be emptied once the hive is
// set up. The last tests keep a batch open until another thread or process is queued on the hive's
// lock file, then commit and look for both changes.
constexpr char kStart[] = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Batch]\n\"n\"=\"old\"\n";

std::string ReadN() {
    return ReadText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch", "n").value_or("<none>");
}

std::string ReadNOnAnotherThread() {
    std::string seen;
    // Joined before `seen` is returned, so the reference the thread writes through stays valid.
    // The new thread has no batch of its own and reads what has been committed.
    std::thread([&] { seen = ReadN(); }).join();
    return seen;
}

LSTATUS SetN(const std::string& text) {
    vrex_test::Key key;
    // The key is opened anew with just the right to set values. If that fails, its status is
    // returned and nothing is set.
    LSTATUS status =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch", 0, KEY_SET_VALUE, key.Put());
    return status != ERROR_SUCCESS ? status : vrex_test::SetString(key.Get(), "n", text);
}

// Whether some writer is queued on the flock of `lockPath`, as /proc/locks lists waiters ("->").
bool AWriterWaitsOn(const std::string& lockPath) {
    // /proc/locks identifies a locked file by device and inode, so the path has to be turned into
    // an inode first. Without a lock file there is no waiter to find.
    struct stat st {};
    if (::stat(lockPath.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // Lines of lock holders have no arrow, so the lock that the batch itself holds is not
        // taken for a waiter.
        if (line.find(" -> FLOCK ") == std::string::npos) continue;
        // "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
        std::istringstream fields(line.substr(line.find("->") + 2));
        std::string kind, advisory, mode, pid, where;
        fields >> kind >> advisory >> mode >> pid >> where;
        // From "08:01:1234" this takes "1234". On a line that is too short `where` is empty: rfind
        // gives npos, npos + 1 wraps to 0, and the empty text equals no inode.
        if (where.substr(where.rfind(':') + 1) == std::to_string(st.st_ino)) return true;
    }
    return false;
}

// Until a writer waits on the lock, or has written without waiting (which the test then shows).
template <class Written>
void WaitForAWriterOn(const std::string& lockPath, Written written) {
    while (!AWriterWaitsOn(lockPath) && !written()) std::this_thread::yield();
}

class RegistryBatchTest : public vrex_test::HiveTest {
  protected:
    // Taking the counts also clears them. A call right after WriteHive therefore throws away the
    // events of the setup, and two calls that each give 1 mean one replace before each.
    int Renames() {
        int opens = 0, renames = 0;
        watch_.Take(&opens, &renames);
        return renames;
    }
    // dir_ belongs to the base fixture, which is constructed before this member, so the folder
    // exists when the watch starts.
    HiveWatch watch_{dir_.Path(), "registry.reg"};
};

TEST_F(RegistryBatchTest, WritesAreSeenOnTheirThreadAtOnceAndElsewhereAfterOneReplace) {
    WriteHive(kStart);
    Renames();
    vrex::RegistryBatch batch;
    // Each round overwrites the value of the round before and must read its own text back, so
    // "new19" is what the batch holds at the end.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, SetN("new" + std::to_string(i)));
        ASSERT_EQ("new" + std::to_string(i), ReadN());
    }
    ASSERT_TRUE(WriteText(HKEY_CLASSES_ROOT, "Batch.Thing\\CLSID", nullptr, "{x}"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "Batch.Thing"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CLASSES_ROOT, "Batch.Thing"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Batch.Thing"));

    // Twenty writes, a new key and a deletion later, the other thread and the file still show the
    // starting state.
    EXPECT_EQ("old", ReadNOnAnotherThread());
    EXPECT_EQ(kStart, HiveText());
    EXPECT_EQ(0, Renames());

    EXPECT_EQ(ERROR_SUCCESS, batch.Commit());
    EXPECT_EQ(1, Renames());
    EXPECT_EQ("new19", ReadNOnAnotherThread());
    EXPECT_EQ("new19", ReadN());
    // The batch is over: a write goes to the file at once.
    ASSERT_EQ(ERROR_SUCCESS, SetN("after"));
    // The count was emptied after Commit, so this 1 belongs to the single write above.
    EXPECT_EQ(1, Renames());
    EXPECT_EQ("after", ReadNOnAnotherThread());
}

TEST_F(RegistryBatchTest, WithoutCommitOrChangesNothingIsWritten) {
    WriteHive(kStart);
    Renames();
    {
        // The inner scope ends the batch without Commit, which drops its changes. The same thread
        // then reads "old" again.
        vrex::RegistryBatch batch;
        ASSERT_EQ(ERROR_SUCCESS, SetN("lost"));
        ASSERT_TRUE(WriteText(HKEY_CURRENT_USER, "Software\\Lost", "v", "x"));
        EXPECT_EQ("lost", ReadN());
    }
    EXPECT_EQ(0, Renames());
    EXPECT_EQ(kStart, HiveText());
    EXPECT_EQ("old", ReadN());
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Lost"));

    // A batch whose one call failed has changed nothing, so Commit succeeds without replacing the
    // file.
    vrex::RegistryBatch unchanged;
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND),
              RegDeleteValueA(HKEY_LOCAL_MACHINE, "NoSuchValue"));
    EXPECT_EQ(ERROR_SUCCESS, unchanged.Commit());
    EXPECT_EQ(0, Renames());
}

TEST_F(RegistryBatchTest, ABatchInABatchJoinsIt) {
    WriteHive(kStart);
    Renames();
    vrex::RegistryBatch outer;
    {
        vrex::RegistryBatch inner;
        ASSERT_EQ(ERROR_SUCCESS, SetN("inner"));
        // The inner Commit reports success although nothing reaches the file yet: the rename count
        // below is still 0.
        EXPECT_EQ(ERROR_SUCCESS, inner.Commit());
    }
    {
        vrex::RegistryBatch abandoned;  // ends without Commit: the outer one still decides
    }
    EXPECT_EQ(0, Renames());
    EXPECT_EQ("old", ReadNOnAnotherThread());
    // The value set in the first inner batch is still there after the second one was abandoned.
    EXPECT_EQ("inner", ReadN());
    EXPECT_EQ(ERROR_SUCCESS, outer.Commit());
    EXPECT_EQ(1, Renames());
    EXPECT_EQ("inner", ReadNOnAnotherThread());
}

// The registrar changes the batch's hive in place: a script that fails must fail before it has
// changed anything, or the batch would keep half of it.
TEST_F(RegistryBatchTest, AFailingRegistrationLeavesNothingInTheBatch) {
    WriteHive(kStart);
    vrex::RegistryBatch batch;
    vrex::Registrar registrar;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
              registrar.StringRegister("HKCU { First = s 'x' { val '\x01' = s 'y' } }"));
    // Read on the batch's own thread, so a half-applied script would show here even before
    // anything is written.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "First"));
    EXPECT_EQ(ERROR_SUCCESS, batch.Commit());
    EXPECT_EQ(kStart, HiveText());
}

// A hive that cannot be written refuses each write of the batch as it refuses any write, and
// is read as it is outside a batch.
TEST_F(RegistryBatchTest, AHiveThatCannotBeWrittenRefusesEachWriteAlike) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        DWORD status;
    };
    // Each case has one reason to be refused: good text with a read-only mode, or a writable file
    // whose dword is not hexadecimal.
    const Case cases[] = {
        {"read-only", kStart, 0444, ERROR_ACCESS_DENIED},
        {"damaged", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Batch]\n\"n\"=dword:zz\n", 0644,
         ERROR_BADDB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHive(c.text);
        ASSERT_EQ(0, ::chmod(hive_.c_str(), c.mode));
        // Straight at the root: no read before the write.
        auto write = [] { return vrex_test::SetString(HKEY_LOCAL_MACHINE, "n", "x"); };
        // The status and the problem text outside a batch are the yardstick for the writes inside
        // one.
        LSTATUS outside = write();
        std::string problem = vrex::LastRegistryProblem();
        EXPECT_EQ(static_cast<LSTATUS>(c.status), outside);
        {
            vrex::RegistryBatch batch;
            // Written twice, so that the second refusal is checked too and not just the one that
            // first meets the bad hive.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(outside, write());
                EXPECT_EQ(problem, vrex::LastRegistryProblem());
            }
            EXPECT_EQ(ReadN(), c.status == ERROR_BADDB ? "<none>" : "old");
            EXPECT_EQ(ERROR_SUCCESS, batch.Commit());
        }
        // Made writable again so that the next round can write its own text into the same file.
        ASSERT_EQ(0, ::chmod(hive_.c_str(), 0644));
        EXPECT_EQ(c.text, HiveText());
    }
}

TEST_F(RegistryBatchTest, AHiveMadeReadOnlyMeanwhileIsNotReplacedAtCommit) {
    WriteHive(kStart);
    vrex::RegistryBatch batch;
    ASSERT_EQ(ERROR_SUCCESS, SetN("new"));
    // The write above was accepted while the file was still writable, so the refusal has to come
    // from Commit.
    ASSERT_EQ(0, ::chmod(hive_.c_str(), 0444));
    EXPECT_EQ(ERROR_ACCESS_DENIED, batch.Commit());
    ASSERT_EQ(0, ::chmod(hive_.c_str(), 0644));
    EXPECT_EQ(kStart, HiveText());
}

TEST_F(RegistryBatchTest, AnotherThreadsWriteWaitsForTheBatchAndIsKept) {
    WriteHive(kStart);
    std::thread writer;
    // -1 means the thread has not finished its write, 0 that it succeeded and 1 that it failed.
    std::atomic<int> written{-1};
    {
        vrex::RegistryBatch batch;
        ASSERT_EQ(ERROR_SUCCESS, SetN("batch"));
        writer = std::thread([&] {
            written = WriteText(HKEY_CURRENT_USER, "Software\\Other", "v", "thread") ? 0 : 1;
        });
        // Committing earlier could let the thread start after the batch was over, and the test
        // would show nothing about waiting.
        WaitForAWriterOn(hive_ + ".lock", [&] { return written.load() != -1; });
        EXPECT_EQ(ERROR_SUCCESS, batch.Commit());
    }
    writer.join();
    EXPECT_EQ(0, written.load());
    // Both values survive only if the waiting writer works from the hive as the batch left it, not
    // from one read earlier.
    EXPECT_EQ("batch", ReadN());
    EXPECT_EQ("thread", ReadText(HKEY_CURRENT_USER, "Software\\Other", "v"));
}

VREX_TEST_CHILD(registry_batch_neighbour) {
    ::setenv("VREX_REGISTRY", args.at(0).c_str(), 1);
    // Waits for the parent's word, which comes once the batch is open. The exit code tells a wrong
    // line (100) from a failed write (101).
    if (vrex_test::ChildReadLine() != "write") return 100;
    if (!WriteText(HKEY_CURRENT_USER, "Software\\Other", "v", "process")) return 101;
    vrex_test::ChildSay("written");
    return 0;
}

TEST_F(RegistryBatchTest, AnotherProcesssWriteWaitsForTheBatchAndIsKept) {
    WriteHive(kStart);
    vrex_test::ChildProcess child("registry_batch_neighbour", {hive_});
    {
        vrex::RegistryBatch batch;
        ASSERT_EQ(ERROR_SUCCESS, SetN("batch"));
        child.WriteLine("write");
        // An atomic is not shared between processes, so a write that did not wait is recognised by
        // its text in the hive file.
        WaitForAWriterOn(hive_ + ".lock",
                         [&] { return HiveText().find("process") != std::string::npos; });
        EXPECT_EQ(ERROR_SUCCESS, batch.Commit());
    }
    EXPECT_EQ("written", child.ReadLine());
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ("batch", ReadN());
    EXPECT_EQ("process", ReadText(HKEY_CURRENT_USER, "Software\\Other", "v"));
}

}  // namespace
