// SPDX-License-Identifier: MIT
// A write fault for the program under test, preloaded (LD_PRELOAD): the
// calls of one kind on one file fail from the Nth on, or the Nth only.
//
//   S2T_WRITE_FAULT=CALL:NAME:N[+][:ERRNO]
//
// CALL is write (write and writev), fsync, close, pread (the program
// reading back a file it writes: the log for -c) or rename
// (NAME the target), each on a descriptor open for writing; NAME the file's last path component; N counts that
// file's calls of that kind from 1; "+" fails every later one too, as a
// full disk does; ERRNO a number (ENOSPC for write, EIO otherwise).  With
// S2T_WRITE_FAULT_COUNT=PATH the number of such calls seen is written to
// PATH at the exit (N 0 fails none: a run that only counts).  A
// close that fails still closes, as Linux's does.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int parsed;
static char call[16];
static char name[256];
static long nth;
static int onwards;
static int fault_errno;
static long seen;

static void parse(void) {
    if (parsed) return;
    parsed = 1;
    const char* setting = getenv("S2T_WRITE_FAULT");
    if (setting == NULL) return;
    char copy[512];
    snprintf(copy, sizeof copy, "%s", setting);
    char* part[4] = {NULL, NULL, NULL, NULL};
    char* save = NULL;
    for (int i = 0; i < 4; ++i) part[i] = strtok_r(i == 0 ? copy : NULL, ":", &save);
    if (part[2] == NULL) return;
    char* end = NULL;
    nth = strtol(part[2], &end, 10);
    onwards = *end == '+';
    fault_errno = part[3] ? atoi(part[3]) : strcmp(part[0], "write") == 0 ? ENOSPC : EIO;
    snprintf(name, sizeof name, "%s", part[1]);
    snprintf(call, sizeof call, "%s", part[0]);
}

static const char* last_part(const char* p) {
    const char* slash = strrchr(p, '/');
    return slash ? slash + 1 : p;
}

// Only a descriptor open for writing: the program's own readers of the
// same file (the digests, the checksums) are left alone.
static int names_file(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return strcmp(last_part(path), name) == 0;
}

// Whether this call fails.
static int fails(const char* kind, int fd, const char* path) {
    parse();
    if (call[0] == 0 || strcmp(kind, call) != 0) return 0;
    if (path ? strcmp(last_part(path), name) != 0 : !names_file(fd)) return 0;
    const long k = __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST);
    if (k == nth || (onwards && k > nth)) {
        errno = fault_errno;
        return 1;
    }
    return 0;
}

#define NEXT(type, fn) ((type)dlsym(RTLD_NEXT, fn))

ssize_t write(int fd, const void* buf, size_t n) {
    if (fails("write", fd, NULL)) return -1;
    return NEXT(ssize_t (*)(int, const void*, size_t), "write")(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* v, int k) {
    if (fails("write", fd, NULL)) return -1;
    return NEXT(ssize_t (*)(int, const struct iovec*, int), "writev")(fd, v, k);
}

int fsync(int fd) {
    if (fails("fsync", fd, NULL)) return -1;
    return NEXT(int (*)(int), "fsync")(fd);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    if (fails("pread", fd, NULL)) return -1;
    return NEXT(ssize_t (*)(int, void*, size_t, off_t), "pread")(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
    if (fails("pread", fd, NULL)) return -1;
    return NEXT(ssize_t (*)(int, void*, size_t, off_t), "pread64")(fd, buf, n, at);
}

int close(int fd) {
    const int fail = fails("close", fd, NULL);
    const int e = errno;
    const int r = NEXT(int (*)(int), "close")(fd);
    if (!fail) return r;
    errno = e;
    return -1;
}

int rename(const char* from, const char* to) {
    if (fails("rename", -1, to)) return -1;
    return NEXT(int (*)(const char*, const char*), "rename")(from, to);
}

__attribute__((destructor)) static void count_at_exit(void) {
    const char* path = getenv("S2T_WRITE_FAULT_COUNT");
    if (path == NULL) return;
    FILE* f = fopen(path, "w");
    if (f == NULL) return;
    fprintf(f, "%ld\n", seen);
    fclose(f);
}
