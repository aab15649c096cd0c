// SPDX-License-Identifier: MIT
// The run settings: set once from the command line, read-only afterwards.
#pragma once
#include <cstdint>

constexpr int kProgramNameMax = 255;
constexpr std::int32_t kCopyAll = 0x7FFFFFFF;

struct run_settings {
    char program_name[kProgramNameMax + 1];
    bool no_rewind;        // -r
    bool append_log;       // -c
    bool double_tapemark;  // -t
    std::int32_t copy_count;
    const char* tape_file;
};

extern run_settings settings;
