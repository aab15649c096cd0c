// SPDX-License-Identifier: MIT
#include "scsi/block_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/scsi_defs.h"
#include "common/tap_format.h"
#include "scsi/aspi.h"
#include "platform/console.h"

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

read_result read_block(const drive_entry& drive, std::uint8_t* buf, std::uint32_t requested, bool ask_position) {
    read_result r;
    if (!unit_ready(drive)) {
        r.outcome = kOutcomeNotReady;
        return r;
    }
    clear_request();
    put_be24(request_block() + srb::kExecCdb + scsi::cdb::kTransferLength6, requested);
    scsi_command(request_block(), scsi::op::kRead6, drive.adapter, srb::kFlagDataIn, drive.target, buf, requested);
    // Everything is taken from the block before READ POSITION reuses it.
    const command_result c = result_of(request_block());
    const read_decision d = decide_read(c.status, c.sense, requested);
    r.key = c.key;
    r.asc = c.asc;
    r.ascq = c.ascq;
    // The manager writes back what arrived; never more than was asked.
    r.transferred = c.transferred < requested ? c.transferred : requested;
    if (d.filemark && ask_position) r.position = read_position(drive);
    if (d.recovered) {
        platform::console_before_output();
        std::fputs("\nRecovered error\n", stdout);
        platform::console_wrote();
    }
    r.outcome = d.outcome;
    r.length = d.length;
    r.block_length = d.block_length;
    r.short_mark = d.outcome == kOutcomeTapemark && !d.filemark;
    return r;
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
std::uint32_t longest_readable(const drive_entry& drive, read_limits& limits) {
    if (!limits.asked) {
        limits.drive_limit = read_block_limits(drive);
        limits.asked = true;
    }
    std::uint32_t limit = tap::kLongestRecord;
    if (drive.max_transfer != 0 && drive.max_transfer < limit) limit = drive.max_transfer;
    if (limits.drive_limit != 0 && limits.drive_limit < limit) limit = limits.drive_limit;
    return limit;
}

}  // namespace

read_result read_whole_block(const drive_entry& drive, block_buffer& buf, std::uint32_t& request,
                             read_limits& limits) {
    read_result r = read_block(drive, buf.data, request, !limits.positions_lost);
    if (r.outcome == kOutcomeTapemark && !limits.positions_lost && !r.short_mark && !r.position.answered)
        limits.positions_lost = true;
    if (r.outcome != kOutcomeData) return r;

    if (r.block_length > request) {
        const std::uint32_t whole = r.block_length;
        // All of it, or as much as the drive and the adapter hand over.
        const std::uint32_t limit = longest_readable(drive, limits);
        const std::uint32_t want = whole <= limit ? whole : limit;
        const std::uint32_t asked = request;
        if (want > request && grow(buf, want) && space_blocks(drive, -1) == 0) {
            const tape_position before = read_position(drive);
            block_note note{block_note::none, 0, 0};
            r = read_block(drive, buf.data, want);
            const bool known = before.known && before.block != kPositionUnknown;
            if (r.outcome == kOutcomeAbortedCommand && known && read_position(drive).block == before.block) {
                // The longer transfer was refused before it reached the tape
                // (a kernel limit the adapter did not tell): read what the
                // usual request takes instead.
                r = read_block(drive, buf.data, asked);
            } else {
                // Later blocks are asked for at this length at once.
                request = want;
                if (want == whole) note = block_note{block_note::extended, whole, whole};
            }
            r.note = note;
            if (r.outcome != kOutcomeData) return r;
        }
        if (r.block_length > r.length) {
            // Still cut: keep what fits, never more than arrived.
            const std::uint32_t kept = std::min(r.length, r.transferred);
            if (kept < r.length) {
                r.note = block_note{block_note::incomplete, r.block_length, kept};
                return r;
            }
            r.note = block_note{block_note::truncated, r.block_length, r.length};
            return r;
        }
    }

    if (r.transferred >= r.length) return r;
    // Fewer bytes arrived than the drive reported: what stands behind them
    // in the buffer is another block's.  Read it again, exactly its length.
    const std::uint32_t expected = r.length;
    std::uint32_t delivered = r.transferred;
    if (space_blocks(drive, -1) == 0) {
        r = read_block(drive, buf.data, expected);
        if (r.outcome == kOutcomeData && r.length == expected && r.transferred == expected) {
            r.note = block_note{block_note::reread, expected, delivered};
            return r;
        }
        // A read that moved no bytes left the first one's in place.
        if (r.outcome == kOutcomeData && r.transferred > 0) delivered = std::min(r.transferred, expected);
    }
    r.outcome = kOutcomeData;
    r.note = block_note{block_note::incomplete, expected, delivered};
    r.length = expected;
    return r;
}
