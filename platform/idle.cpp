// SPDX-License-Identifier: MIT
#include "platform/idle.h"
#include "platform/console.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace platform {
namespace {

// Short enough that the request layer's clock reads (its time-out) go on as
// before; long enough that a wait costs next to nothing.
constexpr long kSliceNanoseconds = 2'000'000;

std::atomic<std::uint32_t> generation{0};
std::atomic<int> waiters{0};

}  // namespace

std::uint32_t idle_ticket() { return generation.load(std::memory_order_acquire); }

bool idle_wait(std::uint32_t ticket) {
    if (generation.load(std::memory_order_acquire) != ticket) return true;
    // The console's pending lines are seen while the program waits; a
    // completion meanwhile still ends the wait at once (the kernel compares
    // the ticket).
    console_push_pending();
    waiters.fetch_add(1, std::memory_order_seq_cst);
    const timespec slice{0, kSliceNanoseconds};
    // The kernel compares the word with the ticket itself: a signal that
    // came in between returns at once (EAGAIN).
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&generation), FUTEX_WAIT_PRIVATE, ticket, &slice,
              nullptr, 0);
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return generation.load(std::memory_order_acquire) != ticket;
}

void idle_signal() {
    generation.fetch_add(1, std::memory_order_seq_cst);
    // Only a waiter needs the system call; a completion inside the entry
    // call (no latency) costs one atomic add.
    if (waiters.load(std::memory_order_seq_cst) > 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&generation), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
                  nullptr, 0);
}

}  // namespace platform
