// SPDX-License-Identifier: MIT
// Unsigned numbers as decimal text, as printf's %u writes them, for the
// lines written once per block run, where vsnprintf costs more than the
// rest of the block's work in the program.
#pragma once
#include <cstddef>
#include <cstdint>

// The digits of `value` at `out` (at most 10, no NUL); returns the end.
char* put_decimal(char* out, std::uint32_t value);
