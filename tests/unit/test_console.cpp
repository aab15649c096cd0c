// SPDX-License-Identifier: MIT
// When standard output, fully buffered to a pipe or a file, lets its text
// go: pending text once the last flush is a tenth of a second ago or more,
// never when nothing is pending.
#include <gtest/gtest.h>

#include "platform/console.h"
#include "tests/support/names.h"

namespace {

struct flush_case {
    const char* name;
    bool pending;
    std::int64_t now_ns, last_flush_ns;
    bool due;
};

void PrintTo(const flush_case& c, std::ostream* os) { *os << c.name; }

class ConsoleFlush : public testing::TestWithParam<flush_case> {};

TEST_P(ConsoleFlush, Rule) {
    const flush_case& c = GetParam();
    EXPECT_EQ(platform::console_flush_due(c.pending, c.now_ns, c.last_flush_ns), c.due);
}

constexpr std::int64_t kSecond = 1'000'000'000;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleFlush,
    testing::Values(flush_case{"pending_just_flushed", true, 5 * kSecond, 5 * kSecond, false},
                    flush_case{"pending_a_tick_short", true, 5 * kSecond + kSecond / 10 - 1, 5 * kSecond, false},
                    flush_case{"pending_a_tenth_ago", true, 5 * kSecond + kSecond / 10, 5 * kSecond, true},
                    flush_case{"pending_long_ago", true, 3600 * kSecond, 0, true},
                    flush_case{"nothing_pending_long_ago", false, 3600 * kSecond, 0, false},
                    // The coarse clock of another processor may read a tick
                    // behind: that is no reason to flush.
                    flush_case{"clock_behind_the_last_flush", true, 5 * kSecond - 4'000'000, 5 * kSecond, false}),
    support::case_name());

}  // namespace
