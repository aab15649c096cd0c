// SPDX-License-Identifier: MIT
// What an image holds before its end-of-medium word, as the image writer's
// walk over it finds it: each tape file holding records (by its number, 1
// first, every tapemark counted) and the tapemarks.
#pragma once
#include <cstdint>
#include <vector>

struct image_file_count {
    std::uint32_t number = 0;
    std::uint64_t records = 0, error_records = 0, bytes = 0;  // error records among the records
    std::uint32_t smallest = 0, largest = 0;
};

struct image_contents {
    std::vector<image_file_count> files;
    std::uint64_t tapemarks = 0;
};
