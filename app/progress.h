// SPDX-License-Identifier: MIT
// The progress line: while blocks are read, one status line on standard
// error (tape file, blocks, bytes, MB/s over the last seconds, elapsed
// time), redrawn in place at most twice a second.  It is erased before
// anything else reaches the console, and never reaches the log or standard
// output.  Off, each call is one test.
#pragma once
#include <cstdint>

// On when `on`; from now on the console erases the line before printing.
void progress_start(bool on);
// One data record or error record of `bytes` in tape file `file` (1 first).
void progress_block(std::uint32_t file, std::uint32_t bytes);
// Erases the line for good.
void progress_stop();
