// SPDX-License-Identifier: MIT
// What the copy loop and the retries both tell: the open run's line and
// the position the log names.
#pragma once

#include "app/copy/context.h"
#include "scsi/position.h"

// Reports the open run ("N x SIZE bytes") and closes it; nothing when none.
void flush_run(loop_state& l);

// The drive's position, asked only while it answers: once READ POSITION
// goes unanswered the source drive's positions stay unknown this run.
tape_position ask_position(const copy_context& c);

// The drive's position behind the latest event, for the log's lines: the
// items read when the drive does not know its own or does not answer (a
// line never names kPositionUnknown).  A position the drive knows is kept
// in the loop's state.
unsigned long position_text(copy_context& c);
// The same for a position already asked.
unsigned long position_text(copy_context& c, const tape_position& p);
