// The built programs run as real child processes: their exit status and what they printed, or,
// for a program that keeps running, its output read line by line as it comes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testlib/test_support.h"

namespace tools_test {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `folder` (this process's working folder when empty); it inherits
// the environment (VREX_REGISTRY: the test's hive) and `extraEnv` ("NAME=value") on top. Output
// is gathered in files of `scratch`.
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                       const vrex_test::TempDir& scratch,
                       const std::vector<std::string>& extraEnv = {},
                       const std::string& folder = "") {
    const std::string outPath = scratch.File("tool-stdout"), errPath = scratch.File("tool-stderr");
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        for (const std::string& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
        ::execv(program.c_str(), cargv.data());
        ::_exit(127);
    }
    ToolRun run;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = vrex_test::ReadFileBytes(outPath);
    run.err = vrex_test::ReadFileBytes(errPath);
    return run;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

}  // namespace tools_test
