// SPDX-License-Identifier: MIT
// The copy count that means "every block": -n not given.  The log's head
// says "Copy all blocks." for it and the JSON record null; the program
// counts down from it as from any other count.
#pragma once
#include <cstdint>

constexpr std::int32_t kCopyAll = 0x7FFFFFFF;
