// SPDX-License-Identifier: MIT
#include "platform/idle.h"
#include "platform/console.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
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
std::atomic<int> waiters{0};         // in the futex wait
std::atomic<int> source_waiters{0};  // in the poll on the source
std::atomic<const idle_source*> installed{nullptr};
// Readable once a completion is signalled during a poll on the source;
// made with the first source and kept.
int wake_fd = -1;

long long monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

bool futex_wait(std::uint32_t ticket, long nanoseconds) {
    waiters.fetch_add(1, std::memory_order_seq_cst);
    const timespec slice{0, nanoseconds};
    // The kernel compares the word with the ticket itself: a signal that
    // came in between returns at once (EAGAIN).
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&generation), FUTEX_WAIT_PRIVATE, ticket, &slice,
              nullptr, 0);
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return generation.load(std::memory_order_acquire) != ticket;
}

// Polls the source until a completion is signalled or the slice has passed:
// what arrives on its descriptor before the request's answer (part of it, a
// message of the session's own) does not end the wait early.
bool source_wait(const idle_source& source, std::uint32_t ticket) {
    const long long deadline = monotonic_ns() + kSliceNanoseconds;
    long long left = kSliceNanoseconds;
    while (true) {
        // Counted before the ticket is compared, as idle_signal counts the
        // generation before it looks for waiters: one of the two sees the
        // other.
        source_waiters.fetch_add(1, std::memory_order_seq_cst);
        if (generation.load(std::memory_order_seq_cst) != ticket) {
            source_waiters.fetch_sub(1, std::memory_order_seq_cst);
            return true;
        }
        int fd = -1;
        short events = 0;
        if (!source.prepare(fd, events)) {
            source_waiters.fetch_sub(1, std::memory_order_seq_cst);
            return futex_wait(ticket, long(left));
        }
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const timespec slice{0, long(left)};
        const int n = ppoll(p, 2, &slice, nullptr);
        source_waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (n > 0 && (p[1].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t got = read(wake_fd, &count, sizeof count);
        }
        // Completions the source runs here signal with no one to wake.
        source.ready(n > 0 ? p[0].revents : 0);
        if (generation.load(std::memory_order_acquire) != ticket) return true;
        left = deadline - monotonic_ns();
        if (left <= 0) return false;
    }
}

}  // namespace

std::uint32_t idle_ticket() { return generation.load(std::memory_order_acquire); }

bool idle_wait(std::uint32_t ticket) {
    if (generation.load(std::memory_order_acquire) != ticket) return true;
    // The console's pending lines are seen while the program waits; a
    // completion meanwhile still ends the wait at once (the kernel compares
    // the ticket).
    console_push_pending();
    if (const idle_source* source = installed.load(std::memory_order_acquire)) return source_wait(*source, ticket);
    return futex_wait(ticket, kSliceNanoseconds);
}

void idle_signal() {
    generation.fetch_add(1, std::memory_order_seq_cst);
    // Only a waiter needs the system call; a completion inside the entry
    // call (no latency) or inside the wait on a source costs one atomic add.
    if (waiters.load(std::memory_order_seq_cst) > 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&generation), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
                  nullptr, 0);
    if (source_waiters.load(std::memory_order_seq_cst) > 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t put = write(wake_fd, &one, sizeof one);
    }
}

void idle_set_source(const idle_source* source) {
    // Without its wake-up descriptor a source could sleep through another
    // thread's completion: then the futex alone.
    if (source != nullptr && wake_fd < 0) wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    installed.store(wake_fd >= 0 ? source : nullptr, std::memory_order_release);
}

}  // namespace platform
