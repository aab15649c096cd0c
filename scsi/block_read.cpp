// SPDX-License-Identifier: MIT
#include "scsi/block_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/scsi_defs.h"
#include "common/tap_format.h"
#include "scsi/aspi.h"
#include "platform/console.h"

read_decision decide_read(std::uint8_t status, const std::uint8_t* sense, std::uint32_t requested,
                          bool one_byte_data) {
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
        if (d.length == 0 || (d.length == 1 && !one_byte_data)) d.outcome = kOutcomeTapemark;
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

read_result read_block(const drive_entry& drive, std::uint8_t* buf, std::uint32_t requested, bool ask_position,
                       bool one_byte_data, bool ready_test) {
    read_result r;
    if (ready_test && !unit_ready(drive)) {
        r.outcome = kOutcomeNotReady;
        return r;
    }
    clear_request();
    put_be24(request_block() + srb::kExecCdb + scsi::cdb::kTransferLength6, requested);
    scsi_command(request_block(), scsi::op::kRead6, drive.adapter, srb::kFlagDataIn, drive.target, buf, requested);
    // Everything is taken from the block before READ POSITION reuses it.
    const command_result c = result_of(request_block());
    const read_decision d = decide_read(c.status, c.sense, requested, one_byte_data);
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
    r.recovered = d.recovered;
    return r;
}

namespace {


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

// SPACE back one block, and whether the tape now stands before the item
// the last READ passed: it went back one block, or it met a filemark at
// once (the count unused) and stands before that mark.
bool back_one(const drive_entry& drive) {
    const std::int16_t spaced = space_blocks(drive, -1);
    if (spaced == 0) return true;
    const auto flags = std::uint8_t(spaced);
    return spaced > 0 && (flags & scsi::sense::kFilemark) != 0 && (flags & scsi::sense::kEom) == 0 &&
           (flags & scsi::sense::kKeyMask) == scsi::key::kNoSense;
}

// Whether more bytes arrived for a READ of `requested` bytes than the sense
// says the block holds (a tapemark none, a block its length).  Two counts
// tell nothing, though: the whole request, and the request less the block
// (the residue, where the bytes delivered belong).  Adapters that do not
// count what a CHECK CONDITION moved report these (tgt over iSCSI, QEMU's
// tape through sg) for every short block and tapemark; the sense is the
// drive's word then, as it always was.
bool contradicts(const read_result& r, std::uint32_t requested) {
    std::uint32_t said = 0;
    if (r.outcome == kOutcomeTapemark) said = r.short_mark ? r.length : 0;
    else if (r.outcome == kOutcomeData) said = r.length;
    else return false;
    return r.transferred > said && r.transferred != requested && r.transferred != requested - said;
}

// A contradicting read kept as what arrived, all of it, to be an error record.
read_result kept_as_arrived(read_result r) {
    const bool mark = r.outcome == kOutcomeTapemark && !r.short_mark;
    r.note = block_note{mark ? block_note::mark_with_data : block_note::more_than_said, mark ? 0 : r.length,
                        r.transferred};
    r.outcome = kOutcomeData;
    r.length = r.block_length = r.transferred;
    r.short_mark = false;
    return r;
}

// read_whole_block's work; `recovered` whether any READ of it ended
// RECOVERED ERROR.
read_result read_whole(const drive_entry& drive, block_buffer& buf, std::uint32_t& request, read_limits& limits,
                       bool& recovered) {
    const bool one_byte = limits.one_byte_blocks_as_data;
    read_result r = read_block(drive, buf.data, request, !limits.positions_lost, one_byte, limits.ready_test);
    // A drive that leaves READ POSITION unanswered is not asked again: each
    // time-out would cost the request's whole time-out.
    if (r.outcome == kOutcomeTapemark && !limits.positions_lost && !r.short_mark && !r.position.answered)
        limits.positions_lost = true;
    recovered = r.recovered;
    if (contradicts(r, request)) {
        // Once more: a drive that says the same twice means it.
        if (back_one(drive)) {
            r = read_block(drive, buf.data, request, true, one_byte, limits.ready_test);
            recovered = recovered || r.recovered;
        }
        if (contradicts(r, request)) return kept_as_arrived(r);
    }
    if (r.outcome != kOutcomeData) return r;

    if (r.block_length > request) {
        const std::uint32_t whole = r.block_length;
        // All of it, or as much as the drive and the adapter hand over.
        const std::uint32_t limit = longest_readable(drive, limits);
        const std::uint32_t want = whole <= limit ? whole : limit;
        const std::uint32_t asked = request;
        if (want > request && grow_buffer(buf, want) && back_one(drive)) {
            const tape_position before = read_position(drive);
            block_note note{block_note::none, 0, 0};
            r = read_block(drive, buf.data, want, true, one_byte, limits.ready_test);
            recovered = recovered || r.recovered;
            const bool known = before.known && before.block != kPositionUnknown;
            if (r.outcome == kOutcomeAbortedCommand && known && read_position(drive).block == before.block) {
                // The longer transfer was refused before it reached the tape
                // (a kernel limit the adapter did not tell): read what the
                // usual request takes instead.
                r = read_block(drive, buf.data, asked, true, one_byte, limits.ready_test);
                recovered = recovered || r.recovered;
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
    // The first read's bytes, to hold the second's against.
    const std::vector<std::uint8_t> first(buf.data, buf.data + delivered);
    if (back_one(drive)) {
        r = read_block(drive, buf.data, expected, true, one_byte, limits.ready_test);
        recovered = recovered || r.recovered;
        const bool arrived = r.outcome == kOutcomeData && r.transferred > 0;
        const std::uint32_t again = arrived ? std::min(r.transferred, expected) : 0;
        const std::uint32_t both = std::min(delivered, again);
        const auto at_first = std::mismatch(first.begin(), first.begin() + both, buf.data).first;
        if (at_first != first.begin() + both) {
            // One of the two deliveries is not the tape's, and nothing says
            // which: the second, the longer, is kept, as an error record.
            r.outcome = kOutcomeData;
            r.length = expected;
            r.note = block_note{block_note::reads_differ, expected, again, std::uint32_t(at_first - first.begin())};
            return r;
        }
        if (r.outcome == kOutcomeData && r.length == expected && r.transferred == expected) {
            r.note = block_note{block_note::reread, expected, delivered};
            return r;
        }
        // A read that moved no bytes left the first one's in place.
        if (arrived) delivered = again;
    }
    r.outcome = kOutcomeData;
    r.note = block_note{block_note::incomplete, expected, delivered};
    r.length = expected;
    return r;
}

}  // namespace

bool grow_buffer(block_buffer& buf, std::uint32_t size) {
    if (size <= buf.size) return true;
    auto* p = static_cast<std::uint8_t*>(std::realloc(buf.data, size));
    if (p == nullptr) return false;
    buf.data = p;
    buf.size = size;
    return true;
}

read_result read_whole_block(const drive_entry& drive, block_buffer& buf, std::uint32_t& request,
                             read_limits& limits) {
    bool recovered = false;
    read_result r = read_whole(drive, buf, request, limits, recovered);
    r.recovered = recovered;
    return r;
}
