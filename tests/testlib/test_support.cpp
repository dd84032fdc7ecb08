/*
 * Children are this same program started again. Registrars fill a map of named bodies, a
 * ChildProcess forks and executes the program with a flag and a name, and RunChildIfAsked, called
 * at the start of main, finds the body and returns its exit code. Parent and child then trade
 * lines over two pipes. The remaining helpers make and remove temporary folders and move whole
 * files as raw bytes.
 */
#include "testlib/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vrex_test {

// Registrars run during static initialization, from other source files too; a map local to the
// function is built on first use, whichever registrar comes first.
std::map<std::string, ChildBody>& ChildBodies() {
    static std::map<std::string, ChildBody> bodies;
    return bodies;
}

ChildRegistrar::ChildRegistrar(const char* name, ChildBody body) {
    // A name already in the map keeps its first body.
    ChildBodies().emplace(name, std::move(body));
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vrex-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and folders are made writable again so that the removal cannot fail.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ::chmod(it->path().c_str(), it->is_directory(ec) ? 0700 : 0600);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty, just as an empty file does.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool PathExists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing; FileSize
    // follows them.
    return ::lstat(path.c_str(), &st) == 0;
}

long long FileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec shuts the original pipe ends in the child, while the dup2 copies on 0 and 1
    // stay open. A child that kept the write end of its own input would never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {"/proc/self/exe", "--vrex-child", name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into argv's strings, so argv must not change before the exec.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv("/proc/self/exe", cargv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
}

ChildProcess::~ChildProcess() {
    // Killing alone would leave a zombie; Wait reaps it.
    if (!waited_) {
        Kill(SIGKILL);
        Wait();
    }
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
}

std::string ChildProcess::ReadLine() {
    for (;;) {
        // One read may bring several lines or part of one: after "held\nrel", "held" is returned
        // and "rel" waits in buffered_.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        char chunk[256];
        ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // At the end or on an error, an unfinished last line is handed out once; later calls
        // return empty.
        if (n <= 0) {
            std::string rest;
            rest.swap(buffered_);
            return rest;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::WriteLine(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(toChild_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int ChildProcess::Wait() {
    // A reaped child cannot be waited for twice, so the first result is kept.
    if (waited_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // A child killed by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

void ChildProcess::Kill(int signal) {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (!waited_ && pid_ > 0) ::kill(pid_, signal);
}

std::string ChildReadLine() {
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
}

void ChildSay(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is fully buffered; unflushed, the line would leave the parent blocked in
    // ReadLine.
    std::fflush(stdout);
}

int RunChildIfAsked(int argc, char** argv, bool* ran) {
    *ran = false;
    if (argc < 3 || std::strcmp(argv[1], "--vrex-child") != 0) return 0;
    *ran = true;
    auto it = ChildBodies().find(argv[2]);
    if (it == ChildBodies().end()) {
        std::fprintf(stderr, "no child body named %s\n", argv[2]);
        // Differs from 127, which the forked child returns when the exec itself fails.
        return 126;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
}

}  // namespace vrex_test
