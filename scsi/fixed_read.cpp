// SPDX-License-Identifier: MIT
#include "scsi/fixed_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/scsi_defs.h"
#include "platform/console.h"
#include "scsi/aspi.h"
#include "scsi/position.h"

namespace {

constexpr std::uint32_t kLargestCount = 0xFFFFFF;  // READ(6)'s 24-bit transfer length

}  // namespace

std::uint32_t fixed_blocks_per_read(std::uint32_t block_length, std::uint32_t max_transfer) {
    if (block_length == 0) return 1;
    std::uint64_t n = (std::uint64_t(kFixedTransferGoal) + block_length - 1) / block_length;
    if (max_transfer != 0 && n * block_length > max_transfer) n = max_transfer / block_length;
    if (n > kLargestCount) n = kLargestCount;
    return n < 1 ? 1 : std::uint32_t(n);
}

fixed_decision decide_fixed(std::uint8_t status, const std::uint8_t* sense, std::uint32_t count,
                            std::uint32_t block_length, std::uint32_t transferred) {
    fixed_decision d;
    const std::uint64_t whole = std::uint64_t(count) * block_length;
    if (status == srb::kComplete) {
        d.blocks = count;
        d.arrived = std::uint32_t(std::min<std::uint64_t>(transferred, whole));
        return d;
    }
    const std::uint8_t code = sense[scsi::sense::kResponse] & scsi::sense::kCodeMask;
    if (code != scsi::sense::kCurrent && code != scsi::sense::kDeferred) {
        // Failed without sense data: nothing says what the tape holds.
        d.end = kOutcomeAbortedCommand;
        return d;
    }
    const std::uint8_t flags = sense[scsi::sense::kFlagsKey];
    const std::uint8_t key = flags & scsi::sense::kKeyMask;
    const bool valid = sense[scsi::sense::kResponse] & scsi::sense::kValid;
    const auto residue = std::int32_t(scsi::get_be32(sense + scsi::sense::kInformation));
    // In fixed-block mode the information field counts blocks: those asked
    // for less those read (a block of another length not among them).
    if (valid && residue >= 0 && std::uint32_t(residue) <= count) d.blocks = count - std::uint32_t(residue);
    else if (transferred < whole) d.blocks = transferred / block_length;
    const bool ili = flags & scsi::sense::kIli;
    const std::uint64_t said = std::uint64_t(d.blocks) * block_length;
    // Adapters that do not count what a CHECK CONDITION moved report the
    // whole request, or the request less what the sense says: the sense is
    // the drive's word then.
    const bool counted = transferred != whole && transferred != whole - said;
    const std::uint64_t most = said + (ili ? block_length : 0);
    d.arrived = std::uint32_t(counted ? std::min<std::uint64_t>(transferred, most) : said);
    switch (key) {
    case scsi::key::kNoSense:
    case scsi::key::kRecoveredError:
        d.recovered = key == scsi::key::kRecoveredError;
        if (flags & scsi::sense::kFilemark) d.end = kOutcomeTapemark;
        else if (ili) d.wrong_length = true;
        else if (flags & scsi::sense::kEom) d.early_warning = true;
        return d;
    default:
        d.end = key;
        return d;
    }
}

void fixed_reader::start(std::uint32_t block_length, std::uint32_t blocks_per_read) {
    length_ = block_length;
    per_read_ = blocks_per_read == 0 ? 1 : blocks_per_read;
    forget();
}

void fixed_reader::forget() {
    blocks_ = next_ = 0;
    pending_ = false;
    single_next_ = false;
}

read_result fixed_reader::read_transfer(const drive_entry& drive, bool one_block, bool ask_position,
                                        bool ready_test) {
    const bool single = single_next_;
    forget();
    read_result r;
    if (ready_test && !unit_ready(drive)) {
        r.outcome = kOutcomeNotReady;
        return r;
    }
    const std::uint32_t count = one_block || single ? 1 : per_read_;
    const std::uint32_t bytes = count * length_;
    if (staging_.size() < bytes) staging_.resize(bytes);
    clear_request();
    std::uint8_t* cdb = request_block() + srb::kExecCdb;
    cdb[scsi::cdb::kRead6Flags] = scsi::cdb::kReadFixed;
    put_be24(cdb + scsi::cdb::kTransferLength6, count);
    scsi_command(request_block(), scsi::op::kRead6, drive.adapter, srb::kFlagDataIn, drive.target, staging_.data(),
                 bytes);
    const command_result c = result_of(request_block());
    last_ = decide_fixed(c.status, c.sense, count, length_, c.transferred);
    blocks_ = last_.blocks;
    end_ = read_result{};
    end_.key = c.key;
    end_.asc = c.asc;
    end_.ascq = c.ascq;
    end_.outcome = last_.end;
    pending_ = last_.end != kOutcomeData || last_.wrong_length;
    if (blocks_ == 0 && !pending_) {
        // Nothing came and nothing ended it: a READ that moved nothing is
        // no item, and the next would be the same.
        end_.outcome = last_.early_warning ? kOutcomeEndOfData : kOutcomeAbortedCommand;
        pending_ = true;
    }
    take_back_lost(drive);
    if (end_.outcome == kOutcomeTapemark && ask_position && pending_) end_.position = read_position(drive);
    r.outcome = kOutcomeData;
    return r;
}

