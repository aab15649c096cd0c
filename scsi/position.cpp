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

std::uint32_t read_position(int drive) {
    // A rejected command must not leave an earlier answer to be decoded.
    std::memset(position_answer, 0, sizeof position_answer);
    clear_request();
    if (scsi_command(shared_request, scsi::op::kReadPosition, drive_table[drive].adapter, srb::kFlagDataIn,
                     drive_table[drive].target, position_answer, scsi::position::kLength) != 0)
        return kPositionUnknown;
    if (drive_table[drive].scsi2) return get_be32(position_answer + scsi::position::kFirstBlock);
    return get_be24(position_answer + scsi::position::kShortBlock);
}
