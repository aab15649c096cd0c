// Copy preparation: scan, choose the drive, wait for it, allocate the block
// buffer, create both files, write the log's head and the operator's
// comment, rewind, announce the reading.  Every failure before the logging
// file exists ends the program with its own status.
#pragma once
#include <cstdint>
#include <string>

constexpr std::uint16_t kBlockBufferSize = 65000;

extern std::int16_t selected_drive;
extern std::uint8_t* block_buffer;

// The tape-file argument cut at the last "." of its last path component,
// with `suffix` appended.
std::string derive_file_name(const char* argument, const char* suffix);

void prepare_copy();
