// SPDX-License-Identifier: MIT
#include "platform/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct held_file {
    dev_t dev;
    ino_t ino;
    std::string resolved;  // the absolute path without links, "" when unknown
    share_holder holder;
};

std::mutex share_lock;
std::vector<held_file> held;

// The absolute path without symbolic links or dot components; a name that
// does not exist is resolved through its directory.  "" when even that
// does not exist.
std::string resolved_path(const std::string& path) {
    char out[PATH_MAX];
    if (::realpath(path.c_str(), out) != nullptr) return out;
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == ".." || ::realpath(dir.c_str(), out) == nullptr) return "";
    const std::string d = out;
    return (d == "/" ? "" : d) + "/" + base;
}

void hold(const std::string& path, share_holder h) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> guard(share_lock);
    for (const held_file& f : held)
        if (f.dev == st.st_dev && f.ino == st.st_ino && f.holder.written == h.written) return;
    held.push_back(held_file{st.st_dev, st.st_ino, resolved_path(path), std::move(h)});
}

}  // namespace

void share_hold(const std::string& path, const std::string& what, const std::string& use) {
    hold(path, share_holder{path, what, use, false});
}

void share_hold_written(const std::string& path, const std::string& what, const std::string& use) {
    hold(path, share_holder{path, what, use, true});
}

void share_release_written() {
    std::lock_guard<std::mutex> guard(share_lock);
    std::erase_if(held, [](const held_file& f) { return f.holder.written; });
}

void share_release_all() {
    std::lock_guard<std::mutex> guard(share_lock);
    held.clear();
}

std::optional<share_holder> share_find(const std::string& path) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const std::string resolved = exists ? "" : resolved_path(path);
    std::lock_guard<std::mutex> guard(share_lock);
    for (const held_file& f : held) {
        if (exists ? f.dev == st.st_dev && f.ino == st.st_ino : !resolved.empty() && f.resolved == resolved)
            return f.holder;
    }
    return std::nullopt;
}

bool share_is_held(const std::string& path, std::string& holder) {
    const std::optional<share_holder> h = share_find(path);
    if (!h) return false;
    holder = h->path;
    return true;
}

int open_regular(const char* path, int flags, unsigned mode) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode_t(mode));
    if (fd < 0) {
        // A FIFO opened for writing without a reader, or a device without
        // its driver: no regular file either way.
        if (errno == ENXIO) errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = e;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
    }
    return fd;
}

int create_exclusive(const char* path, int flags, unsigned mode) {
    const int excl = flags | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = open_regular(path, excl, mode);
    if (fd < 0 && errno == EEXIST) {
        // Unlinking takes only the name: a hard link's other name, or the
        // file a symbolic link points to, keeps its bytes.
        if (::unlink(path) != 0 && errno != ENOENT) return -1;
        fd = open_regular(path, excl, mode);
    }
    return fd;
}

}  // namespace platform
