// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace platform {

console_hook console_before_output_hook;
bool console_pending;

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

bool buffered;               // standard output is not a terminal
std::int64_t last_flush_ns;  // CLOCK_MONOTONIC_COARSE

std::int64_t coarse_now_ns() {
    std::timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void flush_at(std::int64_t now_ns) {
    std::fflush(stdout);
    console_pending = false;
    last_flush_ns = now_ns;
}

}  // namespace

void console_set_before_output(console_hook hook) { console_before_output_hook = hook; }

void console_setup() {
    buffered = ::isatty(STDOUT_FILENO) == 0;
    if (!buffered) {
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        return;
    }
    static char buffer[kBufferSize];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    console_pending = false;
    // The first text goes out at once.
    last_flush_ns = coarse_now_ns() - kConsoleFlushNs;
}

void console_wrote() {
    if (!buffered) return;
    console_pending = true;
    const std::int64_t now = coarse_now_ns();
    if (console_flush_due(true, now, last_flush_ns)) flush_at(now);
}

void console_tick_slow(std::int64_t now_ns) {
    if (console_flush_due(console_pending, now_ns, last_flush_ns)) flush_at(now_ns);
}

void console_push() {
    // On a terminal too: an unfinished line (a prompt, a last message) is
    // seen before the wait.
    if (!buffered) {
        std::fflush(stdout);
        return;
    }
    flush_at(coarse_now_ns());
}

}  // namespace platform
