// SPDX-License-Identifier: MIT
// The small programs of the real-kernel benchmark, in one binary for the
// guest of bench/sg-guest/run:
//
//   benchtool write DEVICE SIZE COUNT    COUNT blocks of SIZE bytes through st
//                                        (variable-block mode), then the filemark
//                                        st writes at the close
//   benchtool st-read DEVICE LENGTH OUT  the plain reader: one read() of LENGTH
//                                        bytes per block, each block written to
//                                        OUT (stdio), to the first filemark
//   benchtool sg-loop [--read-only] [--direct|--mmap] DEVICE LENGTH OUT
//                                        the raw SG_IO loop: TEST UNIT READY and
//                                        READ(6) of LENGTH bytes per block (READ
//                                        alone with --read-only), each block's
//                                        bytes written to OUT, to the first
//                                        filemark or the end of data; --direct
//                                        asks for direct I/O (SG_FLAG_DIRECT_IO,
//                                        into a page-aligned buffer), --mmap
//                                        reads into sg's reserved buffer mapped
//                                        into the process (SG_FLAG_MMAP_IO)
//   benchtool time RESULT COMMAND...     runs COMMAND; appends "wall user sys"
//                                        (seconds) to RESULT
//
// The loop is what any program that reads a tape through sg must do, and
// no more: one descriptor, one header, blocking SG_IO, the sense looked at
// only for a filemark or the end.  It is the floor scsi2tap's own per-block
// cost is measured against.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The C library's <scsi/sg.h> predates the kernel's flag for I/O through
// the reserved buffer mapped into the process.
#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif

static int fail(const char* what) {
    fprintf(stderr, "benchtool: %s: %s\n", what, strerror(errno));
    return 1;
}

static int write_tape(const char* device, long size, long count) {
    int fd = open(device, O_WRONLY);
    if (fd < 0) return fail(device);
    unsigned char* buf = malloc((size_t)size);
    if (buf == NULL) return fail("malloc");
    for (long k = 0; k < count; ++k) {
        for (long i = 0; i < size; ++i) buf[i] = (unsigned char)(i * 7 + k * 31 + i / 251);
        if (write(fd, buf, (size_t)size) != size) return fail("write");
    }
    if (close(fd) != 0) return fail("close");
    return 0;
}

static int st_read(const char* device, size_t length, const char* out) {
    int fd = open(device, O_RDONLY);
    if (fd < 0) return fail(device);
    FILE* f = fopen(out, "w");
    if (f == NULL) return fail(out);
    unsigned char* buf = malloc(length);
    if (buf == NULL) return fail("malloc");
    long blocks = 0;
    for (;;) {
        ssize_t n = read(fd, buf, length);
        if (n < 0) return fail("read");
        if (n == 0) break;  // the filemark
        if (fwrite(buf, 1, (size_t)n, f) != (size_t)n) return fail("fwrite");
        ++blocks;
    }
    if (fclose(f) != 0) return fail("fclose");
    close(fd);
    fprintf(stderr, "st-read: %ld blocks\n", blocks);
    return 0;
}

static unsigned io_flags;      // SG_FLAG_DIRECT_IO or SG_FLAG_MMAP_IO for READs
static long direct_transfers;  // READs the driver says went directly

// One SG_IO; the sense key, or -1 for GOOD, -2 for a failure without sense.
static int sg_command(int fd, unsigned char* cdb, int cdb_len, unsigned char* data, unsigned len,
                      unsigned* moved, int* filemark) {
    unsigned char sense[64];
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.cmd_len = (unsigned char)cdb_len;
    h.cmdp = cdb;
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    h.timeout = 130000;
    h.dxfer_direction = len ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    h.dxfer_len = len;
    h.dxferp = io_flags == SG_FLAG_MMAP_IO && len ? NULL : data;
    if (len) h.flags = io_flags;
    if (ioctl(fd, SG_IO, &h) < 0) return -2;
    if ((h.info & SG_INFO_DIRECT_IO_MASK) == SG_INFO_DIRECT_IO) ++direct_transfers;
    if (moved) *moved = h.resid > 0 && (unsigned)h.resid <= len ? len - (unsigned)h.resid : len;
    if (h.host_status != 0 || (h.driver_status & 0x07) != 0) return -2;
    if (h.status == 0) return -1;
    if (h.sb_len_wr < 3) return -2;
    if (filemark) *filemark = (sense[2] & 0x80) != 0;
    if (moved && (sense[2] & 0x20) && (sense[0] & 0x80)) {  // ILI with a valid information field
        const int32_t residue = (int32_t)((uint32_t)sense[3] << 24 | (uint32_t)sense[4] << 16 |
                                          (uint32_t)sense[5] << 8 | sense[6]);
        const int64_t block = (int64_t)len - residue;
        *moved = block < 0 ? 0 : block > len ? len : (unsigned)block;
    }
    return sense[2] & 0x0F;
}

