// SPDX-License-Identifier: MIT
#include "output/file_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/share.h"

namespace {

constexpr std::uint64_t kWriteBehindBatch = 8u << 20;

// Writes p[0, n); returns how many bytes went out, fewer once s.error is set.
std::size_t write_raw(file_sink& s, const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(s.fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            s.error = errno;
            break;
        }
        if (w == 0) {
            s.error = EIO;
            break;
        }
        done += std::size_t(w);
    }
    return done;
}

// Only a start: the kernel writes while the copy goes on.  Where the file
// system does not support it nothing changes.
void start_write_back(file_sink& s, std::uint64_t from, std::uint64_t n) {
    if (!s.write_behind) return;
    if (from < s.behind) s.behind = from;
    if (from + n - s.behind < kWriteBehindBatch) return;
    ::sync_file_range(s.fd, off_t(s.behind), off_t(from + n - s.behind), SYNC_FILE_RANGE_WRITE);
    s.behind = from + n;
}

// Cuts a torn item off after a failed write; when even that fails the file
// ends in a damaged item, and the sink says so.
void cut_back(file_sink& s, std::uint64_t to) {
    if (::ftruncate(s.fd, off_t(to)) == 0 && ::lseek(s.fd, off_t(to), SEEK_SET) == off_t(to)) return;
    s.torn = true;
    s.digest_lost = true;  // bytes behind `committed` stay: the running digest no longer matches
}

// False with errno (0 when the file ends early).
bool read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, p + got, n - got, off_t(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = 0;
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return true;
}

bool write_all(file_sink& s, const std::uint8_t* p, std::size_t n) {
    const std::size_t done = write_raw(s, p, n);
    if (s.error == 0) {
        start_write_back(s, s.committed, n);
        s.committed += n;
        return true;
    }
    // Keep the whole items that made it and cut a torn one off, so the file
    // stays a sequence of whole items.
    const std::size_t whole = s.whole_prefix ? s.whole_prefix(p, done) : 0;
    s.committed += whole;
    if (whole != done) cut_back(s, s.committed);
    return false;
}

}  // namespace

bool sink_create(file_sink& s, const char* name, std::size_t capacity, bool readable,
                 std::size_t (*whole_prefix)(const std::uint8_t*, std::size_t)) {
    return sink_open(s, name, capacity, readable, whole_prefix, false) && sink_truncate(s);
}

bool sink_open(file_sink& s, const char* name, std::size_t capacity, bool readable,
               std::size_t (*whole_prefix)(const std::uint8_t*, std::size_t), bool exclusive) {
    s = file_sink{};
    s.name = name;
    s.whole_prefix = whole_prefix;
    // A symbolic link is not followed (it could point anywhere), and only a
    // regular file is written: a device or FIFO would take the image and
    // keep nothing.
    const int mode = (readable ? O_RDWR : O_WRONLY) | O_NOFOLLOW;
    // Made here, or found: only a file the copy made itself is removed
    // again when the copy ends before writing anything (sink_discard).
    // Never blocking in the open (a FIFO), and only a regular file.
    for (int tries = 0; s.fd < 0 && tries < 3; ++tries) {
        s.fd = platform::open_regular(name, mode | O_CREAT | O_EXCL);
        if (s.fd >= 0) {
            s.created = true;
            break;
        }
        if (errno != EEXIST || exclusive) return false;
        s.fd = platform::open_regular(name, mode);
        // Gone again in between: made anew.
        if (s.fd < 0 && errno != ENOENT) return false;
    }
    if (s.fd < 0) return false;
    struct stat st {};
    if (::fstat(s.fd, &st) != 0) {
        const int e = errno;
        ::close(s.fd);
        s.fd = -1;
        errno = e;
        return false;
    }
    s.replace = st.st_nlink > 1;
    s.readable = readable;
    s.buf = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (s.buf == nullptr) {
        int e = errno;
        ::close(s.fd);
        s.fd = -1;
        errno = e;
        return false;
    }
    s.capacity = capacity;
    return true;
}

bool sink_flush(file_sink& s) {
    if (s.error != 0) return false;
    if (s.used == 0) return true;
    bool ok = write_all(s, s.buf, s.used);
    s.used = 0;
    return ok;
}

