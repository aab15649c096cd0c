// SPDX-License-Identifier: MIT
// Fixed-block reading: READ(6) with FIXED set asks the drive for many blocks
// of the current block length at once, and the blocks come back one by one,
// each a read_result as read_whole_block gives it, so that the copy keeps
// one record per block whichever mode reads it.
//
// A transfer that ends early (a filemark, the end of data, a medium error,
// a block of another length, the drive gone not ready) delivers the blocks
// before it, counted from the information field (the residue in blocks),
// and then one item for what ended it: a tapemark, the end of data, the
// failing block, the block of another length (read again in variable mode
// where the drive allows it, else kept as what arrived), the stop.  Blocks
// whose bytes did not all arrive (an adapter that lost some) are read again
// by the next READ, the tape spaced back over them, where that can be done.
#pragma once
#include <cstdint>
#include <vector>

#include "scsi/block_read.h"

// The longest transfer a fixed READ makes: at least this many bytes when the
// bounds allow (a drive streams only when it is asked for enough).
constexpr std::uint32_t kFixedTransferGoal = 65536;

// The blocks per READ for `block_length`: enough for kFixedTransferGoal,
// no more than the adapter's longest transfer (`max_transfer`, 0: none)
// allows, and at most the 24-bit count.  At least 1.  Pure.
std::uint32_t fixed_blocks_per_read(std::uint32_t block_length, std::uint32_t max_transfer);

// What a fixed READ of `count` blocks left behind, from its status, its
// sense and the bytes the manager says arrived.  Pure.
struct fixed_decision {
    std::uint32_t blocks = 0;  // whole blocks delivered before whatever ended the transfer
    // What ends it, after those blocks: kOutcomeData when nothing did (all
    // `count` arrived, or the drive reported something that is no item such
    // as a recovered error or the early warning), else the outcome of the
    // item that follows them.
    std::uint8_t end = kOutcomeData;
    bool wrong_length = false;  // the block behind `blocks` is not of the fixed length (ILI)
    bool recovered = false;     // RECOVERED ERROR: the last block delivered came after one
    bool early_warning = false;  // EOM without an item: the end of the medium is near
    std::uint32_t arrived = 0;  // bytes the blocks and a wrong-length block's beginning can be taken from
};
fixed_decision decide_fixed(std::uint8_t status, const std::uint8_t* sense, std::uint32_t count,
                            std::uint32_t block_length, std::uint32_t transferred);

class fixed_reader {
public:
    // Reads blocks of `block_length` bytes, `blocks_per_read` at a time.
    void start(std::uint32_t block_length, std::uint32_t blocks_per_read);
    bool active() const { return length_ != 0; }
    std::uint32_t block_length() const { return length_; }
    std::uint32_t blocks_per_read() const { return per_read_; }

    // The next item into `buf` (grown when a block of another length is
    // read again whole): a block from the transfer read last, the item that
    // ended it, or, when none is left, the first of a new READ (of one block
    // with `one_block`, as a retry reads).  `request` and `limits` serve a
    // block of another length read in variable mode.
    read_result next(const drive_entry& drive, block_buffer& buf, std::uint32_t& request, read_limits& limits,
                     bool one_block = false);

    // Blocks read but not handed out yet: the drive stands that much ahead.
    std::uint32_t staged() const { return blocks_ - next_; }
    // Forget them: the tape was moved.
    void forget();

private:
    // One READ with FIXED set; after a TEST UNIT READY unless `ready_test`
    // is false (read_limits::ready_test).
    read_result read_transfer(const drive_entry& drive, bool one_block, bool ask_position, bool ready_test);
    read_result ending(const drive_entry& drive, block_buffer& buf, std::uint32_t& request, read_limits& limits);
    void take_back_lost(const drive_entry& drive);

    std::uint32_t length_ = 0;
    std::uint32_t per_read_ = 1;
    std::vector<std::uint8_t> staging_;
    std::uint32_t blocks_ = 0, next_ = 0;  // blocks staged, the next to hand out
    bool pending_ = false;                 // an item that ended the transfer comes after them
    bool single_next_ = false;             // the next READ asks for one block (one whose bytes were lost)
    fixed_decision last_;
    read_result end_;                      // that item's sense and the transfer's counts
};
