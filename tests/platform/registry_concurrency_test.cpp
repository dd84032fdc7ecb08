// Writers in several processes and threads at once: none loses another's change, and a reader
// never sees half a hive.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testlib/hive_fixture.h"

namespace {

using vrex_test::Key;

// Lets child processes and threads create numbered keys in the same hive at the same time, then
// reads back each key to see that no change was lost. Children report "ready" and wait for "go",
// so that their start-up time does not keep the writers apart. In the first test a Reader opens a
// key over and over meanwhile and counts the opens that fail.
constexpr int kKeysPerWriter = 40;

// Creates `count` keys "<prefix>\k<i>", each with a value holding its number; the exit code is
// the number of calls that failed.
int WriteKeys(const std::string& prefix, int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        std::string path = prefix + "\\k" + std::to_string(i);
        Key key;
        // Creating the key and setting its value are two separate changes, so 40 keys mean 80
        // changes per writer. A key that cannot be created counts as one failure and its value is
        // not tried.
        if (vrex_test::CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS ||
            vrex_test::SetString(key.Get(), "n", std::to_string(i)) != ERROR_SUCCESS) {
            ++failures;
        }
    }
    return failures;
}

VREX_TEST_CHILD(registry_writer) {
    ::setenv("VREX_REGISTRY", args.at(0).c_str(), 1);
    vrex_test::ChildSay("ready");
    // 100 cannot be mistaken for a count of failures, as no test asks a child for more than 40
    // keys.
    if (vrex_test::ChildReadLine() != "go") return 100;
    return WriteKeys(args.at(1), std::stoi(args.at(2)));
}

// Every key of every writer is there with its own value.
void ExpectAllKeys(const std::vector<std::string>& prefixes, int count) {
    for (const std::string& prefix : prefixes) {
        for (int i = 0; i < count; ++i) {
            std::string path = prefix + "\\k" + std::to_string(i);
            auto read = vrex_test::ReadMachineValue(path.c_str(), "n");
            ASSERT_EQ(ERROR_SUCCESS, read.status) << path;
            // The stored text includes its terminating NUL, which is appended here.
            EXPECT_EQ(std::to_string(i) + '\0', read.bytes) << path;
        }
    }
}

// Reads the hive until told to stop, counting reads that failed.
class Reader {
  public:
    Reader()
        : thread_([this] {
              // The upper bound ends the loop even if the stop flag is not set.
              for (int i = 0; i < 200000 && !stop_.load(); ++i) {
                  Key key;
                  LSTATUS status =
                      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, key.Put());
                  // A missing key is a proper answer from a whole hive; other errors count as
                  // failures.
                  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) ++failures_;
                  ++reads_;
              }
          }) {}
    int Stop() {
        // The flag is set before the join, which would otherwise wait for the loop's full count.
        // The failures are read after the join, when they can no longer change. To be called once,
        // as a thread cannot be joined twice.
        stop_ = true;
        thread_.join();
        return failures_.load();
    }
    int Reads() const { return reads_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::atomic<int> reads_{0};
    // Declared last, because members are initialised in this order and the thread uses the flag
    // and both counters at once.
    std::thread thread_;
};

using RegistryConcurrencyTest = vrex_test::HiveTest;

TEST_F(RegistryConcurrencyTest, TwoProcessesWritingAtOnceLoseNothing) {
    // Something to keep, written before.
    ASSERT_EQ(0, WriteKeys("SOFTWARE\\Before", 3));
    const std::string count = std::to_string(kKeysPerWriter);
    vrex_test::ChildProcess first("registry_writer", {hive_, "SOFTWARE\\First", count});
    vrex_test::ChildProcess second("registry_writer", {hive_, "SOFTWARE\\Second", count});
    ASSERT_EQ("ready", first.ReadLine());
    ASSERT_EQ("ready", second.ReadLine());
    Reader reader;
    first.WriteLine("go");
    second.WriteLine("go");
    EXPECT_EQ(0, first.Wait());
    EXPECT_EQ(0, second.Wait());
    EXPECT_EQ(0, reader.Stop()) << "a reader saw a hive it could not parse";
    ExpectAllKeys({"SOFTWARE\\Before"}, 3);
    ExpectAllKeys({"SOFTWARE\\First", "SOFTWARE\\Second"}, kKeysPerWriter);
    // The file in which a new hive is prepared must not be left behind.
    EXPECT_FALSE(vrex_test::PathExists(hive_ + ".new"));
}

TEST_F(RegistryConcurrencyTest, ThreadsAndAProcessWritingAtOnceLoseNothing) {
    vrex_test::ChildProcess child("registry_writer", {hive_, "SOFTWARE\\Child", "20"});
    ASSERT_EQ("ready", child.ReadLine());
    child.WriteLine("go");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // `t` is copied because the loop goes on changing it, while `failures` is shared by the
        // threads.
        threads.emplace_back(
            [t, &failures] { failures += WriteKeys("SOFTWARE\\Thread" + std::to_string(t), 20); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(0, failures.load());
    ExpectAllKeys({"SOFTWARE\\Child", "SOFTWARE\\Thread0", "SOFTWARE\\Thread1", "SOFTWARE\\Thread2",
                   "SOFTWARE\\Thread3"},
                  20);
}

}  // namespace
