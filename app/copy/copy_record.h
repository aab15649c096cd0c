// SPDX-License-Identifier: MIT
// The copy's record for machines: what was copied, from which drive, what
// was lost and how the copy ended, kept while the copy runs and written as
// NAME.json (a temporary file, then renamed) at the finish; and NAME.sha256,
// the checksums of the image and the log in the form `sha256sum -c` reads.
// Nothing here writes to the console, the log or the image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "app/copy/context.h"
#include "app/copy/recovery_record.h"

void record_start(std::int32_t count);                // the start time and the count asked for
// A changer run's next tape: everything but the command line and the drive
// starts again.
void record_next_tape();
void record_comment(const char* text, std::size_t n); // a piece of the operator's comment
// The chosen drive, asked for its unit serial number page: one command.
void record_drive(int drive);

// Items in tape order.  `item` counts the items read since the copy began
// (1 first); `block` is the position the log names.
void record_data(std::uint32_t length);
void record_error_record(std::uint32_t length);
void record_tapemark();
std::uint32_t record_tape_file();  // the tape file being read, 1 first

// An event worth naming: "error_record", "incomplete", "truncated",
// "reread", "extended", "one_byte_block".  Whether it is a loss follows
// from its kind.
void record_event(const char* kind, std::uint32_t item, unsigned long block, std::uint32_t expected,
                  std::uint32_t delivered);

// How the reading ended: "end_of_data", "double_tapemark", "count",
// "not_ready", "read_error", "signal", "write_error"; `outcome` the read
// outcome that stopped it (0 none), `sig` the signal (0 none).
void record_stop(const char* reason, int outcome, int sig);

// Whether the image is a complete, faithful copy: no error record, no
// truncated, incomplete or 1-byte block, the reading ended by end of data,
// a double tapemark or the copy count, and --verify found no difference.
bool record_complete(const recovery_record& recovery);

// Writes NAME.sha256 for the two files (names as written beside it); false
// with errno.
bool record_write_checksums(const std::string& path, const std::string& image_file, const std::string& image_hex,
                            const std::string& log_file, const std::string& log_hex);
// Writes `text` to `path` through a temporary file beside it, synced, then
// renamed over it: a reader sees the old file or the whole new one.  false
// with errno.
bool record_write_atomically(const std::string& path, const std::string& text);
// JSON strings must be UTF-8; drive texts may be anything: bytes of 0x80
// and above are taken as Latin-1.
std::string record_utf8(const std::string& bytes);
// `t` as the records write times: "2026-12-23T16:04:00Z" (UTC).
std::string record_time(std::time_t t);

// Writes NAME.json with the exit status the system will see; false with errno.
bool record_write_json(const std::string& path, int exit_status, const std::string& image_file,
                       const std::string& image_hex, const std::string& log_file, const std::string& log_hex,
                       const options& opts, const copy_job& job, const recovery_record& recovery);
