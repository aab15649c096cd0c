// SPDX-License-Identifier: MIT
#include "app/copy/run_lines.h"

#include "common/log_lines.h"
#include "output/log.h"
#include "scsi/position.h"

void flush_run(loop_state& l) {
    if (l.run_count == 0) return;
    // Into a buffer of our own: on a tape of varying block sizes this line
    // comes with nearly every block.
    char line[log_lines::kRunLineSize];
    const char* end = log_lines::put_run(line, l.run_count, l.run_size);
    report_text(line, std::size_t(end - line));
    l.run_count = 0;
    l.run_size = loop_state::kNoRun;
}

tape_position ask_position(const copy_context& c) {
    if (c.drive.limits.positions_lost) return tape_position{};
    const tape_position p = read_position(c.drive.bus());
    if (!p.answered) c.drive.limits.positions_lost = true;
    return p;
}

unsigned long position_text(copy_context& c) { return position_text(c, ask_position(c)); }

unsigned long position_text(copy_context& c, const tape_position& p) {
    // A drive that answers without knowing (BPU), or not at all, is told by
    // the items read.
    if (!p.known || p.block == kPositionUnknown) return c.loop.items_read;
    c.loop.known_block = p.block;
    c.loop.known_items = c.loop.items_read;
    return p.block;
}
