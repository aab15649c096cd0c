#include "manager/sim/tape_image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "manager/sim/regular_file.h"
#include "output/tap_format.h"

namespace sim {

tape_image::~tape_image() {
    if (fd_ >= 0) ::close(fd_);
    delete[] window_;
}

std::string tape_image::where(std::uint64_t offset) const {
    return path_ + ": byte offset " + std::to_string(offset) + ": ";
}

const std::uint8_t* tape_image::view(std::uint64_t offset, std::size_t n) const {
    if (offset + n > size_ || n > kWindow) return nullptr;
    if (offset < window_start_ || offset + n > window_start_ + window_len_) {
        window_len_ = 0;
        const std::size_t ahead = std::max(n, checked_ ? kWindow : kCheckWindow);
        std::size_t want = std::size_t(std::min<std::uint64_t>(ahead, size_ - offset));
        std::size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(fd_, window_ + got, want - got, off_t(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += std::size_t(r);
        }
        window_start_ = offset;
        window_len_ = got;
        if (got < n) return nullptr;
    }
    return window_ + (offset - window_start_);
}

bool tape_image::word_at(std::uint64_t offset, std::uint32_t& word) const {
    const std::uint8_t* p = view(offset, tap::kWordSize);
    if (p == nullptr) return false;
    word = tap::get_le32(p);
    return true;
}

bool tape_image::item_at(std::uint64_t offset, item& out, std::string& error) const {
    out = item{};
    out.offset = offset;
    out.next = offset;
    if (checked_ && offset >= end_) return true;  // end of the recorded data
    if (offset == size_) return true;
    std::uint32_t word;
    if (!word_at(offset, word)) {
        error = where(offset) + "the file ends inside a length word";
        return false;
    }
    if (word == tap::kEndOfMedium) return true;
    if (word == tap::kTapemark) {
        out.kind = item_kind::tapemark;
        out.next = offset + tap::kWordSize;
        return true;
    }
    if (word & tap::kReservedMask) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", word);
        error = where(offset) + "reserved marker value " + text + " where a length word should stand";
        return false;
    }
    const std::uint32_t length = word & tap::kLengthMask;
    const std::uint64_t data = offset + tap::kWordSize;
    if (data + length + tap::kWordSize > size_) {
        error = where(offset) + "record of " + std::to_string(length) + " bytes is cut off by the end of the file";
        return false;
    }
    // Reading in tape order, the whole item (and a pad byte) comes in one
    // read when it fits the window, ready for read_data.
    if (checked_) {
        const std::uint64_t whole = std::min<std::uint64_t>(2 * tap::kWordSize + length + 1, size_ - offset);
        view(offset, std::size_t(std::min<std::uint64_t>(whole, kWindow)));
    }
    std::uint32_t trailing = 0;
    std::uint64_t closing = data + length;
    bool found = word_at(closing, trailing) && trailing == word;
    if (!found && (length & 1)) {
        closing += 1;  // the standard pad byte behind an odd record
        found = word_at(closing, trailing) && trailing == word;
    }
    if (!found) {
        error = where(offset) + "record of " + std::to_string(length) +
                " bytes: the closing length word does not match the leading one";
        return false;
    }
    out.kind = (word & tap::kErrorFlag) ? item_kind::bad : item_kind::data;
    out.length = length;
    out.next = closing + tap::kWordSize;
    return true;
}

bool tape_image::read_data(const item& it, std::uint32_t count, std::uint8_t* into, std::string& error) const {
    count = std::min(count, it.length);
    std::uint64_t at = it.offset + tap::kWordSize;
    if (at >= window_start_ && at + count <= window_start_ + window_len_) {
        std::memcpy(into, window_ + (at - window_start_), count);
        return true;
    }
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd_, into + got, count - got, off_t(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = where(at + got) + (n < 0 ? std::strerror(errno) : "unexpected end of file");
            return false;
        }
        got += std::size_t(n);
    }
    return true;
}

bool tape_image::open(const std::string& path, std::string& error) {
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    end_ = items_ = size_ = 0;
    checked_ = false;
    window_len_ = 0;
    if (window_ == nullptr) window_ = new std::uint8_t[kWindow];
    fd_ = open_regular_file(path, "", size_, error);
    if (fd_ < 0) return false;
    // Walk the whole image once: a damaged one is refused now rather than
    // half-way through a copy.
    std::uint64_t at = 0;
    item it;
    while (true) {
        if (!item_at(at, it, error)) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        if (it.kind == item_kind::end) break;
        ++items_;
        at = it.next;
    }
    end_ = at;
    checked_ = true;
    return true;
}

}  // namespace sim
