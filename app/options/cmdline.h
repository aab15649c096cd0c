// SPDX-License-Identifier: MIT
// Start-up: the program name and the command line.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/options/settings.h"

// The program name from argument 0: the file name without drive, directory
// and extension, letters a-z turned to upper case, at most 255 characters.
void derive_program_name(const char* argv0, char* out);

// The count text as the program reads it: blanks and tabs skipped, one sign,
// decimal digits up to the first other character, wrapping modulo 2^32.
std::int32_t parse_count(const char* text);

enum class parse_result { accepted, refused, bad_count };

// Parses words[1..n-1] into `s` (program_name untouched).  bad_count sets
// *count_text to the refused count text.
parse_result parse_command_line(int n, const char* const* words, run_settings& s, const char** count_text);

// The classic usage text, with the program name.
void print_usage(std::FILE* to, const char* program_name);
void print_banner(const char* program_name);

// The tape-file argument cut at the last "." of its last path component,
// with `suffix` appended.
std::string derive_file_name(const char* argument, const char* suffix);
