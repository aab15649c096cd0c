// SPDX-License-Identifier: MIT
// The calendar clock in whole seconds, as the program's time-outs and time
// texts read it.  Production reads the real clock; tests and the emulated bus
// may put another source behind it (a virtual clock that runs a 120-second
// time-out in microseconds).
#pragma once
#include <cstdint>
#include <functional>

namespace platform {

// Seconds since the epoch (or since whatever the installed source counts).
std::int64_t clock_seconds();

// Installs a source; an empty function restores the real clock.
void clock_set_source(std::function<std::int64_t()> source);

// Whether the real clock is in use.  Under another source time only moves
// when it is read, so waiting between reads would only slow things down.
bool clock_is_real();

}  // namespace platform
