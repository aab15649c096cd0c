// SPDX-License-Identifier: MIT
// Waiting for a drive to become ready: TEST UNIT READY again and again until
// it completes, or the wait's policy ends it.
#pragma once
#include <cstdint>

#include "scsi/discovery.h"

// After each failed test, in this order: `line` is printed on standard
// output (then platform::console_wrote), `stop` is asked, the limit is
// checked (more than `limit_seconds` since the wait began, by
// platform::clock_seconds, read only when there is a limit), and the wait
// pauses `pause_ms` when the clock is the real one (under a virtual clock
// a pause only slows the run down).
struct wait_policy {
    const char* line = nullptr;      // nullptr: nothing printed
    std::int64_t limit_seconds = 0;  // 0: no limit
    bool (*stop)() = nullptr;        // true ends the wait; nullptr: never
    std::uint32_t pause_ms = 0;      // 0: the next test at once
};

// The pause between two tests of a wait on a real drive: a drive that
// answers at once must not make the wait a flood of commands and lines.
constexpr std::uint32_t kReadyPauseMs = 500;

enum class wait_end { ready, limit, stopped };

wait_end wait_until_ready(const drive_entry& drive, const wait_policy& policy);
