// SPDX-License-Identifier: MIT
// Retries (--retries N): a block that ends with a medium error, or that could
// not be read whole, is read again after backing up one block, up to N times.
// Each retry is reported; the tape's position is checked around every one
// where the drive reports positions, so a retry never skips or repeats a
// block.  When backing up proves impossible this is said once and the copy
// goes on without retries.
#pragma once

#include "app/copy/context.h"
#include "scsi/block_read.h"

// read_whole_block into the copy's buffer at its request length, and the
// retries when they are asked for and the read failed: the read that
// stands for the block.  Its `transferred` is 0 when a misplaced retry
// brought another block's bytes into the buffer.  The copy's open run is
// reported before the first line this reports.
read_result read_with_retries(copy_context& c);
