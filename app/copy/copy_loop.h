// SPDX-License-Identifier: MIT
// The copy loop and its finish: one read per pass, each block, tapemark and
// unreadable block into the image, run lines and events reported, then the
// end-of-medium word, the finish line, the optional log record, the final
// rewind and the closing line.  Returns the copy's exit status.
#pragma once

#include "app/copy/context.h"

int copy_tape(copy_context& c);

// The whole copy of the tape in the drive: prepare_tape, then copy_tape.
int run_copy(copy_context& c);
