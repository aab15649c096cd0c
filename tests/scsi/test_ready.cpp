// SPDX-License-Identifier: MIT
// Waiting for a drive to become ready, under each kind of policy the
// program uses: how the wait ends, the tests it sent and what it printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "bus_fixture.h"
#include "scsi/discovery.h"
#include "scsi/ready.h"
#include "tests/support/names.h"

namespace {

int stop_calls;
int stop_after;  // stop answers true from this call on (1: the first)
bool stop_now() { return ++stop_calls >= stop_after; }

// The scan's own TEST UNIT READY is the first that "not-ready first N"
// counts.
struct wait_case {
    const char* name;
    const char* drive;  // bus-file lines of target 0
    wait_policy policy;
    int stop_after;     // for stop_now
    wait_end end;
    unsigned tests;     // TEST UNIT READY commands sent
    const char* out;    // on standard output
};
void PrintTo(const wait_case& c, std::ostream* os) { *os << c.name; }

const char kLine[] = "Waiting for source tape ready...\n";

class ready_wait : public bus_test, public ::testing::WithParamInterface<wait_case> {};

TEST_P(ready_wait, ends_as_its_policy_says) {
    const wait_case& c = GetParam();
    bus(std::string("clock virtual\ntape 0") + c.drive, {{"t.tap", "80 eom"}});
    const drive_scan scan = find_tape_drives(true);
    ASSERT_EQ(scan.drives.size(), 1u);
    clear_trace();
    stop_calls = 0;
    stop_after = c.stop_after;
    ::testing::internal::CaptureStdout();
    const wait_end end = wait_until_ready(scan.drives[0].bus, c.policy);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(end, c.end);
    const std::size_t tests = trace("cdb=00.").size();
    if (c.end == wait_end::limit) {
        // Every test costs the virtual clock at least a second.
        EXPECT_GT(tests, 1u);
        EXPECT_LE(tests, std::size_t(c.policy.limit_seconds));
    } else {
        EXPECT_EQ(tests, c.tests);
    }
    EXPECT_EQ(trace("exec").size(), tests) << "nothing but TEST UNIT READY";
}

INSTANTIATE_TEST_SUITE_P(
    policies, ready_wait,
    ::testing::Values(
        wait_case{"ready_at_once", " t.tap\n", {kLine, 0, nullptr, 0}, 0, wait_end::ready, 1, ""},
        // The tape prompt's wait: a line after every failed test, no end.
        wait_case{"a_line_per_failed_test", " t.tap\nnot-ready first 4\n", {kLine, 0, nullptr, 0}, 0, wait_end::ready,
                  4, "Waiting for source tape ready...\nWaiting for source tape ready...\n"
                     "Waiting for source tape ready...\n"},
        // The wait after the rewind: silent, ends on a signal.
        wait_case{"silent_until_ready", " t.tap\nnot-ready first 3\n", {nullptr, 0, stop_now, 0}, 99, wait_end::ready,
                  3, ""},
        wait_case{"stopped_after_a_failed_test", "\n", {nullptr, 0, stop_now, 0}, 2, wait_end::stopped, 2, ""},
        // The line comes before the stop is asked.
        wait_case{"line_then_stop", "\n", {kLine, 0, stop_now, 0}, 1, wait_end::stopped, 1, kLine},
        // The changer's wait: a limit, a stop, a pause on the real clock only.
        wait_case{"limit_with_a_tape_that_never_comes", "\n", {nullptr, 10, stop_now, 500}, 1000, wait_end::limit, 0,
                  ""},
        wait_case{"the_stop_before_the_limit", "\n", {nullptr, 1, stop_now, 500}, 1, wait_end::stopped, 1, ""}),
    support::case_name());

using ready_pause = bus_test;

// On the real clock the pause comes between two tests, and only after a
// failed one.
TEST_F(ready_pause, on_the_real_clock_between_tests) {
    bus("tape 0 t.tap\nnot-ready first 2\n", {{"t.tap", "80 eom"}});
    const drive_scan scan = find_tape_drives(true);
    ASSERT_EQ(scan.drives.size(), 1u);
    clear_trace();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_until_ready(scan.drives[0].bus, {nullptr, 600, nullptr, 50}), wait_end::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_EQ(trace("cdb=00.").size(), 2u);
}

}  // namespace