static int sg_loop(int read_only, const char* device, unsigned length, const char* out) {
    int fd = open(device, O_RDWR);
    if (fd < 0) return fail(device);
    FILE* f = fopen(out, "w");
    if (f == NULL) return fail(out);
    unsigned char* buf = NULL;
    if (io_flags == SG_FLAG_MMAP_IO) {
        // The driver grants what the device's queue takes, in whole pages.
        int reserved = (int)((length + 4095) / 4096 * 4096);
        if (ioctl(fd, SG_SET_RESERVED_SIZE, &reserved) < 0 || ioctl(fd, SG_GET_RESERVED_SIZE, &reserved) < 0)
            return fail("SG_SET_RESERVED_SIZE");
        if ((unsigned)reserved < length) {
            fprintf(stderr, "sg-loop: the reserved buffer is %d bytes, below %u\n", reserved, length);
            return 1;
        }
        buf = mmap(NULL, (size_t)reserved, PROT_READ, MAP_SHARED, fd, 0);
        if (buf == MAP_FAILED) return fail("mmap");
    } else if (posix_memalign((void**)&buf, 4096, length) != 0) {
        return fail("posix_memalign");
    }
    long blocks = 0;
    for (;;) {
        if (!read_only) {
            unsigned char tur[6] = {0x00, 0, 0, 0, 0, 0};
            const int key = sg_command(fd, tur, 6, NULL, 0, NULL, NULL);
            if (key != -1) {
                fprintf(stderr, "sg-loop: TEST UNIT READY failed (%d)\n", key);
                return 1;
            }
        }
        unsigned char read6[6] = {0x08, 0x00, (unsigned char)(length >> 16), (unsigned char)(length >> 8),
                                  (unsigned char)length, 0};
        unsigned moved = 0;
        int filemark = 0;
        const int key = sg_command(fd, read6, 6, buf, length, &moved, &filemark);
        if (key == -2) {
            fprintf(stderr, "sg-loop: READ failed without sense\n");
            return 1;
        }
        if (filemark || key == 8) break;  // the filemark, or the end of data
        if (key != -1 && key != 0 && key != 1) {
            fprintf(stderr, "sg-loop: READ ended with sense key %d\n", key);
            return 1;
        }
        if (fwrite(buf, 1, moved, f) != moved) return fail("fwrite");
        ++blocks;
    }
    if (fclose(f) != 0) return fail("fclose");
    close(fd);
    fprintf(stderr, "sg-loop: %ld blocks, %ld by direct I/O\n", blocks, direct_transfers);
    return 0;
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

static int time_command(const char* result, char** argv) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    const pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) return fail("wait4");
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double wall = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    FILE* f = fopen(result, "a");
    if (f == NULL) return fail(result);
    fprintf(f, "%.3f %.3f %.3f\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime));
    fclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "write") == 0) return write_tape(argv[2], atol(argv[3]), atol(argv[4]));
    if (argc == 5 && strcmp(argv[1], "st-read") == 0) return st_read(argv[2], (size_t)atol(argv[3]), argv[4]);
    if (argc >= 5 && strcmp(argv[1], "sg-loop") == 0) {
        int at = 2, ro = 0;
        for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
            if (strcmp(argv[at], "--read-only") == 0) ro = 1;
            else if (strcmp(argv[at], "--direct") == 0) io_flags = SG_FLAG_DIRECT_IO;
            else if (strcmp(argv[at], "--mmap") == 0) io_flags = SG_FLAG_MMAP_IO;
            else break;
        }
        if (argc == at + 3) return sg_loop(ro, argv[at], (unsigned)atol(argv[at + 1]), argv[at + 2]);
    }
    if (argc >= 4 && strcmp(argv[1], "time") == 0) return time_command(argv[2], argv + 3);
    fprintf(stderr, "usage: benchtool write DEVICE SIZE COUNT | st-read DEVICE LENGTH OUT |\n"
                    "       sg-loop [--read-only] [--direct|--mmap] DEVICE LENGTH OUT | time RESULT COMMAND...\n");
    return 2;
}