bool sink_last_item(file_sink& s, const void* data, std::size_t n) {
    if (s.fd < 0) return false;
    if (s.error == 0) {
        sink_item(s, data, n);
        return sink_flush(s);
    }
    if (s.torn || ::lseek(s.fd, off_t(s.committed), SEEK_SET) != off_t(s.committed)) return false;
    // What was still buffered at the fault is gone; the item goes behind
    // what the file holds, and a piece of it is cut off again.
    const int first = s.error;
    s.error = 0;
    s.used = 0;
    const bool ok = write_all(s, static_cast<const std::uint8_t*>(data), n);
    s.error = first;
    return ok;
}

bool sink_flush_prefix(file_sink& s, std::size_t n) {
    if (s.error != 0) return false;
    if (n == 0) return true;
    bool ok = write_all(s, s.buf, n);
    std::memmove(s.buf, s.buf + n, s.used - n);
    s.used -= n;
    return ok;
}

void sink_bytes(file_sink& s, const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0 && s.error == 0) {
        if (s.used == s.capacity && !sink_flush(s)) return;
        std::size_t k = std::min(n, s.capacity - s.used);
        std::memcpy(s.buf + s.used, p, k);
        s.used += k;
        p += k;
        n -= k;
    }
}

void sink_flush_if_older(file_sink& s, std::int64_t now_ns, std::int64_t age_ns) {
    if (s.used == 0) {
        s.last_flush = now_ns;
        return;
    }
    if (now_ns - s.last_flush >= age_ns) {
        sink_flush(s);
        s.last_flush = now_ns;
    }
}

void sink_item(file_sink& s, const void* data, std::size_t n) { sink_item2(s, data, n, nullptr, 0, nullptr, 0); }

void sink_item2(file_sink& s, const void* a, std::size_t na, const void* b, std::size_t nb, const void* c,
                std::size_t nc) {
    if (s.error != 0) return;
    const std::size_t n = na + nb + nc;
    if (s.used + n > s.capacity && !sink_flush(s)) return;
    if (n > s.capacity) {
        // Larger than the buffer (a long tape block): straight out, whole
        // or not at all.
        const std::uint64_t start = s.committed;
        const iovec parts[3] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}, {const_cast<void*>(c), nc}};
        std::size_t done = 0;
        while (done < n) {
            std::size_t skip = done;
            iovec rest[3];
            int k = 0;
            for (const iovec& v : parts) {
                if (skip >= v.iov_len) {
                    skip -= v.iov_len;
                    continue;
                }
                rest[k++] = iovec{static_cast<std::uint8_t*>(v.iov_base) + skip, v.iov_len - skip};
                skip = 0;
            }
            const ssize_t w = ::writev(s.fd, rest, k);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                s.error = w < 0 ? errno : EIO;
                cut_back(s, start);
                return;
            }
            done += std::size_t(w);
        }
        s.committed += n;
        start_write_back(s, start, n);
        return;
    }
    std::memcpy(s.buf + s.used, a, na);
    if (nb) std::memcpy(s.buf + s.used + na, b, nb);
    if (nc) std::memcpy(s.buf + s.used + na + nb, c, nc);
    s.used += n;
}

