// SPDX-License-Identifier: MIT
// The request layer against a test manager: a bare entry point behind
// "SCSIMGR$" that records what it is handed and finishes requests when and
// how each test says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/far.h"
#include "scsi/aspi.h"

namespace {

// at_abort: the request ends while its abort is being handed over, as a
// completion racing the time-out does.
enum class finish { inside_entry, later_thread, never, at_abort };

struct test_manager {
    finish how = finish::inside_entry;
    std::uint8_t final_status = srb::kComplete;
    std::vector<std::vector<std::uint8_t>> seen;   // each block as handed over
    std::vector<platform::far_ptr> aborted;        // far addresses named by abort requests
    std::thread late;
    bool device_present = true;
    bool ioctl_fails = false;
} mgr;

void entry(platform::far_ptr fp) {
    auto* head = static_cast<std::uint8_t*>(platform::far_resolve(fp, srb::kAbortRecordSize));
    ASSERT_NE(head, nullptr);
    if (head[srb::kCommand] == srb::kAbortRequest) {
        mgr.aborted.push_back(platform::far_load(head + srb::kAbortTarget));
        if (mgr.how == finish::at_abort) {
            auto* target = static_cast<std::uint8_t*>(platform::far_resolve(mgr.aborted.back(), srb::kClearBytes));
            std::atomic_ref<std::uint8_t>(target[srb::kStatus]).store(mgr.final_status, std::memory_order_release);
        }
        return;
    }
    auto* block = static_cast<std::uint8_t*>(platform::far_resolve(fp, srb::kClearBytes));
    mgr.seen.emplace_back(block, block + srb::kClearBytes);
    switch (mgr.how) {
    case finish::inside_entry:
        block[srb::kStatus] = mgr.final_status;
        break;
    case finish::later_thread:
        mgr.late = std::thread([block] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::atomic_ref<std::uint8_t>(block[srb::kStatus]).store(mgr.final_status, std::memory_order_release);
        });
        break;
    case finish::never:
    case finish::at_abort:
        break;
    }
}

bool open_hook() { return mgr.device_present; }
int ioctl_hook(std::uint8_t* buf, std::uint16_t len) {
    if (mgr.ioctl_fails || len < 4) return -1;
    platform::far_store(buf, platform::far_code(entry));
    return 4;
}

// A clock the test turns: each read returns the current value and then adds `step`.
std::atomic<std::int64_t> now{1000};
std::atomic<std::int64_t> step{0};

class request_layer : public ::testing::Test {
protected:
    void SetUp() override {
        mgr.how = finish::inside_entry;
        mgr.final_status = srb::kComplete;
        mgr.seen.clear();
        mgr.aborted.clear();
        mgr.device_present = true;
        mgr.ioctl_fails = false;
        platform::dos_remove_devices();
        platform::dos_install_device({"SCSIMGR$", open_hook, ioctl_hook});
        aspi_reset_state();
        now = 1000;
        step = 0;
        platform::clock_set_source([] { return now.fetch_add(step.load()); });
    }
    void TearDown() override {
        if (mgr.late.joinable()) mgr.late.join();
        platform::clock_set_source(nullptr);
        platform::dos_remove_devices();
    }
};

TEST_F(request_layer, nothing_is_handed_over_before_binding_or_after_a_failed_bind) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt == 1) {
            mgr.device_present = false;
            EXPECT_EQ(aspi_open(), 0);
        }
        if (attempt == 2) {
            mgr.ioctl_fails = true;
            EXPECT_EQ(aspi_open(), 0);
        }
        std::uint8_t block[srb::kBlockSize];
        std::memset(block, 0xA5, sizeof block);
        std::uint8_t data[4];
        EXPECT_EQ(aspi_post(block, srb::kHostAdapterInquiry, 0, 0), -1);
        EXPECT_EQ(aspi_poll(block), -1);
        EXPECT_EQ(scsi_command(block, 0x00, 0, 0, 1, data, 4), -1);
        EXPECT_EQ(reset_device(block, 0, 1), -1);
        for (std::uint8_t b : block) ASSERT_EQ(b, 0xA5);
        EXPECT_TRUE(mgr.seen.empty());
    }
}

