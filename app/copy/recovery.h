// SPDX-License-Identifier: MIT
// Retries (--retries N): a block that ends with a medium error, or that could
// not be read whole, is read again after backing up one block, up to N times.
// Each retry is reported; the tape's position is checked around every one
// where the drive reports positions, so a retry never skips or repeats a
// block.  When backing up proves impossible this is said once and the copy
// goes on without retries.
#pragma once
#include <cstdint>
#include <string>

#include "app/copy/context.h"
#include "scsi/block_read.h"

// read_whole_block into the copy's buffer at its request length, and the
// retries when they are asked for and the read failed: the read that
// stands for the block.  Its `transferred` is 0 when a misplaced retry
// brought another block's bytes into the buffer.  The copy's open run is
// reported before the first line this reports.
read_result read_with_retries(copy_context& c);

// After a read during which the connection to the drive was lost and made
// again: where the block begins, to read it again there, or why that
// cannot be known.  `now` is the drive's answer to READ POSITION then; the
// loop last saw the drive know its position `known_block` with
// `known_items` items read, and has read `items_read` items now.  Pure.
struct lost_read_check {
    bool read_again = false;
    bool locate = false;        // the tape is elsewhere: LOCATE to `block` first
    std::uint32_t block = 0;    // where the lost block begins
    const char* why = nullptr;  // when not read again: the reason, in words
};
lost_read_check check_lost_read(const tape_position& now, std::uint32_t known_block, std::uint32_t known_items,
                                std::uint32_t items_read);

// read_with_retries, watching the connection to the drive
// (connection_events): a read during which it was lost and made again is
// read again where the block begins, as check_lost_read finds it.  When
// that cannot be done, `why` says why and the result stands for nothing.
read_result read_watching_connection(copy_context& c, std::string& why);