void sink_item_from_file(file_sink& s, const void* head, std::size_t nh, int fd, std::uint64_t n, const void* tail,
                         std::size_t nt) {
    if (s.error != 0) return;
    const std::uint64_t total = nh + n + nt;
    if (s.used + total > s.capacity && !sink_flush(s)) return;
    if (total <= s.capacity) {
        std::uint8_t* p = s.buf + s.used;
        std::memcpy(p, head, nh);
        if (!read_at(fd, p + nh, std::size_t(n), 0)) {
            const int e = errno != 0 ? errno : EIO;
            sink_flush(s);  // the whole items before it still reach the file
            if (s.error == 0) {
                s.error = e;
                s.source_unread = true;
            }
            return;
        }
        std::memcpy(p + nh + n, tail, nt);
        s.used += std::size_t(total);
        return;
    }
    // Larger than the buffer, which is empty now: it carries the item out
    // piece by piece, so memory stays the same whatever the item's size.
    const std::uint64_t start = s.committed;
    std::uint64_t data_done = 0;
    bool head_done = false, tail_done = false;
    while (!tail_done) {
        std::size_t at = 0;
        if (!head_done) {
            std::memcpy(s.buf, head, nh);
            at = nh;
            head_done = true;
        }
        const auto k = std::size_t(std::min<std::uint64_t>(n - data_done, s.capacity - at));
        if (k > 0 && !read_at(fd, s.buf + at, k, data_done)) {
            s.error = errno != 0 ? errno : EIO;
            s.source_unread = true;
            break;
        }
        at += k;
        data_done += k;
        if (data_done == n && at + nt <= s.capacity) {
            std::memcpy(s.buf + at, tail, nt);
            at += nt;
            tail_done = true;
        }
        if (write_raw(s, s.buf, at) != at) break;
        s.committed += at;
    }
    if (s.error != 0) {
        // No torn item: the file ends with the last whole one again.
        if (s.committed != start) s.digest_lost = true;  // pieces were counted before the fault
        s.committed = start;
        cut_back(s, start);
        return;
    }
    start_write_back(s, start, total);
}

bool sink_close(file_sink& s) {
    if (s.fd < 0) return s.error == 0;
    sink_flush(s);
    if (s.error == 0 && ::fsync(s.fd) != 0 && errno != EINVAL && errno != EROFS) s.error = errno;
    if (::close(s.fd) != 0 && s.error == 0) s.error = errno;
    s.fd = -1;
    std::free(s.buf);
    s.buf = nullptr;
    return s.error == 0;
}

namespace {

// A new file under the sink's name in place of one with other names: what
// those names hold stays as it was.
bool replace_file(file_sink& s) {
    const std::string temp = s.name + ".tmp";
    const int fd = platform::create_exclusive(temp.c_str(), s.readable ? O_RDWR : O_WRONLY);
    if (fd < 0) return false;
    // Locked before it takes the name: a second copy that opens it then
    // finds it being written.
    if ((s.locked && ::flock(fd, LOCK_EX | LOCK_NB) != 0) || ::rename(temp.c_str(), s.name.c_str()) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = e;
        return false;
    }
    ::close(s.fd);
    s.fd = fd;
    s.replace = false;
    return true;
}

}  // namespace

bool sink_truncate(file_sink& s) {
    if (s.replace) {
        if (!replace_file(s)) return false;
        s.committed = 0;
        return true;
    }
    if (::ftruncate(s.fd, 0) != 0) return false;
    s.committed = 0;
    return true;
}

bool sink_cut(file_sink& s, std::uint64_t size) {
    if (s.replace) {
        errno = EMLINK;
        return false;
    }
    if (::ftruncate(s.fd, off_t(size)) != 0 || ::lseek(s.fd, off_t(size), SEEK_SET) < 0) return false;
    s.committed = size;
    // What the file held before (a resumed copy) was never hashed on its
    // way out: the digest is taken from the whole file at the close.
    s.digest_lost = true;
    return true;
}

bool sink_lock(file_sink& s) {
    s.locked = ::flock(s.fd, LOCK_EX | LOCK_NB) == 0;
    return s.locked;
}

std::uint64_t sink_stored_size(const file_sink& s) {
    struct stat st {};
    return s.fd >= 0 && ::fstat(s.fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

void sink_discard(file_sink& s) {
    if (s.fd >= 0 && s.created) {
        // Only the file still at that name: never one that replaced it.
        struct stat open_file {}, at_name {};
        if (::fstat(s.fd, &open_file) == 0 && ::lstat(s.name.c_str(), &at_name) == 0 &&
            open_file.st_dev == at_name.st_dev && open_file.st_ino == at_name.st_ino && open_file.st_size == 0)
            ::unlink(s.name.c_str());
    }
    sink_abandon(s);
}

void sink_abandon(file_sink& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    std::free(s.buf);
    s.buf = nullptr;
}

const char* sink_reason(const file_sink& s) { return s.error == 0 ? "" : std::strerror(s.error); }
