// SPDX-License-Identifier: MIT
#include "output/decimal.h"

char* put_decimal(char* out, std::uint32_t value) {
    char digits[10];
    std::size_t n = 0;
    // Runs once even for 0; 407 is stored as 7, 0, 4 and copied out backwards.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}
