// SPDX-License-Identifier: MIT
// The events a copy's record names, as ranges: consecutive events of one
// kind with the same facts (tape file, bytes expected and delivered), each
// on the block and the item behind the one before, are one range.  A tape
// that fails in stretches gives a few ranges however many blocks it loses;
// the facts of a block that differs start a range of its own.
//
// A copy may name millions of events: the closed ranges go, a batch at a
// time, to a temporary file of their own (unnamed, in the record's folder)
// and are read back as the record is written, so that memory stays flat.
// Without that folder, or when the file cannot be made, they stay in
// memory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/record/record_kinds.h"

struct event_range {
    event_kind kind = event_kind::error_record;
    std::uint32_t file = 1;      // the tape file, 1 first
    std::uint32_t item = 0;      // the first block's image item, 1 first (0: an interrupted copy's, after --resume)
    std::uint32_t expected = 0;  // bytes per block, as the drive reported it
    std::uint32_t delivered = 0; // bytes per block that arrived
    std::uint64_t block = 0;     // the first block's position, as the log names it
    std::uint64_t count = 1;     // blocks

    std::uint32_t last_item() const { return std::uint32_t(item + count - 1); }
    std::uint64_t last_block() const { return block + count - 1; }
    // Whether `next`, one event, continues this range.  Events with item
    // 0 (told again from an interrupted copy's log) stand alone.
    bool continued_by(const event_range& next) const;
};

class event_ranges {
public:
    event_ranges() = default;
    ~event_ranges();
    event_ranges(event_ranges&& other) noexcept;
    event_ranges& operator=(event_ranges&& other) noexcept;
    event_ranges(const event_ranges&) = delete;
    event_ranges& operator=(const event_ranges&) = delete;

    // Closed ranges are kept in a temporary file in `folder` from now on.
    void keep_in(const std::string& folder);
    // One event (count 1) in the order read.
    void add(const event_range& e);
    // Every range in order, the open one last; false (errno) when the
    // temporary file cannot be read back, or `f` says stop.
    bool each(const std::function<bool(const event_range&)>& f) const;
    // Only the events of the first `items` items stay, and those of item
    // 0 (the image lost the rest to a failed write).  false (errno) when
    // the temporary file cannot be read back.
    bool keep_items(std::uint64_t items);

    std::uint64_t losses() const { return losses_; }        // blocks, in ranges of a loss
    std::uint64_t not_whole() const { return not_whole_; }  // of them, those kept cut short
    std::uint64_t one_byte() const { return one_byte_; }    // of them, 1-byte blocks read as tapemarks
    std::uint64_t ranges() const { return ranges_; }

private:
    void close_open();
    void spill();
    void count(const event_range& r);

    std::string folder_;
    int fd_ = -1;                 // the temporary file, -1 none
    std::uint64_t spilled_ = 0;   // ranges in it
    std::vector<event_range> held_;  // closed ranges behind those in the file
    event_range open_{};
    bool has_open_ = false;
    std::uint64_t losses_ = 0, not_whole_ = 0, one_byte_ = 0, ranges_ = 0;
};
