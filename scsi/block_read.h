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
    std::uint16_t length;        // delivered length, never above the request
    std::uint32_t block_length;  // the block's true length when known (above the request when truncated)
    bool filemark;               // the drive's position must be read once
    bool recovered;              // sense key 1: the block came after a recovered error
};
read_decision decide_read(std::uint8_t status, const std::uint8_t* sense, std::uint16_t requested);

// Reads the next block of `drive` into buf; stores the delivered length on
// every path and returns the outcome.
int read_block(std::uint8_t* buf, std::uint16_t requested, std::uint16_t* length, int drive);

// The true length of the block the latest read_block delivered: above the
// delivered length when the block was longer than the request.
extern std::uint32_t read_block_length;
