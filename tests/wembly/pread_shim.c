/* A stand-in for pread, preloaded into a child process by the wembly tests: it fails the first
 * SHIM_FAILURES calls with errno SHIM_ERRNO (every second call when SHIM_INTERLEAVE is set),
 * hands out at most SHIM_MAX_BYTES per call, sleeps SHIM_DELAY_US before each call, and writes
 * the number of calls to standard error at exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static long setting(const char* name) {
    const char* value = getenv(name);
    return value ? atol(value) : 0;
}

static long calls, failures_made;

static ssize_t shim(int fd, void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    const long call = __atomic_fetch_add(&calls, 1, __ATOMIC_SEQ_CST);
    const long delay = setting("SHIM_DELAY_US");
    if (delay) usleep((useconds_t)delay);
    const long failures = setting("SHIM_FAILURES");
    if ((!setting("SHIM_INTERLEAVE") || call % 2 == 0) &&
        __atomic_fetch_add(&failures_made, 1, __ATOMIC_SEQ_CST) < failures) {
        errno = (int)setting("SHIM_ERRNO");
        return -1;
    }
    const long max_bytes = setting("SHIM_MAX_BYTES");
    if (max_bytes && count > (size_t)max_bytes) count = (size_t)max_bytes;
    return real(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return shim(fd, buffer, count, offset); }
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) { return shim(fd, buffer, count, offset); }

__attribute__((destructor)) static void report(void) { fprintf(stderr, "shim calls %ld\n", calls); }
