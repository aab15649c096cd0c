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
//
// The manager may name a descriptor to wait on instead (idle_set_source):
// a back-end whose answers arrive on a socket lets the waiting thread take
// them in itself, one thread wake-up fewer per request.  A completion
// signalled by another thread still ends that wait at once.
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

// What idle_wait waits on besides completions, called on the waiting
// thread: `prepare` names the descriptor and its poll events, or returns
// false when there is nothing to wait on now (the futex then); `ready`
// follows every prepare that returned true, with what poll saw (0 when the
// time ran out), takes that in and may signal completions.
struct idle_source {
    bool (*prepare)(int& fd, short& events);
    void (*ready)(short revents);
};
// Installs `source` (null: the futex alone); call while no wait runs.
void idle_set_source(const idle_source* source);

}  // namespace platform
