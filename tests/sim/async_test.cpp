// SPDX-License-Identifier: MIT
// Timing on the emulated bus: completion after the entry call has returned,
// aborts of slow and hung commands, device reset, the virtual clock that
// runs the request time-outs without real waiting, and the command trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "manager/manager.h"
#include "platform/clock.h"
#include "platform/far.h"
#include "scsi/aspi.h"
#include "sim_fixture.h"
#include "tests/support/names.h"

using namespace simtest;

namespace {

// A request block and data buffer of the test's own, handed to the manager's
// entry point directly so that the test sees what happens after the call.
struct raw_request {
    alignas(8) std::uint8_t block[srb::kBlockSize] = {};
    std::uint8_t data[4096];
    std::uint8_t abort_record[srb::kAbortRecordSize] = {};

    raw_request() { std::memset(data, 0xEE, sizeof data); }

    std::uint8_t status() const { return request_status(block); }

    void post_read(std::uint32_t length) {
        block[srb::kCommand] = srb::kExecuteScsi;
        block[srb::kFlags] = srb::kFlagDataIn;
        block[srb::kExecTarget] = 0;
        for (int i = 0; i < 4; ++i) block[srb::kExecDataLength + i] = std::uint8_t(length >> (8 * i));
        block[srb::kExecSenseLength] = srb::kSenseAreaLength;
        platform::far_store(block + srb::kExecDataAddress, platform::far_address(data, sizeof data));
        block[srb::kExecCdbLength] = 6;
        block[srb::kExecCdb] = 0x08;
        block[srb::kExecCdb + 3] = std::uint8_t(length >> 8);
        block[srb::kExecCdb + 4] = std::uint8_t(length);
        platform::far_call(scsimgr::entry_point(), platform::far_address(block, srb::kClearBytes));
    }

    void abort() {
        abort_record[srb::kCommand] = srb::kAbortRequest;
        platform::far_store(abort_record + srb::kAbortTarget, platform::far_address(block, srb::kClearBytes));
        platform::far_call(scsimgr::entry_point(), platform::far_address(abort_record, sizeof abort_record));
    }

