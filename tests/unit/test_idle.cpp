// SPDX-License-Identifier: MIT
// The wait between two polls of a pending request: a completion signalled
// after the ticket was taken, before or during the wait, is never slept
// through, whether the wait sleeps on the futex or polls a source's
// descriptor.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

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

// ---- waiting on a source's descriptor ---------------------------------------

namespace source_test {

// A pipe as the source's descriptor; the test decides what arrives on it.
int pipe_fds[2] = {-1, -1};
std::atomic<int> prepares{0};
std::atomic<int> readable_seen{0};     // ready() calls that found POLLIN
std::atomic<bool> decline{false};      // prepare() offers nothing
std::atomic<bool> signal_on_data{false};  // ready() completes the request

bool prepare(int& fd, short& events) {
    ++prepares;
    if (decline) return false;
    fd = pipe_fds[0];
    events = POLLIN;
    return true;
}

void ready(short revents) {
    if (!(revents & POLLIN)) return;
    ++readable_seen;
    char drain[16];
    [[maybe_unused]] ssize_t n = read(pipe_fds[0], drain, sizeof drain);
    if (signal_on_data) platform::idle_signal();
}

constexpr platform::idle_source kSource{prepare, ready};

}  // namespace source_test

class IdleSource : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(source_test::pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
        source_test::prepares = 0;
        source_test::readable_seen = 0;
        source_test::decline = false;
        source_test::signal_on_data = false;
        platform::idle_set_source(&source_test::kSource);
    }
    void TearDown() override {
        platform::idle_set_source(nullptr);
        for (int& fd : source_test::pipe_fds) close(std::exchange(fd, -1));
    }
    static void arrive() { ASSERT_EQ(write(source_test::pipe_fds[1], "x", 1), 1); }
};

TEST_F(IdleSource, CompletionBetweenTicketAndWaitEndsItBeforeThePoll) {
    const std::uint32_t ticket = platform::idle_ticket();
    platform::idle_signal();
    EXPECT_TRUE(platform::idle_wait(ticket));
    EXPECT_EQ(source_test::prepares, 0);
}

TEST_F(IdleSource, WhatArrivesWithoutACompletionIsTakenInAndTheSliceGoesOn) {
    arrive();  // a message of the session's own, say
    EXPECT_FALSE(platform::idle_wait(platform::idle_ticket()));
    EXPECT_EQ(source_test::readable_seen, 1);
    EXPECT_GE(source_test::prepares, 2);  // polled again after taking it in
}

TEST_F(IdleSource, CompletionTakenInOnTheWaitingThreadEndsTheWait) {
    source_test::signal_on_data = true;
    arrive();
    EXPECT_TRUE(platform::idle_wait(platform::idle_ticket()));
    EXPECT_EQ(source_test::readable_seen, 1);
    EXPECT_EQ(source_test::prepares, 1);
}

// Another thread's completion ends a poll on the source, and one that
// finds nothing to wait on leaves the wait to the futex, which it ends too.
TEST_F(IdleSource, CompletionFromAnotherThreadEndsTheWaitWhereverItSleeps) {
    for (bool decline : {false, true}) {
        source_test::decline = decline;
        const int before = source_test::prepares;
        const std::uint32_t ticket = platform::idle_ticket();
        std::thread completer([before] {
            while (source_test::prepares == before) std::this_thread::yield();
            platform::idle_signal();
        });
        while (!platform::idle_wait(ticket)) {
        }
        completer.join();
        EXPECT_EQ(source_test::readable_seen, 0) << "decline " << decline;
    }
}

}  // namespace
