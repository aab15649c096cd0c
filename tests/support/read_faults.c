/* SPDX-License-Identifier: MIT */
/* Read faults for the program under test, loaded with LD_PRELOAD: a disk
 * that fails where the tests say, which no file system here does on its own.
 *
 *   S2T_FAULT_NAME   the file, by the end of the path it is opened by
 *   S2T_FAULT_OPEN   N: the N-th read-only open of it (1 first) fails (EACCES)
 *   S2T_FAULT_READ   N: reads through the N-th read-only open and every later
 *                    one fail (EIO) from byte S2T_FAULT_AT (0 without it) on
 *
 * Only read-only opens count: the program's own writer opens its files for
 * writing, its read-backs (digests, verify, checksums) for reading. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FD 1024

static int faulty[MAX_FD];
static int opens;

static long env_number(const char* name, long none) {
    const char* v = getenv(name);
    return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : none;
}

static int is_target(const char* path) {
    const char* name = getenv("S2T_FAULT_NAME");
    if (name == NULL || path == NULL) return 0;
    const size_t n = strlen(name), p = strlen(path);
    return p >= n && strcmp(path + p - n, name) == 0;
}

typedef int (*open_fn)(const char*, int, ...);

static int opened(const char* path, int flags, mode_t mode, const char* real_name) {
    int counted = 0;
    if ((flags & O_ACCMODE) == O_RDONLY && is_target(path)) {
        counted = ++opens;
        if (counted == env_number("S2T_FAULT_OPEN", -1)) {
            errno = EACCES;
            return -1;
        }
    }
    const open_fn real = (open_fn)dlsym(RTLD_NEXT, real_name);
    const int fd = real(path, flags, mode);
    if (fd >= 0 && fd < MAX_FD) {
        const long from = env_number("S2T_FAULT_READ", -1);
        faulty[fd] = counted != 0 && from > 0 && counted >= from;
    }
    return fd;
}

static mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return opened(path, flags, mode, "open");
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return opened(path, flags, mode, "open64");
}

int __open_2(const char* path, int flags) { return opened(path, flags, 0, "open"); }
int __open64_2(const char* path, int flags) { return opened(path, flags, 0, "open64"); }

int close(int fd) {
    if (fd >= 0 && fd < MAX_FD) faulty[fd] = 0;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    return real(fd);
}

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static ssize_t read_at(int fd, void* buf, size_t n, off_t at, const char* real_name) {
    if (fd >= 0 && fd < MAX_FD && faulty[fd] && at + (off_t)n > (off_t)env_number("S2T_FAULT_AT", 0)) {
        errno = EIO;
        return -1;
    }
    const pread_fn real = (pread_fn)dlsym(RTLD_NEXT, real_name);
    return real(fd, buf, n, at);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) { return read_at(fd, buf, n, at, "pread"); }
ssize_t pread64(int fd, void* buf, size_t n, off_t at) { return read_at(fd, buf, n, at, "pread64"); }
ssize_t __pread_chk(int fd, void* buf, size_t n, off_t at, size_t size) {
    (void)size;
    return read_at(fd, buf, n, at, "pread");
}
ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t at, size_t size) {
    (void)size;
    return read_at(fd, buf, n, at, "pread64");
}

ssize_t read(int fd, void* buf, size_t n) {
    if (fd >= 0 && fd < MAX_FD && faulty[fd]) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at + (off_t)n > (off_t)env_number("S2T_FAULT_AT", 0)) {
            errno = EIO;
            return -1;
        }
    }
    ssize_t (*real)(int, void*, size_t) = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    return real(fd, buf, n);
}
