// SPDX-License-Identifier: MIT
#include "app/copy/recovery.h"

#include <string>

#include "app/copy/run_lines.h"
#include "common/log_lines.h"
#include "output/log.h"
#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/position.h"
#include "scsi/sense_text.h"

namespace {

bool failed(const read_result& r) {
    return r.outcome == kOutcomeMediumError || (r.outcome == kOutcomeData && r.note.what == block_note::incomplete);
}

// The tape back where the failed read left it, as far as the drive lets us.
void return_to(const drive_entry& drive, std::uint32_t behind) {
    const tape_position p = read_position(drive);
    if (p.block == behind || (p.answered && !p.known)) return;
    locate_block(drive, behind);
}

void say(const std::string& line) { report_text(line.data(), line.size()); }

// A block whose reads keep losing the connection is not read again for ever.
constexpr unsigned kLostReadsPerBlock = 3;

void stop_retries(recovery_counts& recovery, log_lines::retry_stop why, unsigned long block) {
    recovery.retries_stopped = true;
    say(log_lines::no_more_retries(why, block));
}

// The next item in the copy's mode: a block read whole in variable-block
// mode, or the next of a fixed-block transfer (a retry's READ one block).
read_result read_item(copy_context& c, bool one_block) {
    if (c.fixed.active()) return c.fixed.next(c.drive.bus(), c.buffer.b, c.loop.request, c.drive.limits, one_block);
    return read_whole_block(c.drive.bus(), c.buffer.b, c.loop.request, c.drive.limits);
}

}  // namespace

read_result read_with_retries(copy_context& c) {
    const drive_entry& drive = c.drive.bus();
    recovery_counts& recovery = c.record.recovery;
    read_result r = read_item(c, false);
    const unsigned limit = c.opts.extra.retries;
    if (limit == 0 || recovery.retries_stopped || !failed(r)) return r;
    // A block of a fixed-block transfer with others still behind it: the
    // tape stands past them, where no retry reads it.
    if (c.fixed.staged() != 0) return r;

    // Where the failed read left the tape: behind the block.
    const tape_position at = ask_position(c);
    const std::uint32_t behind = at.block;
    const bool known = at.known && behind != kPositionUnknown;
    // Without positions the log counts the items read, this one included,
    // as the copy's own lines do.
    const unsigned long block = position_text(c) + (known ? 0 : 1);
    flush_run(c.loop);
    for (unsigned attempt = 1; attempt <= limit; ++attempt) {
        if (r.outcome == kOutcomeMediumError)
            say(log_lines::retry_sense(attempt, limit, block, sense_text(r.key, r.asc, r.ascq)));
        else
            say(log_lines::retry_short(attempt, limit, block, r.note.delivered, r.note.expected));
        ++recovery.retries;
        const std::int16_t spaced = space_blocks(drive, -1);
        if (spaced != 0) {
            if (known) return_to(drive, behind);
            stop_retries(recovery, log_lines::retry_stop::no_space_back, block);
            return r;
        }
        if (known && ask_position(c).block != behind - 1) {
            return_to(drive, behind);
            stop_retries(recovery, log_lines::retry_stop::not_one_back, block);
            return r;
        }
        const read_result again = read_item(c, true);
        if (known && ask_position(c).block != behind) {
            return_to(drive, behind);
            stop_retries(recovery, log_lines::retry_stop::not_behind, block);
            // The buffer holds what the misplaced read brought: none of it
            // belongs to this block.
            r.transferred = 0;
            if (r.note.what == block_note::incomplete) r.note.delivered = 0;
            return r;
        }
        r = again;
        if (r.outcome == kOutcomeData && r.note.what != block_note::incomplete) {
            ++recovery.recovered_blocks;
            c.record.add_event(event_kind::read_on_retry, c.loop.items_read + 1, block, r.length, r.length);
            say(log_lines::read_on_retry(block, attempt));
            return r;
        }
        // The drive now says something else entirely (a tapemark, not
        // ready): that is what the tape holds here.
        if (!failed(r)) return r;
    }
    return r;
}

lost_read_check check_lost_read(const tape_position& now, std::uint32_t known_block, std::uint32_t known_items,
                                std::uint32_t items_read) {
    lost_read_check c;
    if (!now.answered) {
        c.why = "the drive does not say where the tape stands";
    } else if (!now.known || now.block == kPositionUnknown) {
        c.why = "the drive cannot say where the tape stands (block position unknown)";
    } else if (known_block == kPositionUnknown || items_read < known_items) {
        c.why = "no earlier position of the drive's tells where the block begins";
    } else {
        c.read_again = true;
        // Blocks and tapemarks each take one position, as the items count.
        c.block = known_block + (items_read - known_items);
        c.locate = now.block != c.block;
    }
    return c;
}

read_result read_watching_connection(copy_context& c, std::string& why) {
    const drive_entry& drive = c.drive.bus();
    for (unsigned loss = 0;; ++loss) {
        const connection_news before = connection_events();
        const read_result r = read_with_retries(c);
        const connection_news after = connection_events();
        if (after == before) return r;
        // Blocks a lost transfer brought are not taken: the tape is put
        // back behind the last item recorded.
        c.fixed.forget();
        if (after.gone != before.gone) {
            why = "the connection to the drive was lost and not made again";
            return r;
        }
        if (loss + 1 == kLostReadsPerBlock) {
            why = "the connection to the drive was lost at every read of this block";
            return r;
        }
        // A new session starts with a unit attention, which the position
        // asked first takes.
        tape_position now = read_position(drive);
        for (int i = 0; i < 2 && !now.answered && result_of(request_block()).key == scsi::key::kUnitAttention; ++i)
            now = read_position(drive);
        if (connection_events() != after) {
            why = "the connection to the drive was lost again while its position was asked";
            return r;
        }
        const lost_read_check check = check_lost_read(now, c.loop.known_block, c.loop.known_items, c.loop.items_read);
        if (!check.read_again) {
            why = std::string("the connection to the drive was lost during a read, and ") + check.why;
            return r;
        }
        if (check.locate) {
            const bool moved = locate_block(drive, check.block) == 0;
            const tape_position there = read_position(drive);
            if (!moved || !there.known || there.block != check.block || connection_events() != after) {
                why = "the connection to the drive was lost during a read, and the tape could not be put back to "
                      "block " + std::to_string(check.block);
                return r;
            }
        }
    }
}
