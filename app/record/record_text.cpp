// SPDX-License-Identifier: MIT
#include "app/record/record_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/share.h"

namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when the byte there
// begins none (Unicode's table of well-formed byte sequences).
std::size_t sequence_at(const std::string& s, std::size_t at) {
    // Past the end this yields 0, which is no continuation byte, so a sequence cut off by the end
    // of the string fails the range checks below.
    const auto byte = [&](std::size_t i) { return at + i < s.size() ? (unsigned char)s[at + i] : 0u; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
    // C0 and C1 could only begin overlong forms and are left out. The narrowed second byte does
    // the rest: after E0 and F0 it bars overlong forms, after ED the surrogates, after F4 anything
    // above U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Each bad byte gets its own U+FFFD, so the result can be up to three times as long as the input.
std::string record_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = sequence_at(bytes, at);
        if (n == 0) {
            out += kReplacement;
            // Only one byte is skipped, so good text behind a broken lead byte survives: E2 41
            // becomes U+FFFD and "A".
            ++at;
        } else {
            out.append(bytes, at, n);
            at += n;
        }
    }
    return out;
}

bool record_is_utf8(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = sequence_at(bytes, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string record_hex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would give a negative index. E9 splits into 14 and 9,
    // hence "e9".
    for (unsigned char c : bytes) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    return out;
}

// Upper-case digits and odd lengths are refused, as record_hex produces neither. `bytes` is
// assigned only once the whole text has been decoded.
bool record_from_hex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0) return false;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi << 4 | lo);
    }
    bytes = out;
    return true;
}

std::string record_inquiry_bytes(const std::string& raw) {
    // The field's text ends at its first NUL, as the C text it is read from.
    std::string s(raw.c_str());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // A field of nothing but blanks is already empty here, so the result is "".
    std::size_t start = 0;
    while (start < s.size() && s[start] == ' ') ++start;
    return s.substr(start);
}

std::string record_inquiry_text(const std::string& raw) { return record_utf8(record_inquiry_bytes(raw)); }

std::string record_time(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool record_time_from(const std::string& text, std::time_t& t) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Text left over after the Z is refused.
    if (end == nullptr || *end != '\0') return false;
    t = ::timegm(&tm);
    // Writing the time again catches what strptime and timegm let through: 2026-02-30 is
    // normalised to 2 March and no longer matches. `t` has been set even when this returns false,
    // so use it only on true.
    return record_time(t) == text;
}

namespace {

// The temporary file's sink: its bytes go out 64 KiB at a time.
class file_sink final : public record_sink {
public:
    explicit file_sink(int fd) : fd_(fd) { buffer_.reserve(kChunk); }
    // Flushing before a piece that would not fit keeps the bytes in order, also when a piece of 64
    // KiB or more bypasses the buffer. With 65000 bytes held, a piece of 1000 exceeds 65536: the
    // 65000 go out and the 1000 are buffered.
    void put(std::string_view piece) override {
        if (failed()) return;
        if (buffer_.size() + piece.size() > kChunk) flush();
        if (piece.size() >= kChunk) write_all(piece);
        else buffer_.append(piece);
    }
    // Must be called once after the last put, and before failed() is asked for the final answer,
    // since the last bytes are still in the buffer until then.
    void flush() {
        write_all(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    void write_all(std::string_view bytes) {
        // A write may take only part of the bytes, so the rest is offered again. A return of 0
        // counts as EIO, as retrying it could loop for ever.
        while (!failed() && !bytes.empty()) {
            const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail(w < 0 ? errno : EIO);
            else bytes.remove_prefix(std::size_t(w));
        }
    }
    int fd_;
    std::string buffer_;
};

}  // namespace

bool record_write_atomically(const std::string& path, const std::string& text) {
    return record_write_atomically(path, [&text](record_sink& out) {
        out.put(text);
        return true;
    });
}

bool record_write_atomically(const std::string& path, const std::function<bool(record_sink&)>& write) {
    const std::string temp = path + ".tmp";
    // Created anew: never written through a hard link or into a FIFO left
    // under the temporary name.
    const int fd = platform::create_exclusive(temp.c_str(), O_WRONLY);
    if (fd < 0) return false;
    file_sink out(fd);
    const bool made = write(out);
    // Set before the flush, which then writes nothing more, and errno is taken before another call
    // can change it. An earlier error of the sink is kept, since fail() holds the first.
    if (!made) out.fail(errno);
    out.flush();
    if (out.failed()) {
        ::close(fd);
        ::unlink(temp.c_str());
        // Restored last, because close and unlink may overwrite errno.
        errno = out.error();
        return false;
    }
    if ((::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return false;
    }
    // Comes after the sync, so `path` does not get the new file's name before its bytes were sent
    // to the disk. The temporary file stands in the same directory because rename cannot cross
    // file systems.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return false;
    }
    return true;
}
