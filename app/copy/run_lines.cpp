// SPDX-License-Identifier: MIT
#include "app/copy/run_lines.h"

#include <cstring>

#include "output/decimal.h"
#include "output/log.h"
#include "scsi/position.h"

void flush_run(loop_state& l) {
    if (l.run_count == 0) return;
    // "%u x %u bytes\n", made by hand: on a tape of varying block sizes
    // this line comes with nearly every block.
    char line[48];
    char* p = put_decimal(line, l.run_count);
    std::memcpy(p, " x ", 3);
    p = put_decimal(p + 3, l.run_size);
    std::memcpy(p, " bytes\n", 7);
    report_text(line, std::size_t(p + 7 - line));
    l.run_count = 0;
    l.run_size = loop_state::kNoRun;
}

unsigned long position_text(const copy_context& c) {
    const std::uint32_t p = read_position(c.drive);
    return static_cast<unsigned long>(read_position_unknown ? c.loop.items_read : p);
}
