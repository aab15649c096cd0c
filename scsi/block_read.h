// SPDX-License-Identifier: MIT
// Block read: one READ(6) in variable-block mode, classified as a read
// outcome.
//   0     a data block (also a recovered error), its length delivered
//   0x80  a tapemark (FILEMARK, or a block shorter than 2 bytes; a block
//         of 1 byte is data when the caller keeps such blocks)
//   2     not ready (TEST UNIT READY failed, or sense key 2)
//   other the sense key of the failure: 3 medium error, 8 blank check (end of
//         data), 4-7 and 9-15 as the drive gave them; 11 (ABORTED COMMAND)
//         also when a READ failed without any sense data (a time-out)
#pragma once
#include <cstdint>

#include "common/scsi_defs.h"
#include "scsi/discovery.h"
#include "scsi/position.h"

constexpr std::uint8_t kOutcomeData = 0;
constexpr std::uint8_t kOutcomeTapemark = 0x80;
constexpr std::uint8_t kOutcomeNotReady = 2;
constexpr std::uint8_t kOutcomeMediumError = 3;
constexpr std::uint8_t kOutcomeEndOfData = 8;
constexpr std::uint8_t kOutcomeAbortedCommand = 11;  // also a READ that failed without sense data

// The decision alone, from what a READ left behind: its final request status
// and its sense area.
struct read_decision {
    std::uint8_t outcome;
    std::uint32_t length;        // delivered length, never above the request
    std::uint32_t block_length;  // the block's true length when known (above the request when truncated)
    bool filemark;               // the drive's position must be read once
    bool recovered;              // sense key 1: the block came after a recovered error
};
// `one_byte_data`: a 1-byte block is data (0, length 1), not a tapemark.
read_decision decide_read(std::uint8_t status, const std::uint8_t* sense, std::uint32_t requested,
                          bool one_byte_data = false);

// The block buffer, the caller's, which read_whole_block grows (realloc) for
// blocks longer than the usual request.  The caller frees `data`.
struct block_buffer {
    std::uint8_t* data;
    std::uint32_t size;
};

// Grows `buf` to at least `size` bytes (realloc); false, `buf` as it was,
// when there is no memory for it.
bool grow_buffer(block_buffer& buf, std::uint32_t size);

// What read_whole_block had to do beyond one READ, for the copy loop to
// tell.  `expected` is the block's length as the drive reported it,
// `delivered` the bytes of it in the buffer.
struct block_note {
    enum kind : std::uint8_t {
        none,
        reread,      // fewer bytes arrived than reported; read again, whole
        incomplete,  // still short after reading again: the rest is missing
        truncated,   // longer than the drive or the adapter can transfer: cut
        extended,    // longer than the request: read again whole, request raised
        // The sense contradicts the bytes that arrived, on a second read as
        // on the first: a tapemark (FILEMARK) with data, or fewer bytes
        // (`expected`) than arrived (`delivered`, all of them kept).
        mark_with_data,
        more_than_said,
        // Read again after a short transfer, the bytes both reads delivered
        // differ (the first at `differs_at`): the second read is kept, its
        // `delivered` bytes of `expected`.
        reads_differ,
        // Fixed-block reading met a block of another length (ILI): read
        // again in variable-block mode, whole (`expected` the fixed length,
        // `delivered` the block's), or, where the drive refuses that, kept
        // as the `delivered` bytes that arrived of it, as an error record.
        read_variable,
        wrong_length,
    } what;
    std::uint32_t expected;
    std::uint32_t delivered;
    std::uint32_t differs_at = 0;

    // Whether the block goes into the image as an error record: its bytes
    // are not all the tape's, or not to be trusted.
    bool kept_as_error() const {
        return what == incomplete || what == mark_with_data || what == more_than_said || what == reads_differ ||
               what == wrong_length;
    }
};

// What a read gives back.  For read_whole_block the fields after `note` are
// those of the last READ it sent.
struct read_result {
    std::uint8_t outcome = kOutcomeData;  // kOutcome*
    std::uint32_t length = 0;        // delivered length; for read_whole_block the bytes that stand for the block
    std::uint32_t block_length = 0;  // the block's true length: above the delivered one when the
                                     // block was longer than the request
    std::uint32_t transferred = 0;   // the bytes the READ moved, as the manager counted them (never above
                                     // the request); below the delivered length when some were lost
    block_note note{block_note::none, 0, 0};
    std::uint8_t key = 0, asc = 0, ascq = 0;  // the sense the READ ended with (0 without sense)
    bool short_mark = false;  // a tapemark outcome from a block shorter than 2 bytes, not a FILEMARK:
                              // kept as a tapemark, but the copy's record says so
    bool recovered = false;   // RECOVERED ERROR (sense key 1): the drive recovered the block itself; for
                              // read_whole_block any READ of the block ended so
    tape_position position;   // after a FILEMARK the drive's position, read once as the drive needs;
                              // not asked otherwise (answered false)
};

// TEST UNIT READY, then one READ(6) of `requested` bytes into `buf`; after
// a FILEMARK READ POSITION too, unless `ask_position` is false.
// `one_byte_data` as for decide_read.  Without `ready_test` the READ goes
// alone: a drive that is not ready says so in the READ's own sense (key 2,
// the same outcome); a READ that fails in any other way keeps its own
// outcome.
read_result read_block(const drive_entry& drive, std::uint8_t* buf, std::uint32_t requested,
                       bool ask_position = true, bool one_byte_data = false, bool ready_test = true);

// The drive's own longest block (READ BLOCK LIMITS), asked when a long block
// first needs it, and whether it answers READ POSITION.  The caller keeps
// one for as long as it reads the same drive: each new one asks again.
struct read_limits {
    bool asked = false;
    std::uint32_t drive_limit = 0;  // 0: the drive does not say
    // READ POSITION went unanswered once (a time-out costs two minutes): the
    // drive is not asked again, and its positions are unknown, as for a
    // drive that reports BPU.
    bool positions_lost = false;
    // The caller's rule for a 1-byte block, the same for every read of the
    // run: data (a 1-byte record) when set, else a tapemark, as a block
    // shorter than 2 bytes always was.
    bool one_byte_blocks_as_data = false;
    // Every READ of the block comes after a TEST UNIT READY of its own;
    // false (--no-ready-test) sends the READs alone.  The caller's choice,
    // kept here as it holds for every read of the drive.
    bool ready_test = true;
};

// read_block, then never trusting a length that the transfer does not bear
// out: a block whose bytes did not all arrive is read again after backing up
// one block, and a block longer than `request` is read again whole into a
// grown buffer, `request` raised to its length for the blocks after it.  A
// read whose sense says less than arrived (a tapemark, or a shorter block)
// is read again once the same way; a re-read's bytes are compared with the
// first read's.  Backing up counts as done when SPACE meets a filemark at
// once: the tape then stands before the item read.  On outcome 0 `length`
// bytes stand for the block: for `incomplete` and `reads_differ` the first
// `note.delivered` are the drive's and the caller must not take the rest.
read_result read_whole_block(const drive_entry& drive, block_buffer& buf, std::uint32_t& request,
                             read_limits& limits);

// The request length of a READ until a longer block is met.
constexpr std::uint32_t kUsualRequest = scsi::kUsualReadLength;

