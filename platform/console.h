// SPDX-License-Identifier: MIT
// The console's shared rules.
//
// A status line redrawn in place: whoever prints on the console first calls
// console_before_output, which lets the owner of such a line erase it.
// Without a registered hook it is a single test.
//
// Standard output's buffering: on a terminal every line goes out as it is
// printed.  To a pipe or a file it is fully buffered, so that a tape of
// varying block sizes, which prints a run line for nearly every block, costs
// a write now and then instead of one a line; yet a `| tee` still sees the
// copy as it goes:
//   - after a text (console_wrote) or a block (console_tick), what is
//     pending goes out when the last flush is 0.1 s ago or more;
//   - before the program waits (the idle wait, log_push, the finish),
//     whatever is pending goes out at once (console_push).
// The times are CLOCK_MONOTONIC_COARSE, never the request clock, which may
// be a virtual one.
#pragma once
#include <cstdint>

namespace platform {

using console_hook = void (*)();
void console_set_before_output(console_hook hook);  // nullptr: none

extern console_hook console_before_output_hook;
inline void console_before_output() {
    if (console_before_output_hook != nullptr) console_before_output_hook();
}

// Once at start-up, before anything is printed: chooses the buffering.
void console_setup();

constexpr std::int64_t kConsoleFlushNs = 100'000'000;
// The flush rule: pending text goes out once `now_ns` - `last_flush_ns` is
// kConsoleFlushNs or more.
constexpr bool console_flush_due(bool pending, std::int64_t now_ns, std::int64_t last_flush_ns) {
    return pending && now_ns - last_flush_ns >= kConsoleFlushNs;
}

// Standard output holds text not yet handed to the kernel (buffered mode only).
extern bool console_pending;

// A text reached standard output (report, and the other console writers).
void console_wrote();
// A block went by, `now_ns` in CLOCK_MONOTONIC_COARSE nanoseconds.
void console_tick_slow(std::int64_t now_ns);
inline void console_tick(std::int64_t now_ns) {
    if (console_pending) console_tick_slow(now_ns);
}
// Whatever standard output holds goes out now.
void console_push();
inline void console_push_pending() {
    if (console_pending) console_push();
}

}  // namespace platform
