// SPDX-License-Identifier: MIT
// Block read: one READ(6) in variable-block mode, classified as a read
// outcome.
//   0     a data block (also a recovered error), its length delivered
//   0x80  a tapemark (FILEMARK, or a block shorter than 2 bytes)
//   2     not ready (TEST UNIT READY failed, or sense key 2)
//   other the sense key of the failure: 3 medium error, 8 blank check (end of
//         data), 4-7 and 9-15 as the drive gave them; 11 (ABORTED COMMAND)
//         also when a READ failed without any sense data (a time-out)
#pragma once
#include <cstdint>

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
read_decision decide_read(std::uint8_t status, const std::uint8_t* sense, std::uint32_t requested);

// Reads the next block of `drive` into buf; stores the delivered length on
// every path and returns the outcome.
int read_block(std::uint8_t* buf, std::uint32_t requested, std::uint32_t* length, int drive);

// The true length of the block the latest read_block delivered: above the
// delivered length when the block was longer than the request.
extern std::uint32_t read_block_length;
// The bytes the latest READ actually transferred, as the manager counted
// them; below the delivered length when the drive or the transport lost
// some.
extern std::uint32_t read_block_transferred;
// The sense key, ASC and ASCQ the latest READ ended with (0 without sense).
extern std::uint8_t read_block_key;
extern std::uint8_t read_block_asc;
extern std::uint8_t read_block_ascq;
// Whether the latest tapemark outcome was a block shorter than 2 bytes
// rather than a FILEMARK: kept as a tapemark, but the copy's record says so.
extern bool read_block_short_mark;

// The block buffer, which grows for blocks longer than the usual request.
struct block_buffer {
    std::uint8_t* data;
    std::uint32_t size;
};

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
    } what;
    std::uint32_t expected;
    std::uint32_t delivered;
};

// read_block, then never trusting a length that the transfer does not bear
// out: a block whose bytes did not all arrive is read again after backing up
// one block, and a block longer than `request` is read again whole into a
// grown buffer, `request` raised to its length for the blocks after it.  On
// outcome 0 `*length` bytes stand for the block: for `incomplete` the first
// `delivered` are the drive's and the caller must not take the rest.
int read_whole_block(block_buffer& buf, std::uint32_t& request, std::uint32_t* length, int drive, block_note& note);

// The request length of a READ until a longer block is met.
constexpr std::uint32_t kUsualRequest = 65000;

// The longest block the image format holds.
constexpr std::uint32_t kLongestBlock = 0xFFFFFF;