void fixed_reader::take_back_lost(const drive_entry& drive) {
    // Fewer bytes arrived than the blocks the drive read: the blocks whose
    // bytes all came are kept, the tape goes back over the others (and the
    // item that ended the transfer) and the next READ brings them again.
    // When none came whole, the first is read again alone, and what
    // arrives of it alone is kept: each READ gets further.
    const std::uint32_t whole = last_.arrived / length_;
    if (whole >= blocks_ || (whole == 0 && blocks_ == 1)) return;
    const auto back = std::int32_t(blocks_ - whole);
    bool moved = false;
    if (!pending_ || end_.outcome == kOutcomeEndOfData || end_.outcome == kOutcomeNotReady) {
        moved = space_blocks(drive, -back) == 0;
    } else if (end_.outcome == kOutcomeTapemark) {
        // Back over the mark first: SPACE stops before it, the blocks left.
        const std::int16_t at_mark = space_blocks(drive, -back);
        moved = at_mark > 0 && (at_mark & scsi::sense::kFilemark) != 0 && space_blocks(drive, -back) == 0;
    } else if (end_.outcome == kOutcomeMediumError) {
        moved = space_blocks(drive, -(back + 1)) == 0;
    }
    if (!moved) return;
    blocks_ = whole;
    pending_ = false;
    last_.arrived = whole * length_;
    last_.recovered = false;
    single_next_ = whole == 0;
}

read_result fixed_reader::ending(const drive_entry& drive, block_buffer& buf, std::uint32_t& request,
                                 read_limits& limits) {
    pending_ = false;
    read_result r = end_;
    if (!last_.wrong_length) {
        if (r.outcome == kOutcomeTapemark && !limits.positions_lost && !r.position.answered)
            limits.positions_lost = true;
        return r;
    }
    // A block of another length: the drive stands behind it.  Read again in
    // variable-block mode, it comes whole; a drive that allows no variable
    // READ leaves the bytes that arrived.
    const std::uint32_t said = blocks_ * length_;
    const std::uint32_t arrived = last_.arrived > said ? last_.arrived - said : 0;
    if (space_blocks(drive, -1) == 0) {
        read_result again = read_whole_block(drive, buf, request, limits);
        const bool refused = again.outcome == scsi::key::kIllegalRequest;
        if (!refused) {
            if (again.outcome == kOutcomeData && again.note.what == block_note::none)
                again.note = block_note{block_note::read_variable, length_, again.length};
            return again;
        }
        space_blocks(drive, 1);
    }
    if (!grow_buffer(buf, length_)) {
        r.outcome = kOutcomeAbortedCommand;
        return r;
    }
    std::memcpy(buf.data, staging_.data() + said, arrived);
    r.outcome = kOutcomeData;
    r.length = r.block_length = length_;
    r.transferred = arrived;
    r.note = block_note{block_note::wrong_length, length_, arrived};
    return r;
}

read_result fixed_reader::next(const drive_entry& drive, block_buffer& buf, std::uint32_t& request,
                               read_limits& limits, bool one_block) {
    while (next_ == blocks_ && !pending_) {
        const read_result r = read_transfer(drive, one_block, !limits.positions_lost, limits.ready_test);
        if (r.outcome != kOutcomeData) return r;
    }
    if (next_ == blocks_) return ending(drive, buf, request, limits);
    read_result r;
    if (!grow_buffer(buf, length_)) {
        forget();
        r.outcome = kOutcomeAbortedCommand;
        return r;
    }
    const std::uint32_t at = next_++ * length_;
    const std::uint32_t here = last_.arrived > at ? std::min(last_.arrived - at, length_) : 0;
    std::memcpy(buf.data, staging_.data() + at, here);
    r.outcome = kOutcomeData;
    r.length = r.block_length = length_;
    r.transferred = here;
    if (here < length_) r.note = block_note{block_note::incomplete, length_, here};
    // The recovered error concerns the transfer's last block.
    if (next_ == blocks_ && last_.recovered) {
        r.recovered = true;
        r.key = end_.key;
        r.asc = end_.asc;
        r.ascq = end_.ascq;
        platform::console_before_output();
        std::fputs("\nRecovered error\n", stdout);
        platform::console_wrote();
    }
    return r;
}
