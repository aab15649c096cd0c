// SPDX-License-Identifier: MIT
#include "manager/sim/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

}  // namespace

int open_regular_file(const std::string& path, const std::string& what, std::uint64_t& size, std::string& error) {
    const std::string role = what.empty() ? "" : " " + what;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer before fstat could refuse it.  It changes nothing for a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": cannot open" + role + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = path + ": cannot open" + role + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ":" + (what.empty() ? "" : " " + what + " is") + " not a regular file (" + kind_of(st.st_mode) +
                ")";
        ::close(fd);
        return -1;
    }
    size = std::uint64_t(st.st_size);
    return fd;
}

}  // namespace sim
