#include "scsi/block_read.h"

#include <cstdio>
#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/discovery.h"
#include "scsi/position.h"

std::uint32_t read_block_length;

read_decision decide_read(std::uint8_t status, const std::uint8_t* sense, std::uint16_t requested) {
    read_decision d{kOutcomeData, 0, 0, false, false};
    if (status == srb::kComplete) {
        // GOOD status: the block filled the request exactly, without sense.
        d.length = requested;
        d.block_length = requested;
        return d;
    }
    const std::uint8_t code = sense[scsi::sense::kResponse] & 0x7F;
    if (code != 0x70 && code != 0x71) {
        // Failed without sense data (aborted at the time-out, a transport
        // error): nothing says what the tape holds here.
        d.outcome = kOutcomeAbortedCommand;
        return d;
    }
    const std::uint8_t flags = sense[scsi::sense::kFlagsKey];
    const std::uint8_t key = flags & scsi::sense::kKeyMask;
    const bool ili = flags & scsi::sense::kIli;
    // With ILI the information field is the request minus the block's
    // length, negative for a block longer than the request.
    const auto residue = std::int32_t(get_be32(sense + scsi::sense::kInformation));
    const std::int64_t ili_length = std::int64_t(requested) - residue;
    auto delivered = [&](std::int64_t block) {
        d.block_length = block < 0 ? 0 : std::uint32_t(block);
        d.length = std::uint16_t(block < 0 ? 0 : block > requested ? requested : block);
    };

    if (key == scsi::key::kNoSense) {
        if (flags & scsi::sense::kFilemark) {
            // FILEMARK wins over ILI; the length is kept for what it is worth.
            if (ili) delivered(ili_length);
            d.filemark = true;
            d.outcome = kOutcomeTapemark;
            return d;
        }
        // Without ILI the block filled the request (the drive reported
        // something else, such as the early end-of-medium warning).
        delivered(ili ? ili_length : std::int64_t(requested));
        if (d.length < 2) d.outcome = kOutcomeTapemark;
        return d;
    }
    if (key == scsi::key::kRecoveredError) {
        // The block was delivered; without ILI it filled the request.
        delivered(ili ? ili_length : std::int64_t(requested));
        d.recovered = true;
        // A zero-length record would read back as two tapemarks.
        if (d.length == 0) d.outcome = kOutcomeTapemark;
        return d;
    }
    d.outcome = key;
    return d;
}

int read_block(std::uint8_t* buf, std::uint16_t requested, std::uint16_t* length, int drive) {
    read_block_length = 0;
    if (unit_ready(drive) != 0) {
        *length = 0;
        return kOutcomeNotReady;
    }
    clear_request();
    put_be24(shared_request + srb::kExecCdb + scsi::cdb::kTransferLength6, requested);
    scsi_command(shared_request, scsi::op::kRead6, drive_table[drive].adapter, srb::kFlagDataIn, drive_table[drive].target,
                 buf, requested);
    // Everything is taken from the block before READ POSITION reuses it.
    const read_decision d = decide_read(request_status(shared_request), sense_data(shared_request), requested);
    if (d.filemark) read_position(drive);
    if (d.recovered) std::fputs("\nRecovered error\n", stdout);
    read_block_length = d.block_length;
    *length = d.length;
    return d.outcome;
}
