// SPDX-License-Identifier: MIT
#include "app/record/record_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/share.h"

std::string record_utf8(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string record_inquiry_text(const std::string& raw) {
    // The field's text ends at its first NUL, as the C text it is read from.
    std::string s(raw.c_str());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && s[start] == ' ') ++start;
    return record_utf8(s.substr(start));
}

std::string record_time(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool record_write_atomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    // Created anew: never written through a hard link or into a FIFO left
    // under the temporary name.
    const int fd = platform::create_exclusive(temp.c_str(), O_WRONLY);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int e = w < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = e;
            return false;
        }
        done += std::size_t(w);
    }
    if ((::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return false;
    }
    return true;
}
