// Preloaded into a child of the tests: every mkdir(2) finds that a rival got there first, as
// when two processes make the first use of a new root at once. VREX_TEST_MKDIR_RIVAL says what
// the rival makes just before: "folder" or "file"; unset, mkdir is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*MkdirFunction)(const char*, mode_t);

int mkdir(const char* path, mode_t mode) {
    MkdirFunction real = (MkdirFunction)dlsym(RTLD_NEXT, "mkdir");
    const char* rival = getenv("VREX_TEST_MKDIR_RIVAL");
    if (rival && strcmp(rival, "folder") == 0) {
        real(path, 0777);
    } else if (rival && strcmp(rival, "file") == 0) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) close(fd);
    }
    return real(path, mode);
}
