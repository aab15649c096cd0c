// SPDX-License-Identifier: MIT
// Copy preparation: scan, choose the drive, wait for it, allocate the block
// buffer, create both files, write the log's head and the operator's
// comment, rewind, announce the reading.  Every failure before the logging
// file exists ends the program with its own status.
#pragma once
#include <cstdint>
#include <string>

constexpr std::uint32_t kBlockBufferSize = 65000;

extern std::int16_t selected_drive;
// The block buffer: 65,000 bytes, grown only for longer blocks.
extern std::uint8_t* block_buffer_data;
extern std::uint32_t block_buffer_size;

// The tape-file argument cut at the last "." of its last path component,
// with `suffix` appended.
std::string derive_file_name(const char* argument, const char* suffix);

// The whole preparation: choose_source_drive, then prepare_tape.
void prepare_copy();
// The scan and the choice of the drive (the prompt, or --drive); sets
// selected_drive.  Ends the program when there is nothing to copy from.
void choose_source_drive();
// The tape in the chosen drive: its wait, files, log head and comment,
// rewind.  A failure ends the tape's copy (end_copy).
void prepare_tape();
// A comment given beforehand (a changer run asks once, for every tape): it
// is not asked for again but logged as typed.  nullptr: asked.
void use_comment(const std::string* text);
// The comment as typed at the prompt; nullptr before it was asked.
const std::string* comment_text();

// --list: scans without the classic listing, prints every drive with its
// INQUIRY texts and unit serial number page (one INQUIRY EVPD each), and
// exits: 0, or the scan's own statuses 1 and 2.
[[noreturn]] void list_drives();
