// Preloaded into a test's child process: right after the open() that creates the file whose name
// is in VREX_PAUSE_AFTER_CREATE, the child says "created" on its standard output and waits for a
// line on its standard input. A test thereby acts in the window between a file's creation and
// what its creator does next (taking its share locks), which no timing could hit reliably.
//
// Fortified headers define open() as an inline wrapper, which this file must not see.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

bool NamesWatchedFile(const char* path) {
    const char* name = std::getenv("VREX_PAUSE_AFTER_CREATE");
    if (!name || !*name || !path) return false;
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, name) == 0;
}

void PauseIfCreated(const char* path, int flags, int fd) {
    static bool paused = false;
    if (paused || fd < 0 || (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) return;
    if (!NamesWatchedFile(path)) return;
    paused = true;
    const int saved = errno;
    static const char said[] = "created\n";
    if (::write(STDOUT_FILENO, said, sizeof said - 1) == static_cast<ssize_t>(sizeof said - 1)) {
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
    }
    errno = saved;
}

int OpenThrough(const char* symbol, const char* path, int flags, mode_t mode) {
    auto real = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, symbol));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int fd = real(path, flags, mode);
    PauseIfCreated(path, flags, fd);
    return fd;
}

mode_t ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return OpenThrough("open", path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return OpenThrough("open64", path, flags, mode);
}
