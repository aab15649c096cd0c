// SPDX-License-Identifier: MIT
// The time text of the log header and the finish line: "Wed Dec 02 14:05:09 2026\n",
// 25 characters, English names whatever the locale, the day of the month
// always in two digits.
#pragma once
#include <cstdint>

constexpr int kTimeTextSize = 26;  // 25 characters and the NUL

void format_time_text(std::int64_t seconds, char* out);
// The seconds a time text stands for (local time, as format_time_text
// wrote it; its line end may be there or not); false for any other text.
bool parse_time_text(const char* text, std::int64_t& seconds);
