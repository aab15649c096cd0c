// SPDX-License-Identifier: MIT
#include "app/console/console_input.h"

#include <cstdio>

// Reads standard input through one function that folds CR LF into LF, on which the number, line
// and discard readers are built. A CR before anything else is returned as it is, and the character
// after it is pushed back for the next read.
int con_getc() {
    int c = std::getchar();
    if (c == '\r') {
        int next = std::getchar();
        if (next == '\n') return '\n';
        if (next != EOF) std::ungetc(next, stdin);
    }
    return c;
}

number_answer read_unsigned(unsigned long& value) {
    int c;
    do c = con_getc();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
    if (c == EOF) return number_answer::end_of_input;
    if (c < '0' || c > '9') {
        std::ungetc(c, stdin);
        return number_answer::not_a_number;
    }
    constexpr unsigned long kCeiling = 0xFFFFFFFFul;
    value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + unsigned(c - '0');
        // Held at the ceiling after each digit, so further digits cannot carry it past 4294967295.
        if (value > kCeiling) value = kCeiling;
        c = con_getc();
    }
    // A line end read back as LF stands for the whole CR LF pair.
    if (c != EOF) std::ungetc(c, stdin);
    return number_answer::number;
}

void discard_line() {
    int c;
    do c = con_getc();
    while (c != '\n' && c != EOF);
}

std::size_t read_piece(char* buf, std::size_t size) {
    std::size_t n = 0;
    // One byte is kept for the closing NUL, so `size` must be at least 1.
    while (n + 1 < size) {
        int c = con_getc();
        if (c == EOF) break;
        buf[n++] = char(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    return n;
}
