// SPDX-License-Identifier: MIT
// The image file: SIMH tape image items appended in tape order (the format
// stands in common/tap_format.h).  Records are written whole; buffered data
// is handed to the kernel at least once a second, so a crash loses little
// and never leaves a torn record.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/contents.h"
#include "output/image_contents.h"

bool image_create(const char* name);
// Opening in two steps, so that nothing is cut before both files are sure:
// image_open (false with errno; `exclusive` refuses an existing file) takes
// the image's lock too, and image_locked says whether another copy holds it.
enum class image_open_result { opened, failed, locked };
image_open_result image_open(const char* name, bool exclusive);
// The image's size as found, before image_truncate cuts it.
std::uint64_t image_stored_size();
bool image_truncate();
// Keeps the first `size` bytes and appends behind them (resuming a copy).
bool image_cut(std::uint64_t size);
void image_abandon();
// As image_abandon, and a file image_open made is removed again: a copy
// that never began leaves nothing behind.
void image_discard();
void write_length(std::uint32_t value);
void write_record(const std::uint8_t* buf, std::uint32_t length, bool error);
void write_tapemark();
// Handed to the kernel at once; after a failed write it is tried once more
// behind the whole items the file was cut back to.
void write_end_of_medium();
// After image_flush: the tape's items (records, tapemarks) handed to
// write_record and write_tapemark since the file was opened or cut that the
// image does not hold, because a write failed (0 while the image is sound).
std::uint64_t image_items_lost();
// The logging file's bytes as stored, as one record behind the end-of-medium word.
void append_log_record();

// Hands everything written so far to the kernel; false once a write failed.
bool image_flush();
bool image_failed();
// The image's failure was the log's read back for its record (image_reason
// the read's cause): the image holds everything before that record.
bool image_log_unread();
// After a failed write: the image ends in a damaged record (it could not be cut back).
bool image_torn();
const char* image_reason();
const char* image_name();
bool image_close();

// Standard SIMH images from here on: a pad byte behind each odd-length
// record (the log record included).  Off by default: no pad bytes.
void image_set_padded(bool on);
// The SHA-256 of the image as written, computed on two threads of the
// writer's side (the image's digest, the tape files' digests) that follow
// the bytes handed to the kernel, from the start of the file (or by reading
// the whole file back when a write fault cut back bytes already read).
// Call once, after the last write; false with errno when the file cannot be
// read.
bool image_sha256(std::string& hex);
// After image_sha256: each tape file's SHA-256 by its number (1 first,
// every tapemark counted), for files holding records: the records' data
// in order, an error record as zeros of its length.
std::vector<std::pair<std::uint32_t, std::string>> image_file_digests();
// After image_sha256: one of them by its file's number, "" for a file
// without records.
std::string image_file_sha256(std::uint32_t number);
// After image_sha256: what the image holds, found by the same walk.
image_contents image_contents_held();
// After image_sha256: what its tape files hold (common/contents), found by
// the same walk, so that a copy need not read its image once more; false
// when that walk did not reach the end-of-medium word whole (a failed
// write, say), and the caller surveys the file itself.
bool image_survey_contents(contents::image_survey& out);
