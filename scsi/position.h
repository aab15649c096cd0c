// SPDX-License-Identifier: MIT
// Rewind and position.  Both name the drive by its index in the drive table
// and send one command each on the shared request block.
#pragma once
#include <cstdint>

// Raises the request time-out to 120 s for the rest of the run, then REWIND
// without IMMED.  0 when it completed; otherwise what complete_request gives.
std::int16_t rewind_drive(int drive);

// 0 when the last request on the shared block completed; otherwise its sense
// byte 2 (taken first), followed by a device reset.
std::int16_t complete_request(int drive);

// The drive's current block number: bytes 4-7 of the READ POSITION answer
// for SCSI-2 drives, bytes 0-2 for older ones.  kPositionUnknown when the
// drive rejects the command or the request fails.
constexpr std::uint32_t kPositionUnknown = 0xFFFFFFFF;
std::uint32_t read_position(int drive);
// Whether the latest read_position answer carried BPU (block position
// unknown, as tgt's virtual tape always answers): its number means nothing.
extern bool read_position_unknown;

// SPACE(6) over `count` blocks (negative: backwards).  0 when the drive
// moved as asked; otherwise sense byte 2 (a filemark or the beginning of
// the tape on the way stops it there), -1 without sense.  No reset follows.
std::int16_t space_blocks(int drive, std::int32_t count);
// The same over filemarks: the tape stops behind (forwards) or before
// (backwards) the count-th one.
std::int16_t space_filemarks(int drive, std::int32_t count);
// LOCATE(10) to the logical block address `block` (blocks and filemarks
// counted from the beginning, as READ POSITION reports them).  0 when the
// tape stands there; otherwise sense byte 2, -1 without sense.
std::int16_t locate_block(int drive, std::uint32_t block);

// The longest block the drive reads (READ BLOCK LIMITS), 0 when it does not
// say.
std::uint32_t read_block_limits(int drive);
