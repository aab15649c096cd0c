// SPDX-License-Identifier: MIT
#include "manager/sim/tape_image.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/tap_reader.h"
#include "manager/sim/image_check.h"
#include "manager/sim/regular_file.h"

namespace sim {

tape_image::tape_image() = default;

tape_image::~tape_image() {
    reader_.reset();
    ahead_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::string tape_image::where(std::uint64_t offset) const {
    return path_ + ": byte offset " + std::to_string(offset) + ": ";
}

std::string tape_image::message(const tap::problem& why) const {
    const std::string at = where(why.offset);
    const std::string record = "record of " + std::to_string(why.shape.length) + " bytes";
    switch (why.cause) {
    case tap::problem::unreadable:
        return at + (why.error != 0 ? std::strerror(why.error) : "unexpected end of file");
    case tap::problem::nothing_ends:
        return at + "no record or tapemark ends here";
    case tap::problem::none:
    case tap::problem::damage:
        break;
    }
    switch (why.shape.fit) {
    case tap::extent::torn:
        return at + "the file ends inside a length word";
    case tap::extent::cut_off:
        return at + record + " is cut off by the end of the file";
    case tap::extent::mismatch:
        return at + record + ": the closing length word does not match the leading one";
    case tap::extent::marker: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", why.shape.word);
        return at + "reserved marker value " + text + " where a length word should stand";
    }
    case tap::extent::whole:
        break;
    }
    return at + "unreadable";
}

tape_image::item tape_image::from(const tap::item& it) const {
    item out;
    out.offset = it.offset;
    out.next = it.next;
    out.length = it.length;
    switch (it.what) {
    case tap::kind::data:
        out.kind = item_kind::data;
        break;
    case tap::kind::error:
        out.kind = item_kind::bad;
        break;
    case tap::kind::tapemark:
        out.kind = item_kind::tapemark;
        break;
    default:  // the end of the medium, the end of the tape
        out.next = it.offset;
        break;
    }
    return out;
}

bool tape_image::take(tap::reader::step s, const tap::item& it, const tap::problem& why, item& out,
                      std::string& error) const {
    if (s == tap::reader::step::item) out = from(it);
    if (s != tap::reader::step::failed) return true;  // an item, or the end of the file
    error = message(why);
    return false;
}

bool tape_image::item_at(std::uint64_t offset, item& out, std::string& error) const {
    return parse(offset, out, error);
}

bool tape_image::item_before(std::uint64_t offset, item& out, std::string& error) const {
    out = item{};
    out.offset = out.next = offset;
    if (offset == 0) return true;  // the beginning of the tape
    tap::item it;
    tap::problem why;
    if (offset > end_) {
        why.cause = tap::problem::nothing_ends;
        why.offset = offset;
        error = message(why);
        return false;
    }
    return take(reader_->before(offset, it, why), it, why, out, error);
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
        if (!parse(at, it, error)) return false;
        at = it.next;
    }
    offset = at;
    return true;
}

// Once per READ and per item of the check: no more than the reader's step.
bool tape_image::parse(std::uint64_t offset, item& out, std::string& error) const {
    if (!checked_ || offset < end_) {
        tap::item it;
        const tap::reader::step s = reader_->at(offset, it, why_);
        if (s == tap::reader::step::item) {
            out = from(it);
            return true;
        }
        if (s == tap::reader::step::failed) {
            error = message(why_);
            return false;
        }
    }
    out = item{};  // the end of the recorded data, or of the file
    out.offset = out.next = offset;
    return true;
}

bool tape_image::read_data(const item& it, std::uint32_t count, std::uint8_t* into, std::string& error,
                           std::uint32_t* copied) const {
    tap::item record;
    record.offset = it.offset;
    record.next = it.next;
    record.length = it.length;
    std::uint32_t got = 0;
    const bool ok = reader_->data(record, count, into, got, why_);
    if (copied) *copied = got;
    if (!ok) error = message(why_);
    return ok;
}

void tape_image::close() {
    reader_.reset();
    ahead_.reset();
    behind_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    end_ = items_ = size_ = 0;
    checked_ = false;
    marks_.clear();
}

// Reads behind the reading ahead go to the file: the reader's windows
// overlap, a long record's data is read after its closing word, spacing
// back reads backwards.  Two reads in a row further behind than this, the
// second after the first (a rewind and a second pass, say), start the
// reading ahead anew there.
constexpr std::uint64_t kReadAheadRestart = 4u << 20;
constexpr std::size_t kReadAheadChunk = 128 * 1024;
constexpr std::size_t kReadAheadSlots = 4;

std::int64_t tape_image::read_ahead_of_tape(std::uint64_t offset, std::uint8_t* into, std::size_t n) const {
    const std::uint64_t k = offset / kReadAheadChunk;
    const bool far_behind = ahead_ && k + kReadAheadRestart / kReadAheadChunk < ahead_->walker_at();
    const bool reading_on_there = far_behind && behind_ && offset > behind_at_;
    behind_ = far_behind && !reading_on_there;
    behind_at_ = offset;
    if (reading_on_there) ahead_.reset();
    if (!ahead_) ahead_ = std::make_unique<read_ahead>(fd_, size_, kReadAheadChunk, kReadAheadSlots, 1, k);
    return ahead_->read(offset, into, n);  // behind it: from the file
}

bool tape_image::open(const std::string& path, std::string& error) {
    reader_.reset();
    ahead_.reset();
    behind_ = false;
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    end_ = items_ = size_ = 0;
    checked_ = false;
    marks_.clear();
    fd_ = open_regular_file(path, "", size_, error);
    if (fd_ < 0) return false;
    // The reader is used once the check below is done: a large image is
    // then read ahead of the tape's position.
    if (size_ >= kReadAheadFrom && std::thread::hardware_concurrency() > 1)
        reader_ = std::make_unique<tap::reader>(size_, [this](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
            return read_ahead_of_tape(offset, into, n);
        });
    else
        reader_ = std::make_unique<tap::reader>(size_, tap::file(fd_));
    // Walk the whole image once: a damaged one is refused now rather than
    // half-way through a copy.  A large one is read ahead on threads, as the
    // walk reads as much as a READ of every block.
    image_check check = check_image(fd_, size_, check_plan_for(size_, kMarkStride));
    if (!check.ok) {
        error = message(check.why);
        reader_.reset();
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    end_ = check.end;
    items_ = check.items;
    marks_ = std::move(check.marks);
    checked_ = true;
    return true;
}

}  // namespace sim
