// SPDX-License-Identifier: MIT
// The wait between two polls of a pending request: a completion signalled
// after the ticket was taken, before or during the wait, is never slept
// through.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/idle.h"

namespace {

TEST(IdleWait, CompletionBetweenTicketAndWaitEndsItAtOnce) {
    const std::uint32_t ticket = platform::idle_ticket();
    platform::idle_signal();  // the request ended after its status was read
    EXPECT_TRUE(platform::idle_wait(ticket));
}

TEST(IdleWait, WithoutACompletionTheSlicePasses) {
    EXPECT_FALSE(platform::idle_wait(platform::idle_ticket()));
}

TEST(IdleWait, CompletionFromAnotherThreadWakesTheWaiter) {
    // The ticket is taken before the completer runs, as the request layer
    // takes it before its status read: whether the signal lands before or
    // during a wait, a wait with that ticket then reports it.
    const std::uint32_t ticket = platform::idle_ticket();
    std::thread completer([] { platform::idle_signal(); });
    int waits = 0;
    while (!platform::idle_wait(ticket)) ++waits;
    completer.join();
    EXPECT_TRUE(platform::idle_wait(ticket));
    EXPECT_NE(platform::idle_ticket(), ticket);
}

}  // namespace