TEST_F(request_layer, header_and_execute_fields_as_handed_over) {
    ASSERT_EQ(aspi_open(), 1);
    clear_request();
    std::uint8_t data[20];
    request_block()[srb::kExecCdb + 4] = 20;
    ASSERT_EQ(scsi_command(request_block(), 0x34, 3, srb::kFlagDataIn, 5, data, 20), 0);
    ASSERT_EQ(mgr.seen.size(), 1u);
    const auto& b = mgr.seen[0];
    EXPECT_EQ(b[srb::kCommand], srb::kExecuteScsi);
    EXPECT_EQ(b[srb::kStatus], 0);
    EXPECT_EQ(b[srb::kAdapter], 3);
    EXPECT_EQ(b[srb::kFlags], 8);
    EXPECT_EQ(b[srb::kExecTarget], 5);
    EXPECT_EQ(b[srb::kExecLun], 0);
    EXPECT_EQ(b[srb::kExecDataLength], 20);
    EXPECT_EQ(b[srb::kExecDataLength + 1], 0);
    EXPECT_EQ(b[srb::kExecSenseLength], 24);
    EXPECT_EQ(platform::far_resolve(platform::far_load(&b[srb::kExecDataAddress]), 20), data);
    EXPECT_EQ(b[srb::kExecCdbLength], 10);
    EXPECT_EQ(b[srb::kExecCdb], 0x34);
    EXPECT_EQ(b[srb::kExecCdb + 4], 20);  // the caller's CDB byte survives
}

TEST_F(request_layer, cdb_length_and_sense_area_follow_the_opcode_group) {
    ASSERT_EQ(aspi_open(), 1);
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0x00, 6}, {0x1F, 6}, {0x20, 10}, {0x34, 10}, {0x80, 10}, {0xA0, 12}, {0xB8, 12}, {0xBF, 12}, {0xC0, 10}};
    for (auto [opcode, length] : cases) {
        clear_request();
        scsi_command(request_block(), opcode, 0, 0, 0, nullptr, 0);
        EXPECT_EQ(request_block()[srb::kExecCdbLength], length) << int(opcode);
        EXPECT_EQ(sense_data(request_block()), request_block() + 64 + length);
    }
}

TEST_F(request_layer, completion_inside_the_entry_call_or_later_from_another_thread) {
    ASSERT_EQ(aspi_open(), 1);
    for (finish how : {finish::inside_entry, finish::later_thread}) {
        for (std::uint8_t status : {srb::kComplete, srb::kError, std::uint8_t(0x82)}) {
            mgr.how = how;
            mgr.final_status = status;
            std::uint8_t block[srb::kBlockSize] = {};
            EXPECT_EQ(aspi_post(block, srb::kHostAdapterInquiry, 0, 0), status == srb::kComplete ? 0 : -1);
            EXPECT_EQ(block[srb::kStatus], status);
            if (mgr.late.joinable()) mgr.late.join();
        }
    }
    EXPECT_TRUE(mgr.aborted.empty());
}

TEST_F(request_layer, aborted_at_the_first_poll_that_reaches_the_time_out) {
    ASSERT_EQ(aspi_open(), 1);
    mgr.how = finish::never;
    // The hand-over reads the clock once; every poll reads it again.
    for (std::int16_t timeout : {std::int16_t(30), std::int16_t(120)}) {
        set_timeout(timeout);
        mgr.aborted.clear();
        now = 5000;
        step = 1;
        std::uint8_t block[srb::kBlockSize] = {};
        EXPECT_EQ(aspi_post(block, srb::kGetDeviceType, 2, 0), -1);
        EXPECT_EQ(block[srb::kStatus], srb::kAborted);
        ASSERT_EQ(mgr.aborted.size(), 1u);
        EXPECT_EQ(platform::far_resolve(mgr.aborted[0], 1), block);
        // start 5000; polls read 5001..; abort at the poll that sees start + timeout
        EXPECT_EQ(now.load(), 5000 + timeout + 1);
    }
}