    bool wait_done(std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (status() == srb::kPending) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

std::string bus_file(const temp_dir& dir, const std::string& tape, const std::string& lines) {
    write_file(dir / "bus", "tape 0 " + make_tape(dir / "t.tap", tape) + "\n" + lines + "\n");
    return dir / "bus";
}

TEST(AsyncCompletion, StatusArrivesAfterTheEntryCallReturned) {
    temp_dir dir;
    bus b;
    ASSERT_TRUE(b.load("sim:" + bus_file(dir, "80 eom", "latency 0.2")));
    static raw_request r;
    r.post_read(100);
    EXPECT_EQ(r.status(), srb::kPending);  // the entry call returned at once
    ASSERT_TRUE(r.wait_done(std::chrono::seconds(10)));
    EXPECT_EQ(r.status(), srb::kError);
    const std::uint8_t* sense = r.block + srb::kExecCdb + 6;
    EXPECT_EQ(sense[2], 0x20);
    EXPECT_EQ(sense[6], 20);
    EXPECT_EQ(std::vector<std::uint8_t>(r.data, r.data + 80), record(0, 80));
}

TEST(AsyncCompletion, AbortedRequestIsNeverWrittenAgain) {
    temp_dir dir;
    bus b;
    ASSERT_TRUE(b.load("sim:" + bus_file(dir, "80 eom", "latency 0.3")));
    static raw_request r;
    r.post_read(100);
    r.abort();
    EXPECT_EQ(r.abort_record[srb::kStatus], srb::kComplete);
    // Longer than the latency: a late completion would have landed by now
    // (and would be a data race under ThreadSanitizer).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(r.status(), srb::kPending);
    EXPECT_EQ(std::vector<std::uint8_t>(r.data, r.data + sizeof r.data),
              std::vector<std::uint8_t>(sizeof r.data, 0xEE));
    EXPECT_EQ(std::vector<std::uint8_t>(r.block + 70, r.block + 94), std::vector<std::uint8_t>(24, 0));
    // The aborted READ never reached the tape: the next one gets block 0.
    reply next = b.run(0, 0, read6(100), 100, 8);
    EXPECT_EQ(next.status, srb::kError);
    EXPECT_EQ(std::vector<std::uint8_t>(next.data.begin(), next.data.begin() + 80), record(0, 80));
}

TEST(AsyncCompletion, AbortRacingTheCompletionLeavesNoLateWrite) {
    temp_dir dir;
    bus b;
    ASSERT_TRUE(b.load("sim:" + bus_file(dir, "4000 eom", "latency 0.001")));
    static raw_request r;
    std::vector<std::uint8_t> seen(sizeof r.data);
    int completed_first = 0;
    for (int i = 0; i < 200; ++i) {
        std::memset(r.data, 0xEE, sizeof r.data);
        std::memset(r.block, 0, sizeof r.block);
        r.post_read(4000);
        std::this_thread::sleep_for(std::chrono::microseconds(i * 25 % 5000));
        r.abort();
        // Whatever won, the request is settled now: take a snapshot and make
        // sure nothing changes it afterwards.
        const std::uint8_t status = r.status();
        std::memcpy(seen.data(), r.data, sizeof r.data);
        if (status != srb::kPending) ++completed_first;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(r.status(), status) << "round " << i;
        ASSERT_EQ(std::memcmp(seen.data(), r.data, sizeof r.data), 0) << "round " << i;
        if (status != srb::kPending) {
            EXPECT_EQ(status, srb::kComplete);
        }
        // Back to block 0 for the next round.
        EXPECT_EQ(b.run(0, 0, rewind(), 0).status, srb::kComplete);
    }
    // Both orders occurred (the delays straddle the latency).
    EXPECT_GT(completed_first, 0);
    EXPECT_LT(completed_first, 200);
}

TEST(AsyncCompletion, HungCommandEndsOnlyWithAbortOrReset) {
    temp_dir dir;
    bus b;
    ASSERT_TRUE(b.load("sim:" + bus_file(dir, "80 90 eom", "hang read 1\ntrace " + dir / "trace")));
    EXPECT_EQ(b.run(0, 0, read6(100), 100, 8).info(), 20u);
    static raw_request r;
    r.post_read(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.status(), srb::kPending);
    r.abort();
    EXPECT_EQ(r.status(), srb::kPending);
    // Still at block 1, and it hangs again.
    static raw_request again;
    again.post_read(100);
    EXPECT_EQ(again.status(), srb::kPending);
    // A device reset ends it with an error; the default reset also rewinds.
    EXPECT_EQ(reset_device(request_block(), 0, 0), 0);
    EXPECT_EQ(again.status(), srb::kError);
    reply first = b.run(0, 0, read6(100), 100, 8);
    EXPECT_EQ(std::vector<std::uint8_t>(first.data.begin(), first.data.begin() + 80), record(0, 80));
    const std::string trace = read_file(dir / "trace");
    EXPECT_NE(trace.find("ha=0 target=0 exec cdb=08.00.00.00.64.00 flags=08 len=100 status=aborted\n"
                         "ha=0 abort status=01\n"),
              std::string::npos)
        << trace;
}

struct reset_case {
    const char* name;
    const char* settings;
    std::uint8_t position_after;  // READ POSITION block number after the reset
    std::uint8_t first_sense;     // sense byte 2 of the first command after it
};

void PrintTo(const reset_case& c, std::ostream* os) { *os << c.name; }

class DeviceReset : public ::testing::TestWithParam<reset_case> {};

TEST_P(DeviceReset, ClearsSenseAndActsOnThePosition) {
    temp_dir dir;
    bus b;
    ASSERT_TRUE(b.load("sim:" + bus_file(dir, "80 80 80 eom", GetParam().settings)));
    b.run(0, 0, read6(100), 100, 8);
    EXPECT_EQ(b.run(0, 0, read6(100), 100, 8).sense[2], 0x20);  // leaves sense pending
    EXPECT_EQ(reset_device(request_block(), 0, 0), 0);
    reply r = b.run(0, 0, request_sense(), 18, 8);
    EXPECT_EQ(r.data[2], GetParam().first_sense);
    r = b.run(0, 0, read_position(), 20, 8);
    EXPECT_EQ(r.data[7], GetParam().position_after);
}

INSTANTIATE_TEST_SUITE_P(Sim, DeviceReset,
                         ::testing::Values(reset_case{"LosesPosition", "", 0, 0x00},
                                           reset_case{"KeepsPosition", "reset-position keep", 2, 0x00},
                                           reset_case{"RaisesUnitAttention", "unit-attention reset", 0, 0x06}),
                         support::case_name());

TEST(DeviceReset, OfAnEmptyTargetFails) {
    temp_dir dir;
    bus b;
    ASSERT_TRUE(b.load("sim:" + bus_file(dir, "80", "")));
    EXPECT_EQ(reset_device(request_block(), 0, 5), -1);
    EXPECT_EQ(request_status(request_block()), srb::kError);
}

// With the virtual clock every read of the clock is one second.
struct timeout_case {
    const char* name;
    const char* settings;
    std::int16_t timeout;
    std::uint8_t status;          // of the READ
    std::int64_t clock_reads;     // by the request layer for the READ: its start, then one per poll
};

void PrintTo(const timeout_case& c, std::ostream* os) { *os << c.name; }

class VirtualClock : public ::testing::TestWithParam<timeout_case> {};

TEST_P(VirtualClock, RunsTheTimeOut) {
    const timeout_case& c = GetParam();
    temp_dir dir;
    bus b;
    ASSERT_TRUE(b.load("sim:" + bus_file(dir, "80 eom", std::string("clock virtual 1000\ntrace ") + dir / "trace" +
                                                            "\n" + c.settings)));
    set_timeout(c.timeout);
    const std::int64_t before = platform::clock_seconds();
    EXPECT_EQ(before, 1001);
    reply r = b.run(0, 0, read6(100), 100, 8);
    EXPECT_EQ(platform::clock_seconds() - before - 1, c.clock_reads);
    EXPECT_EQ(r.status, c.status);
    const std::string trace = read_file(dir / "trace");
    const bool aborted = trace.find("ha=0 abort status=01") != std::string::npos;
    EXPECT_EQ(aborted, c.status == srb::kAborted) << trace;
    if (c.status != srb::kAborted) {
        EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + 80), record(0, 80));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, VirtualClock,
    ::testing::Values(
        timeout_case{"HungReadAbortedAt30", "hang read 0", 30, srb::kAborted, 31},
        timeout_case{"HungReadAbortedAt120", "hang read 0", 120, srb::kAborted, 121},
        timeout_case{"SlowReadWithin120", "latency read 100", 120, srb::kError, 100},
        timeout_case{"SlowReadAbortedAt30", "latency read 100", 30, srb::kAborted, 31},
        timeout_case{"FastReadReadsTheClockOnce", "latency rewind 500", 30, srb::kError, 1}),
    support::case_name());

TEST(VirtualClock, RealClockReturnsWithTheBus) {
    temp_dir dir;
    {
        bus b;
        ASSERT_TRUE(b.load("sim:" + bus_file(dir, "80", "clock virtual 5")));
        EXPECT_EQ(platform::clock_seconds(), 6);
        scsimgr::shutdown();
        EXPECT_GT(platform::clock_seconds(), 1600000000);
    }
}

}  // namespace
