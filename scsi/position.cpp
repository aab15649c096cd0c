// SPDX-License-Identifier: MIT
#include "scsi/position.h"

#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"

namespace {
// Moves the tape and asks where it stands, with one command at a time on the shared request block.
// Failures take two ways: a rewind ends in complete_request, which resets the device, while
// spacing and locating end in movement_result, which leaves the drive as it is. complete_request
// judges whatever command was sent last, so nothing may be sent between that command and the call.
constexpr std::int16_t kRewindTimeout = 120;

std::uint8_t position_answer[scsi::position::kLength];
std::uint8_t limits_answer[scsi::block_limits::kLength];
}  // namespace

std::int16_t complete_request(const drive_entry& drive) {
    // The result is taken before the reset, which is handed the same request block.
    const command_result r = result_of(request_block());
    if (r.completed()) return 0;
    reset_device(request_block(), drive.adapter, drive.target);
    return r.flags;
}

std::int16_t rewind_drive(const drive_entry& drive) {
    // REWIND without IMMED answers only when the tape is back at its beginning, so the longer
    // time-out must be in force before it is sent.
    set_timeout(kRewindTimeout);
    clear_request();
    scsi_command(request_block(), scsi::op::kRewind, drive.adapter, 0, drive.target, nullptr, 0);
    return complete_request(drive);
}

tape_position read_position(const drive_entry& drive) {
    tape_position p;
    // A rejected command must not leave an earlier answer to be decoded.
    std::memset(position_answer, 0, sizeof position_answer);
    clear_request();
    if (scsi_command(request_block(), scsi::op::kReadPosition, drive.adapter, srb::kFlagDataIn, drive.target,
                     position_answer, scsi::position::kLength) != 0)
        return p;
    p.answered = true;
    // Only the SCSI-2 answer starts with flags. In the older form byte 0 is the high byte of the
    // block number, and testing it for BPU would misread large positions.
    const bool bpu = drive.scsi2 && (position_answer[scsi::position::kFlags] & scsi::position::kBpu);
    // Block 300 arrives as 00 00 01 2C in bytes 4-7, or as 00 01 2C in bytes 0-2 of the older
    // form.
    p.block = drive.scsi2 ? get_be32(position_answer + scsi::position::kFirstBlock)
                          : get_be24(position_answer + scsi::position::kShortBlock);
    // `block` is filled in even under BPU, so callers must look at `known` first.
    p.known = !bpu;
    return p;
}

namespace {

// No reset on failure: it would lose the position a re-read needs.
std::int16_t movement_result(const drive_entry& drive, std::uint8_t op) {
    if (scsi_command(request_block(), op, drive.adapter, 0, drive.target, nullptr, 0) == 0) return 0;
    const std::uint8_t flags = result_of(request_block()).flags;
    // A failure whose flags are 0 becomes -1, as 0 would read as success.
    return flags != 0 ? std::int16_t(flags) : std::int16_t(-1);
}

std::int16_t space(const drive_entry& drive, std::uint8_t code, std::int32_t count) {
    clear_request();
    std::uint8_t* cdb = request_block() + srb::kExecCdb;
    cdb[scsi::cdb::kSpaceCode] = code;
    // The count is a 24-bit two's complement number: -1 goes out as FF FF FF. It must lie between
    // -8388608 and 8388607, since higher bits are cut off.
    put_be24(cdb + scsi::cdb::kSpaceCount, std::uint32_t(count) & 0xFFFFFF);
    return movement_result(drive, scsi::op::kSpace6);
}

}  // namespace

std::int16_t space_filemarks(const drive_entry& drive, std::int32_t count) {
    return space(drive, scsi::cdb::kSpaceFilemarks, count);
}

std::int16_t locate_block(const drive_entry& drive, std::uint32_t block) {
    clear_request();
    std::uint8_t* cdb = request_block() + srb::kExecCdb;
    // Bytes 3-6: the block address; BT, CP and IMMED clear.
    cdb[3] = std::uint8_t(block >> 24);
    // The address goes high byte first: block 70000 is 00 01 11 70.
    cdb[4] = std::uint8_t(block >> 16);
    cdb[5] = std::uint8_t(block >> 8);
    cdb[6] = std::uint8_t(block);
    return movement_result(drive, scsi::op::kLocate10);
}

std::int16_t space_blocks(const drive_entry& drive, std::int32_t count) {
    return space(drive, scsi::cdb::kSpaceBlocks, count);
}

std::uint32_t read_block_limits(const drive_entry& drive) {
    std::memset(limits_answer, 0, sizeof limits_answer);
    clear_request();
    // A failed command and a drive that states no maximum both give 0; block_limits keeps the two
    // apart.
    if (scsi_command(request_block(), scsi::op::kReadBlockLimits, drive.adapter, srb::kFlagDataIn, drive.target,
                     limits_answer, sizeof limits_answer) != 0)
        return 0;
    return get_be24(limits_answer + scsi::block_limits::kMaximum);
}
