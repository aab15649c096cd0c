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

void prepare_copy();

// --list: scans without the classic listing, prints every drive with its
// INQUIRY texts and unit serial number page (one INQUIRY EVPD each), and
// exits: 0, or the scan's own statuses 1 and 2.
[[noreturn]] void list_drives();
