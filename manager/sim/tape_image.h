// SPDX-License-Identifier: MIT
// A .tap image as the tape of an emulated drive.
//
// The image is checked once from end to end when it is opened (a large one
// read ahead on threads: manager/sim/image_check.h), then read record by
// record from the current position; both go by the shared reader's rules
// (common/tap_reader.h), and keep nothing of the image in memory but a few
// windows, so images of any size work.
// The recorded data ends at the end-of-medium word or at the end of the file;
// anything behind the end-of-medium word (such as an appended log record) is
// not part of the tape.
//
// The tape can be read backwards too, for spacing towards the beginning;
// and the check notes the offset of every 4096th item, so that a position
// can be found without walking the tape from its beginning.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/tap_reader.h"
#include "manager/sim/read_ahead.h"

namespace sim {

class tape_image {
public:
    enum class item_kind { data, bad, tapemark, end };

    struct item {
        item_kind kind = item_kind::end;
        std::uint32_t length = 0;      // record length (data and bad records)
        std::uint64_t offset = 0;      // where the item's first length word stands
        std::uint64_t next = 0;        // where the following item starts
    };

    tape_image();
    ~tape_image();
    tape_image(const tape_image&) = delete;
    tape_image& operator=(const tape_image&) = delete;

    // Opens and checks the image; false with a message naming the file, the
    // byte offset and the cause when it cannot be used.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    void close();
    const std::string& path() const { return path_; }

    // The item that starts at `offset` (an offset returned as `next` by an
    // earlier call, or 0).  false on a read error.
    bool item_at(std::uint64_t offset, item& out, std::string& error) const;
    // The item that ends at `offset` (an item's offset or `next`, or the end
    // offset); kind end at offset 0, the beginning of the tape.  false on a
    // read error or when no item ends there.
    bool item_before(std::uint64_t offset, item& out, std::string& error) const;
    // The offset of item number `index` (item_count() and beyond: the end
    // offset), walking from the nearest noted offset, or from the item
    // `from_index` at `from_offset` when that is nearer below it.
    bool offset_of(std::uint64_t index, std::uint64_t& offset, std::string& error, std::uint64_t from_index = 0,
                   std::uint64_t from_offset = 0) const;
    // Copies the first `count` bytes (at most the record's length) of a
    // record's data; false on a read error.  `copied` (when given) receives
    // the bytes put into `into` either way.
    bool read_data(const item& it, std::uint32_t count, std::uint8_t* into, std::string& error,
                   std::uint32_t* copied = nullptr) const;

    std::uint64_t end_offset() const { return end_; }
    std::uint64_t item_count() const { return items_; }

private:
    bool parse(std::uint64_t offset, item& out, std::string& error) const;
    item from(const tap::item& it) const;
    // What a step of the reader gives: the item (kind end at the end of the
    // file), or false with the message.
    bool take(tap::reader::step step, const tap::item& it, const tap::problem& why, item& out, std::string& error) const;
    // The message for what the reader found wrong, after the file and offset.
    std::string message(const tap::problem& why) const;
    std::string where(std::uint64_t offset) const;

    // The reader's reads for a large image: ahead of the tape's position on
    // a thread of the drive's own while it is read forwards.
    std::int64_t read_ahead_of_tape(std::uint64_t offset, std::uint8_t* into, std::size_t n) const;

    mutable std::unique_ptr<tap::reader> reader_;
    mutable std::unique_ptr<read_ahead> ahead_;
    mutable bool behind_ = false;         // the last read was far behind the reading ahead
    mutable std::uint64_t behind_at_ = 0;  // where the last read began
    mutable tap::problem why_;  // the reader's latest verdict, kept to spare its making per step

    static constexpr std::uint64_t kMarkStride = 4096;
    std::vector<std::uint64_t> marks_;  // offset of item k * kMarkStride

    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;   // bytes in the file
    std::uint64_t end_ = 0;    // offset of the end of the recorded data
    std::uint64_t items_ = 0;  // records and tapemarks before it
    bool checked_ = false;     // end_ and items_ are known
};

}  // namespace sim
