// SPDX-License-Identifier: MIT
// The logging file: text with CR LF line ends (translated on the way out),
// and `report`, which prints on the console and then, the same, into the log.
// Lines gather in the log's buffer and reach the kernel as whole lines, at
// the image's pace: log_tick runs with every image item and hands them over
// once they have waited a second, and the program calls log_push before it
// waits for input or on the drive, and as it finishes.  A crash loses at
// most the last second's lines; a line is never torn.
//
// A log opened over an earlier one (log_open) is cut only when the copy
// starts reading (log_truncate, log_cut): until then every text is held in
// memory, whatever its length, and log_push hands nothing over, so that a
// copy stopped before its first READ leaves the earlier log whole.  A crash
// in that time loses only the head and the comment of a copy that had not
// begun.  The cut writes what was held, and from there the rule above holds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/log_lines.h"

// Creates (truncates) the logging file, open for writing and reading back.
bool log_create(const char* name);
// As log_create, without truncating yet (see image_open); the texts are
// held from here until the cut.
bool log_open(const char* name);
// The cut: the file emptied (false with errno when it cannot be), then
// what was held written and handed over (a failed write is log_failed's).
bool log_truncate();
// The cut of a resumed copy: the first `size` bytes kept, what was held
// appended behind them.
bool log_cut(std::uint64_t size);

// Console, then the log.  Only while the log is open.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a text already made.
void report_text(const char* text, std::size_t n);

// Into the log only.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_text(const char* text, std::size_t n);

// The option values the header records (log_lines::kCopyAll: all blocks).
using log_options = log_lines::head_options;

// The header and option lines, with the time text of `now`.
void log_head(const char* image_name, const char* program, const log_options& s, std::int64_t now);

// Every whole line written so far handed to the kernel, and standard
// output's pending text with them (the program is about to wait); false
// once a write failed.
bool log_push();
// The whole lines handed over when they have waited `now_ns` - (the last
// hand-over) >= 1 second; `now_ns` in CLOCK_MONOTONIC_COARSE nanoseconds.
void log_tick(std::int64_t now_ns);
// Everything written so far handed to the kernel, an unfinished line too;
// false once a write failed.
bool log_flush();
// The file's descriptor and size as stored (for the log record).
int log_descriptor();
std::uint64_t log_size();

bool log_failed();
const char* log_reason();
const char* log_name();
bool log_close();
// Closes the log without writing what is still buffered or held (a copy
// refused before it began); nothing when it is closed.
void log_abandon();
// As log_abandon, and a file log_open made is removed again.
void log_discard();
