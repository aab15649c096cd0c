#include "manager/sim/tape_image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/tap_format.h"
#include "manager/sim/regular_file.h"

namespace sim {

tape_image::~tape_image() {
    if (fd_ >= 0) ::close(fd_);
    delete[] window_;
}

std::string tape_image::where(std::uint64_t offset) const {
    return path_ + ": byte offset " + std::to_string(offset) + ": ";
}

const std::uint8_t* tape_image::view(std::uint64_t offset, std::size_t n, bool backward) const {
    if (offset > size_ || n > size_ - offset || n > kWindow) return nullptr;
    if (offset < window_start_ || offset + n > window_start_ + window_len_) {
        window_len_ = 0;
        const std::size_t ahead = std::max(n, checked_ ? kWindow : kCheckWindow);
        // Spacing backwards asks for the words before the last ones asked for:
        // a window that ends here serves the next steps back too.
        const std::uint64_t start = backward && offset + n > ahead ? offset + n - ahead : backward ? 0 : offset;
        std::size_t want = std::size_t(std::min<std::uint64_t>(ahead, size_ - start));
        std::size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(fd_, window_ + got, want - got, off_t(start + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += std::size_t(r);
        }
        window_start_ = start;
        window_len_ = got;
        if (start + got < offset + n) return nullptr;
    }
    return window_ + (offset - window_start_);
}

bool tape_image::word_at(std::uint64_t offset, std::uint32_t& word, bool backward) const {
    const std::uint8_t* p = view(offset, tap::kWordSize, backward);
    if (p == nullptr) return false;
    word = tap::get_le32(p);
    return true;
}

bool tape_image::item_at(std::uint64_t offset, item& out, std::string& error) const {
    return parse(offset, out, error, true);
}

bool tape_image::item_before(std::uint64_t offset, item& out, std::string& error) const {
    out = item{};
    out.offset = out.next = offset;
    if (offset == 0) return true;  // the beginning of the tape
    auto nothing_ends_here = [&] {
        error = where(offset) + "no record or tapemark ends here";
        return false;
    };
    std::uint32_t word;
    if (offset > end_ || offset < tap::kWordSize || !word_at(offset - tap::kWordSize, word, true))
        return nothing_ends_here();
    std::uint64_t start = offset - tap::kWordSize;  // a tapemark
    if (word != tap::kTapemark) {
        if (word == tap::kEndOfMedium || (word & tap::kReservedMask)) return nothing_ends_here();
        // The leading length word stands the record's length before the
        // trailing one, or one byte further back for a padded odd record.
        const std::uint64_t length = word & tap::kLengthMask;
        const std::uint64_t unpadded = 2 * tap::kWordSize + length;
        std::uint32_t leading = 0;
        if (offset >= unpadded && word_at(offset - unpadded, leading, true) && leading == word)
            start = offset - unpadded;
        else if ((length & 1) && offset >= unpadded + 1 && word_at(offset - unpadded - 1, leading, true) &&
                 leading == word)
            start = offset - unpadded - 1;
        else
            return nothing_ends_here();
    }
    // Read forwards from there, the item must end here again: the two
    // directions agree on every layout, padded or not.
    if (!parse(start, out, error, false)) return false;
    if (out.kind == item_kind::end || out.next != offset) return nothing_ends_here();
    return true;
}

bool tape_image::offset_of(std::uint64_t index, std::uint64_t& offset, std::string& error, std::uint64_t from_index,
                           std::uint64_t from_offset) const {
    if (index >= items_) {
        offset = end_;
        return true;
    }
    std::uint64_t at_index = index / kMarkStride * kMarkStride;
    std::uint64_t at = marks_[index / kMarkStride];
    if (from_index <= index && from_index > at_index) {
        at_index = from_index;
        at = from_offset;
    }
    item it;
    for (; at_index < index; ++at_index) {
        if (!parse(at, it, error, false)) return false;
        at = it.next;
    }
    offset = at;
    return true;
}

bool tape_image::parse(std::uint64_t offset, item& out, std::string& error, bool read_ahead) const {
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
    if (checked_ && read_ahead) {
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

bool tape_image::read_data(const item& it, std::uint32_t count, std::uint8_t* into, std::string& error,
                           std::uint32_t* copied) const {
    count = std::min(count, it.length);
    std::uint64_t at = it.offset + tap::kWordSize;
    if (copied) *copied = 0;
    if (at >= window_start_ && at + count <= window_start_ + window_len_) {
        std::memcpy(into, window_ + (at - window_start_), count);
        if (copied) *copied = count;
        return true;
    }
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd_, into + got, count - got, off_t(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = where(at + got) + (n < 0 ? std::strerror(errno) : "unexpected end of file");
            if (copied) *copied = std::uint32_t(got);
            return false;
        }
        got += std::size_t(n);
    }
    if (copied) *copied = count;
    return true;
}

bool tape_image::open(const std::string& path, std::string& error) {
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    end_ = items_ = size_ = 0;
    checked_ = false;
    marks_.clear();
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
        if (items_ % kMarkStride == 0) marks_.push_back(at);
        ++items_;
        at = it.next;
    }
    end_ = at;
    checked_ = true;
    return true;
}

}  // namespace sim
