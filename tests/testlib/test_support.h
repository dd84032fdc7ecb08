// Test support: temporary folders, raw file bytes, and real child processes.
//
// A test program is also its own child: VREX_TEST_CHILD(name) { ... } defines a body that runs
// when the program is started as `<program> --vrex-child <name> args...`, so cross-process tests
// need no second executable.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vrex_test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);
long long FileSize(const std::string& path);  // -1 when missing

using ChildBody = std::function<int(const std::vector<std::string>& args)>;
struct ChildRegistrar {
    ChildRegistrar(const char* name, ChildBody body);
};

// A child process running a VREX_TEST_CHILD body of this same program. Its standard output is
// a pipe the parent can read line by line, so the two sides can step in lockstep.
class ChildProcess {
  public:
    ChildProcess(const std::string& name, const std::vector<std::string>& args = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kills the child if it still runs

    pid_t Pid() const { return pid_; }
    // Reads one line that the child printed (without the newline); empty at end of output.
    std::string ReadLine();
    // Sends one line to the child's standard input.
    void WriteLine(const std::string& line);
    // Waits for the child and returns its exit status, or 128 + signal when killed.
    int Wait();
    void Kill(int signal);

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffered_;
    bool waited_ = false;
    int status_ = 0;
};

// In a child body: read a line from the parent / say something to it (flushed at once).
std::string ChildReadLine();
void ChildSay(const std::string& line);

}  // namespace vrex_test

#define VREX_TEST_CHILD_CONCAT2(a, b) a##b
#define VREX_TEST_CHILD_CONCAT(a, b) VREX_TEST_CHILD_CONCAT2(a, b)
#define VREX_TEST_CHILD(name)                                                                  \
    static int VREX_TEST_CHILD_CONCAT(VrexChild_, name)(const std::vector<std::string>& args); \
    static ::vrex_test::ChildRegistrar VREX_TEST_CHILD_CONCAT(vrexChildReg_, name)(            \
        #name, &VREX_TEST_CHILD_CONCAT(VrexChild_, name));                                     \
    static int VREX_TEST_CHILD_CONCAT(VrexChild_,                                              \
                                      name)([[maybe_unused]] const std::vector<std::string>& args)
