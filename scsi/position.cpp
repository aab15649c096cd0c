// SPDX-License-Identifier: MIT
#include "scsi/position.h"

#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/discovery.h"

namespace {
constexpr std::int16_t kRewindTimeout = 120;

std::uint8_t position_answer[scsi::position::kLength];
}  // namespace

std::int16_t complete_request(int drive) {
    std::int16_t result = 0;
    if (request_status(shared_request) != srb::kComplete) {
        result = sense_data(shared_request)[scsi::sense::kFlagsKey];
        reset_device(shared_request, drive_table[drive].adapter, drive_table[drive].target);
    }
    return result;
}

std::int16_t rewind_drive(int drive) {
    set_timeout(kRewindTimeout);
    clear_request();
    scsi_command(shared_request, scsi::op::kRewind, drive_table[drive].adapter, 0, drive_table[drive].target, nullptr, 0);
    return complete_request(drive);
}

bool read_position_unknown;

std::uint32_t read_position(int drive) {
    read_position_unknown = false;
    // A rejected command must not leave an earlier answer to be decoded.
    std::memset(position_answer, 0, sizeof position_answer);
    clear_request();
    if (scsi_command(shared_request, scsi::op::kReadPosition, drive_table[drive].adapter, srb::kFlagDataIn,
                     drive_table[drive].target, position_answer, scsi::position::kLength) != 0)
        return kPositionUnknown;
    if (drive_table[drive].scsi2) {
        read_position_unknown = position_answer[scsi::position::kFlags] & scsi::position::kBpu;
        return get_be32(position_answer + scsi::position::kFirstBlock);
    }
    return get_be24(position_answer + scsi::position::kShortBlock);
}

namespace {

// No reset on failure: it would lose the position a re-read needs.
std::int16_t movement_result(int drive, std::uint8_t op) {
    if (scsi_command(shared_request, op, drive_table[drive].adapter, 0, drive_table[drive].target, nullptr, 0) == 0)
        return 0;
    const std::uint8_t flags = sense_data(shared_request)[scsi::sense::kFlagsKey];
    return flags != 0 ? std::int16_t(flags) : std::int16_t(-1);
}

std::int16_t space(int drive, std::uint8_t code, std::int32_t count) {
    clear_request();
    std::uint8_t* cdb = shared_request + srb::kExecCdb;
    cdb[scsi::cdb::kSpaceCode] = code;
    put_be24(cdb + scsi::cdb::kSpaceCount, std::uint32_t(count) & 0xFFFFFF);
    return movement_result(drive, scsi::op::kSpace6);
}

}  // namespace

std::int16_t space_filemarks(int drive, std::int32_t count) { return space(drive, scsi::cdb::kSpaceFilemarks, count); }

std::int16_t locate_block(int drive, std::uint32_t block) {
    clear_request();
    std::uint8_t* cdb = shared_request + srb::kExecCdb;
    // Bytes 3-6: the block address; BT, CP and IMMED clear.
    cdb[3] = std::uint8_t(block >> 24);
    cdb[4] = std::uint8_t(block >> 16);
    cdb[5] = std::uint8_t(block >> 8);
    cdb[6] = std::uint8_t(block);
    return movement_result(drive, scsi::op::kLocate10);
}

std::int16_t space_blocks(int drive, std::int32_t count) { return space(drive, scsi::cdb::kSpaceBlocks, count); }

std::uint32_t read_block_limits(int drive) {
    static std::uint8_t answer[scsi::block_limits::kLength];
    std::memset(answer, 0, sizeof answer);
    clear_request();
    if (scsi_command(shared_request, scsi::op::kReadBlockLimits, drive_table[drive].adapter, srb::kFlagDataIn,
                     drive_table[drive].target, answer, sizeof answer) != 0)
        return 0;
    return get_be24(answer + scsi::block_limits::kMaximum);
}
