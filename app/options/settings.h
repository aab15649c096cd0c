// SPDX-License-Identifier: MIT
// The classic run settings: the short options and the tape-file argument.
#pragma once
#include <cstdint>

#include "common/copy_count.h"

constexpr int kProgramNameMax = 255;

struct run_settings {
    char program_name[kProgramNameMax + 1] = {};
    bool no_rewind = false;        // -r
    bool append_log = false;       // -c
    bool double_tapemark = false;  // -t
    std::int32_t copy_count = kCopyAll;
    const char* tape_file = nullptr;
};
