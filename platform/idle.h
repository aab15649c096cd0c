// SPDX-License-Identifier: MIT
// Giving up the processor while a request is pending, as a DOS program
// releases its time slice: the request layer waits here between two polls,
// and the manager signals every request it ends, so a completion is seen at
// once and a slow drive costs no CPU.
//
//   ticket = idle_ticket();          // before the status is read
//   if (still pending) idle_wait(ticket);
//
// A completion signalled after the ticket was taken ends the wait at once,
// so none is slept through.
#pragma once
#include <cstdint>

namespace platform {

std::uint32_t idle_ticket();
// Returns true when a completion was signalled since `ticket`, false when
// the slice passed without one.  What standard output holds goes out
// before it sleeps (platform/console.h).
bool idle_wait(std::uint32_t ticket);
// A request has ended (any thread).
void idle_signal();

}  // namespace platform
