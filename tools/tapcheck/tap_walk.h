// SPDX-License-Identifier: MIT
// The walk over a .tap image that tapcheck makes: every item's length words
// checked, the structure told in the words scsi2tap's log uses ("%u x %u
// bytes" run lines, "Tapemark hit at block %lu", "Medium error hit at block
// %lu"), the convention for odd-length records found out, and the first
// damage located by its byte offset.
//
// Block numbers count every item from the start of the tape, records and
// tapemarks alike, as a drive's READ POSITION does; so the numbers match
// those of the log that a copy of the same tape wrote.
//
// The walk reads the image through the shared reader (common/tap_reader.h),
// which holds one window of it at a time: images of any size can be checked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/tap_reader.h"

namespace tapcheck {

// How odd-length records are stored.  `none` when the image holds no odd
// record: then it reads the same under either convention.
enum class odd_records { none, unpadded, padded };

struct walk_result {
    enum status_t {
        sound,       // whole items, the end-of-medium word, at most a log record behind it
        unfinished,  // whole items, but no end-of-medium word (a copy cut short)
        damaged,     // something that is not a whole item, at damage_offset
        unreadable,  // the read function failed
    } status = sound;
    std::uint64_t damage_offset = 0;
    std::string problem;               // what is wrong there, for a person

    odd_records convention = odd_records::none;
    std::uint64_t data_records = 0;
    std::uint64_t error_records = 0;
    std::uint64_t tapemarks = 0;
    std::uint64_t whole_end = 0;       // where the last whole item ends

    // Where the error records stand: the blocks a copy could not read.
    struct error_record {
        std::uint64_t block;
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::vector<error_record> errors;

    bool end_of_medium = false;
    std::uint64_t end_of_medium_offset = 0;
    // More end-of-medium words directly behind the first (SIMH's own
    // converter writes two): a note, not damage.
    std::uint64_t extra_end_of_medium = 0;
    bool log_record = false;
    std::uint64_t log_offset = 0;      // of the log's first byte
    std::uint32_t log_length = 0;
};

// Reads exactly n bytes at offset into `into`; false when it cannot.
using read_fn = std::function<bool(std::uint64_t offset, std::uint8_t* into, std::size_t n)>;
// Receives each line of the structure (without a line end).
using line_fn = std::function<void(const std::string& line)>;

// Receives each item of the tape before the end-of-medium word (records and
// tapemarks, in order) with the reader, to fetch a record's data.
using item_fn = std::function<void(const tap::item& it, tap::reader& from)>;

// Walks an image of `size` bytes.  `line` and `visit` may be empty.
walk_result walk(std::uint64_t size, const read_fn& read, const line_fn& line, const item_fn& visit = {});

// The same over bytes in memory, the lines collected when `lines` is given.
walk_result walk_bytes(const std::uint8_t* data, std::size_t n, std::vector<std::string>* lines = nullptr);

// "unpadded", "padded" or "none".
const char* convention_name(odd_records c);

}  // namespace tapcheck
