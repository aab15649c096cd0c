// SPDX-License-Identifier: MIT
// Retries (--retries N): a block that ends with a medium error, or that could
// not be read whole, is read again after backing up one block, up to N times.
// Each retry is reported; the tape's position is checked around every one
// where the drive reports positions, so a retry never skips or repeats a
// block.  When backing up proves impossible this is said once and the copy
// goes on without retries.
#pragma once
#include <cstdint>

#include "scsi/block_read.h"

// read_whole_block, and the retries when they are asked for and the read
// failed.  `close_run` is called before the first line this reports;
// `position_text` gives the block number the log names.
int read_with_retries(block_buffer& buf, std::uint32_t& request, std::uint32_t* length, int drive, block_note& note,
                      void (*close_run)(), unsigned long (*position_text)(int));
