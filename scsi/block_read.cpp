// SPDX-License-Identifier: MIT
#include "scsi/block_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "platform/console.h"
#include "scsi/discovery.h"
#include "scsi/position.h"

std::uint32_t read_block_length;
std::uint32_t read_block_transferred;
std::uint8_t read_block_key;
std::uint8_t read_block_asc;
std::uint8_t read_block_ascq;
bool read_block_short_mark;

read_decision decide_read(std::uint8_t status, const std::uint8_t* sense, std::uint32_t requested) {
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
    // Without ILI a valid information field is the residue of the request
    // (the early end-of-medium warning comes so): the block is that much
    // shorter than the request.
    const bool valid = sense[scsi::sense::kResponse] & scsi::sense::kValid;
    const std::int64_t plain_length =
        valid && residue > 0 && std::int64_t(residue) <= std::int64_t(requested) ? ili_length : std::int64_t(requested);
    auto delivered = [&](std::int64_t block) {
        d.block_length = block < 0 ? 0 : std::uint32_t(block);
        d.length = std::uint32_t(block < 0 ? 0 : block > requested ? requested : block);
    };

    if (key == scsi::key::kNoSense) {
        if (flags & scsi::sense::kFilemark) {
            // FILEMARK wins over ILI; the length is kept for what it is worth.
            if (ili) delivered(ili_length);
            d.filemark = true;
            d.outcome = kOutcomeTapemark;
            return d;
        }
        // Without ILI the block filled the request, less a residue the
        // information field gives (the drive reported something else, such
        // as the early end-of-medium warning).
        delivered(ili ? ili_length : plain_length);
        if (d.length < 2) d.outcome = kOutcomeTapemark;
        return d;
    }
    if (key == scsi::key::kRecoveredError) {
        // The block was delivered; without ILI it filled the request, less
        // a residue the information field gives.
        delivered(ili ? ili_length : plain_length);
        d.recovered = true;
        // A zero-length record would read back as two tapemarks.
        if (d.length == 0) d.outcome = kOutcomeTapemark;
        return d;
    }
    d.outcome = key;
    return d;
}

int read_block(std::uint8_t* buf, std::uint32_t requested, std::uint32_t* length, int drive) {
    read_block_short_mark = false;
    read_block_length = 0;
    read_block_transferred = 0;
    read_block_key = read_block_asc = read_block_ascq = 0;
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
    if (request_status(shared_request) != srb::kComplete) {
        const std::uint8_t* sense = sense_data(shared_request);
        read_block_key = sense[scsi::sense::kFlagsKey] & scsi::sense::kKeyMask;
        read_block_asc = sense[scsi::sense::kAsc];
        read_block_ascq = sense[scsi::sense::kAscq];
    }
    // The manager writes back what arrived; never more than was asked.
    const std::uint8_t* n = shared_request + srb::kExecDataLength;
    const std::uint32_t moved = std::uint32_t(n[0]) | std::uint32_t(n[1]) << 8 | std::uint32_t(n[2]) << 16 |
                                std::uint32_t(n[3]) << 24;
    read_block_transferred = moved < requested ? moved : requested;
    if (d.filemark) read_position(drive);
    if (d.recovered) {
        platform::console_before_output();
        std::fputs("\nRecovered error\n", stdout);
        platform::console_wrote();
    }
    read_block_length = d.block_length;
    read_block_short_mark = d.outcome == kOutcomeTapemark && !d.filemark;
    *length = d.length;
    return d.outcome;
}

namespace {

bool grow(block_buffer& buf, std::uint32_t size) {
    if (size <= buf.size) return true;
    auto* p = static_cast<std::uint8_t*>(std::realloc(buf.data, size));
    if (p == nullptr) return false;
    buf.data = p;
    buf.size = size;
    return true;
}

// The longest block this drive can hand over: the format's limit, the
// adapter's transfer limit and the drive's own (asked once, when a long
// block first asks for it).
std::uint32_t longest_readable(int drive) {
    static int asked_drive = -1;
    static std::uint32_t drive_limit;
    if (asked_drive != drive) {
        drive_limit = read_block_limits(drive);
        asked_drive = drive;
    }
    std::uint32_t limit = kLongestBlock;
    if (drive_table[drive].max_transfer != 0 && drive_table[drive].max_transfer < limit)
        limit = drive_table[drive].max_transfer;
    if (drive_limit != 0 && drive_limit < limit) limit = drive_limit;
    return limit;
}

}  // namespace

int read_whole_block(block_buffer& buf, std::uint32_t& request, std::uint32_t* length, int drive, block_note& note) {
    note = block_note{block_note::none, 0, 0};
    int outcome = read_block(buf.data, request, length, drive);
    if (outcome != kOutcomeData) return outcome;

    if (read_block_length > request) {
        const std::uint32_t whole = read_block_length;
        // All of it, or as much as the drive and the adapter hand over.
        const std::uint32_t limit = longest_readable(drive);
        const std::uint32_t want = whole <= limit ? whole : limit;
        const std::uint32_t asked = request;
        if (want > request && grow(buf, want) && space_blocks(drive, -1) == 0) {
            const std::uint32_t before = read_position(drive);
            const bool known = !read_position_unknown && before != kPositionUnknown;
            outcome = read_block(buf.data, want, length, drive);
            if (outcome == kOutcomeAbortedCommand && known && read_position(drive) == before) {
                // The longer transfer was refused before it reached the tape
                // (a kernel limit the adapter did not tell): read what the
                // usual request takes instead.
                outcome = read_block(buf.data, asked, length, drive);
            } else {
                // Later blocks are asked for at this length at once.
                request = want;
                if (want == whole) note = block_note{block_note::extended, whole, whole};
            }
            if (outcome != kOutcomeData) return outcome;
        }
        if (read_block_length > *length) {
            // Still cut: keep what fits, never more than arrived.
            const std::uint32_t kept = std::min(*length, read_block_transferred);
            if (kept < *length) {
                note = block_note{block_note::incomplete, read_block_length, kept};
                return kOutcomeData;
            }
            note = block_note{block_note::truncated, read_block_length, *length};
            return outcome;
        }
    }

    if (read_block_transferred >= *length) return outcome;
    // Fewer bytes arrived than the drive reported: what stands behind them
    // in the buffer is another block's.  Read it again, exactly its length.
    const std::uint32_t expected = *length;
    std::uint32_t delivered = read_block_transferred;
    if (space_blocks(drive, -1) == 0) {
        std::uint32_t again = 0;
        const int second = read_block(buf.data, expected, &again, drive);
        if (second == kOutcomeData && again == expected && read_block_transferred == expected) {
            note = block_note{block_note::reread, expected, delivered};
            return kOutcomeData;
        }
        // A read that moved no bytes left the first one's in place.
        if (second == kOutcomeData && read_block_transferred > 0) delivered = std::min(read_block_transferred, expected);
    }
    note = block_note{block_note::incomplete, expected, delivered};
    *length = expected;
    return kOutcomeData;
}
