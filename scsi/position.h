// SPDX-License-Identifier: MIT
// Rewind and position.  Each sends one command on the shared request block
// to the drive it is given.
#pragma once
#include <cstdint>

#include "scsi/discovery.h"

// Raises the request time-out to 120 s for the rest of the run, then REWIND
// without IMMED.  0 when it completed; otherwise what complete_request gives.
std::int16_t rewind_drive(const drive_entry& drive);

// 0 when the last request on the shared block completed; otherwise its sense
// byte 2 (taken first), followed by a device reset of `drive`.
std::int16_t complete_request(const drive_entry& drive);

// The drive's current block number: bytes 4-7 of the READ POSITION answer
// for SCSI-2 drives, bytes 0-2 for older ones.
constexpr std::uint32_t kPositionUnknown = 0xFFFFFFFF;
struct tape_position {
    std::uint32_t block = kPositionUnknown;  // kPositionUnknown when the drive did not answer
    bool known = false;     // `block` is where the tape stands: the drive answered, without BPU
    bool answered = false;  // the drive answered; without `known` it said BPU (block position
                            // unknown, as tgt's virtual tape always does): `block` means nothing
};
tape_position read_position(const drive_entry& drive);

// SPACE(6) over `count` blocks (negative: backwards).  0 when the drive
// moved as asked; otherwise sense byte 2 (a filemark or the beginning of
// the tape on the way stops it there), -1 without sense.  No reset follows.
std::int16_t space_blocks(const drive_entry& drive, std::int32_t count);
// The same over filemarks: the tape stops behind (forwards) or before
// (backwards) the count-th one.
std::int16_t space_filemarks(const drive_entry& drive, std::int32_t count);
// LOCATE(10) to the logical block address `block` (blocks and filemarks
// counted from the beginning, as READ POSITION reports them).  0 when the
// tape stands there; otherwise sense byte 2, -1 without sense.
std::int16_t locate_block(const drive_entry& drive, std::uint32_t block);

// The longest block the drive reads (READ BLOCK LIMITS), 0 when it does not
// say.
std::uint32_t read_block_limits(const drive_entry& drive);