TEST_F(request_layer, a_request_that_ends_during_its_abort_keeps_its_status) {
    ASSERT_EQ(aspi_open(), 1);
    mgr.how = finish::at_abort;
    for (std::uint8_t final : {srb::kComplete, srb::kError}) {
        mgr.final_status = final;
        mgr.aborted.clear();
        now = 5000;
        step = 1;
        std::uint8_t block[srb::kBlockSize] = {};
        EXPECT_EQ(aspi_post(block, srb::kGetDeviceType, 0, 0), final == srb::kComplete ? 0 : -1);
        EXPECT_EQ(block[srb::kStatus], final);
        EXPECT_EQ(mgr.aborted.size(), 1u);
    }
}

TEST_F(request_layer, elapsed_time_is_sixteen_bit_signed) {
    ASSERT_EQ(aspi_open(), 1);
    mgr.how = finish::never;
    std::uint8_t block[srb::kBlockSize] = {};
    block[srb::kStatus] = srb::kPending;
    // Drive the poll by hand: a hand-over at 10000.
    now = 10000;
    step = 0;
    mgr.how = finish::inside_entry;
    mgr.final_status = srb::kComplete;
    aspi_post(block, srb::kHostAdapterInquiry, 0, 0);  // sets the start time to 10000
    block[srb::kStatus] = srb::kPending;
    const std::pair<std::int64_t, int> cases[] = {
        {10029, 1},          // 29 s: still pending
        {10000 - 300, 1},    // clock set back: negative, pending
        {10000 + 40000, 1},  // 40000 s wraps to a negative 16-bit value: pending
        {10030, -1},         // 30 s: aborted
    };
    for (auto [t, want] : cases) {
        now = t;
        EXPECT_EQ(aspi_poll(block), want) << t;
    }
    EXPECT_EQ(mgr.aborted.size(), 1u);
}

TEST_F(request_layer, set_timeout_zero_selects_thirty) {
    EXPECT_EQ(set_timeout(0), 30);
    EXPECT_EQ(set_timeout(120), 120);
    EXPECT_EQ(set_timeout(0), 30);
}

TEST_F(request_layer, reset_device_fills_target_and_clears_the_post_address) {
    ASSERT_EQ(aspi_open(), 1);
    std::uint8_t block[srb::kBlockSize];
    std::memset(block, 0x5A, sizeof block);
    EXPECT_EQ(reset_device(block, 1, 6), 0);
    const auto& b = mgr.seen.at(0);
    EXPECT_EQ(b[srb::kCommand], srb::kResetDevice);
    EXPECT_EQ(b[srb::kFlags], 0);
    EXPECT_EQ(b[srb::kResetTarget], 6);
    EXPECT_EQ(b[srb::kResetLun], 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b[srb::kResetPostAddress + i], 0);
    EXPECT_EQ(b[srb::kExecCdb], 0x5A);  // the rest of the block is kept
}

TEST(byte_order, big_endian_fields) {
    const std::uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(get_be32(ff), 0xFFFFFFFFu);
    EXPECT_EQ(get_be24(ff), 0xFFFFFFu);
    const std::uint8_t pos[4] = {0x00, 0x00, 0x01, 0x2C};
    EXPECT_EQ(get_be32(pos), 300u);
    const std::uint8_t old[3] = {0x01, 0x00, 0x00};
    EXPECT_EQ(get_be24(old), 65536u);
    std::uint8_t out[4] = {0, 0, 0, 0x77};
    put_be24(out, 0xAB00FDE8);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xFD);
    EXPECT_EQ(out[2], 0xE8);
    EXPECT_EQ(out[3], 0x77);
}

}  // namespace
