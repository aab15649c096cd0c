// SPDX-License-Identifier: MIT
#include "app/copy/recovery.h"

#include "app/copy/run_lines.h"
#include "output/log.h"
#include "scsi/position.h"

namespace {

bool failed(int outcome, const block_note& note) {
    return outcome == kOutcomeMediumError || (outcome == kOutcomeData && note.what == block_note::incomplete);
}

// The tape back where the failed read left it, as far as the drive lets us.
void return_to(int drive, std::uint32_t behind) {
    if (read_position(drive) == behind || read_position_unknown) return;
    locate_block(drive, behind);
}

void stop_retries(recovery_counts& recovery, const char* why, unsigned long block) {
    recovery.retries_stopped = true;
    report("\nNo more retries: %s at block %lu\n", why, block);
}

}  // namespace

int read_with_retries(copy_context& c, std::uint32_t* length, block_note& note, std::uint32_t& transferred) {
    block_buffer& buf = c.buffer.b;
    std::uint32_t& request = c.loop.request;
    const int drive = c.drive;
    recovery_counts& recovery = c.record.recovery;
    int outcome = read_whole_block(buf, request, length, drive, note);
    transferred = read_block_transferred;
    const unsigned limit = c.opts.extra.retries;
    if (limit == 0 || recovery.retries_stopped || !failed(outcome, note)) return outcome;

    // Where the failed read left the tape: behind the block.
    const std::uint32_t behind = read_position(drive);
    const bool known = behind != kPositionUnknown && !read_position_unknown;
    // Without positions the log counts the items read, this one included,
    // as the copy's own lines do.
    const unsigned long block = position_text(c) + (known ? 0 : 1);
    flush_run(c.loop);
    for (unsigned attempt = 1; attempt <= limit; ++attempt) {
        if (outcome == kOutcomeMediumError)
            report("\nRetry %u of %u at block %lu: sense key %u, %02X/%02X\n", attempt, limit, block,
                   unsigned(read_block_key), unsigned(read_block_asc), unsigned(read_block_ascq));
        else
            report("\nRetry %u of %u at block %lu: %lu of %lu bytes arrived\n", attempt, limit, block,
                   static_cast<unsigned long>(note.delivered), static_cast<unsigned long>(note.expected));
        ++recovery.retries;
        const std::int16_t spaced = space_blocks(drive, -1);
        if (spaced != 0) {
            if (known) return_to(drive, behind);
            stop_retries(recovery, "the drive does not space back", block);
            return outcome;
        }
        if (known && read_position(drive) != behind - 1) {
            return_to(drive, behind);
            stop_retries(recovery, "the tape is not one block back after spacing", block);
            return outcome;
        }
        block_note again{};
        std::uint32_t again_length = 0;
        const int second = read_whole_block(buf, request, &again_length, drive, again);
        const std::uint32_t moved = read_block_transferred;
        if (known && read_position(drive) != behind) {
            return_to(drive, behind);
            stop_retries(recovery, "the tape is not behind the block after reading it again", block);
            // The buffer holds what the misplaced read brought: none of it
            // belongs to this block.
            transferred = 0;
            if (note.what == block_note::incomplete) note.delivered = 0;
            return outcome;
        }
        outcome = second;
        transferred = moved;
        note = again;
        *length = again_length;
        if (outcome == kOutcomeData && note.what != block_note::incomplete) {
            ++recovery.recovered_blocks;
            report("\nBlock at %lu read on retry %u\n", block, attempt);
            return outcome;
        }
        // The drive now says something else entirely (a tapemark, not
        // ready): that is what the tape holds here.
        if (!failed(outcome, note)) return outcome;
    }
    ++recovery.unrecovered_blocks;
    return outcome;
}
