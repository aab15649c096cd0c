// SPDX-License-Identifier: MIT
// The SCSI generic back-end behind the manager core, driven by the program's
// request layer: what reaches the program's request block and buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manager/manager.h"
#include "platform/clock.h"
#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/changer.h"
#include "sg_fakes.h"

using sgtest::fake_kernel;
using sgtest::fake_sysfs;
using sgtest::reply;

namespace {

class ThroughManager : public testing::Test {
protected:
    void SetUp() override {
        tree.add("sg0", "0:0:0:0", device_type);
        scsimgr::sg::options opt;
        opt.sysfs_root = tree.class_dir();
        opt.system = &kernel;
        opt.diagnostics = diag.get();
        scsimgr::adapter_list list;
        std::string error;
        ASSERT_TRUE(scsimgr::sg::build_adapters(opt, list, error)) << error;
        scsimgr::install_adapters(std::move(list));
        aspi_reset_state();
        ASSERT_EQ(aspi_open(), 1);
    }
    void TearDown() override {
        kernel.release();
        scsimgr::shutdown();
        platform::clock_set_source({});
        aspi_reset_state();
    }
    // Frozen at 0 until `limit` of real time has passed, then far ahead: a
    // request waits for its completion, and a lost one fails the test instead
    // of hanging it.
    static void frozen_clock(std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        platform::clock_set_source([deadline] { return std::chrono::steady_clock::now() < deadline ? 0 : 1000; });
    }

    int device_type = 1;
    fake_sysfs tree;
    fake_kernel kernel;
    sgtest::captured_stream diag;
};

// A READ that the program aborts at its time-out while the kernel still runs
// it: its late completion (data and sense) must not reach the program, and
// the next command to the drive goes to the kernel only after it.
TEST_F(ThroughManager, LateCompletionAfterAbortLeavesProgramMemoryAlone) {
    reply late;
    late.gated = true;
    late.status = 0x02;
    late.driver = 0x08;
    late.sense = {0xF0, 0, 0x20, 0, 0, 0x01, 0x00, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    late.data.assign(512, 0xCD);
    kernel.script(late);

    // One second per clock read once the READ is inside the kernel.
    std::atomic<std::int64_t> t{0};
    platform::clock_set_source([&] { return kernel.entered() == 0 ? t.load() : ++t; });
    std::uint8_t block[srb::kBlockSize] = {};
    std::vector<std::uint8_t> buffer(512, 0xAB);
    block[srb::kExecCdb + 3] = 0x02;  // READ(6) of 512 bytes
    EXPECT_EQ(scsi_command(block, 0x08, 0, srb::kFlagDataIn, 0, buffer.data(), 512), -1);
    EXPECT_EQ(request_status(block), srb::kAborted);

    frozen_clock();
    std::size_t in_kernel_before_release = 0;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        in_kernel_before_release = kernel.entered();
        kernel.release();
    });
    clear_request();
    EXPECT_EQ(scsi_command(request_block(), 0x00, 0, 0, 0, nullptr, 0), 0);
    releaser.join();

    EXPECT_EQ(in_kernel_before_release, 1u) << "the next command waited for the abandoned one";
    auto calls = kernel.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].queued);
    EXPECT_FALSE(calls[0].read_by_caller) << "the device's thread collects an abandoned command";
    EXPECT_GE(calls[1].entered, calls[0].left);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), 512) << "late data reached the program's buffer";
    EXPECT_EQ(request_status(block), srb::kAborted);
    const std::uint8_t* sense = block + srb::kExecCdb + 6;
    EXPECT_EQ(std::count(sense, sense + srb::kSenseAreaLength, 0), long(srb::kSenseAreaLength))
        << "late sense reached the program's request block";
}

// A short block that the drive reports with descriptor-format sense: the
// program finds the block's bytes in its buffer and fixed-format sense with
// the ILI flag and the information field in its sense area.
TEST_F(ThroughManager, CheckConditionDeliversDataAndFixedSense) {
    reply shortblock;
    shortblock.status = 0x02;
    shortblock.driver = 0x08;
    shortblock.resid = 1000 - 100;
    shortblock.data.assign(100, 0x5A);
    // NO SENSE, ASC/ASCQ 00/00; information descriptor 900; stream descriptor ILI.
    shortblock.sense = {0x72, 0x00, 0x00, 0x00, 0, 0, 0, 16, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0,
                        0, 0, 0x03, 0x84, 0x04, 0x02, 0, 0x20};
    kernel.script(shortblock);
    frozen_clock();
    std::vector<std::uint8_t> buffer(1000, 0);
    clear_request();
    request_block()[srb::kExecCdb + 3] = 0x03;
    request_block()[srb::kExecCdb + 4] = 0xE8;  // 1000 bytes
    EXPECT_EQ(scsi_command(request_block(), 0x08, 0, srb::kFlagDataIn, 0, buffer.data(), 1000), -1);
    EXPECT_NE(request_status(request_block()), srb::kComplete);
    EXPECT_NE(request_status(request_block()), srb::kPending);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 100, 0x5A), 100);
    const std::uint8_t* sense = sense_data(request_block());
    EXPECT_EQ(sense[scsi::sense::kResponse] & 0x7F, 0x70);
    EXPECT_EQ(sense[scsi::sense::kFlagsKey], scsi::sense::kIli);
    EXPECT_EQ(get_be32(sense + scsi::sense::kInformation), 900u);
}

// A medium changer through the kernel's iSCSI initiator: the kernel passes
// the target's residual overflow on as a residue larger than the transfer,
// with every byte asked for delivered.  The element status still reads
// whole, and its full length is asked for.
class ChangerThroughManager : public ThroughManager {
protected:
    void SetUp() override {
        device_type = 8;
        ThroughManager::SetUp();
    }
};

TEST_F(ChangerThroughManager, ResidueBeyondTheTransferStillGivesTheElementStatus) {
    // One storage element at address 3, full; the header announces 20 bytes.
    reply status;
    status.data = {0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0x02, 0x00, 0x00, 0x0C, 0x00, 0x00,
                   0x00, 0x0C, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    status.resid = 260;
    kernel.script(status);
    kernel.script(status);
    frozen_clock();
    changer_entry c{};
    c.max_transfer = 65536;
    std::strcpy(c.vendor, "VENDOR");
    std::strcpy(c.product, "CHANGER");
    const element_report r = read_element_status(c);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.elements.size(), 1u);
    EXPECT_EQ(r.elements[0].type, scsi::element::kStorage);
    EXPECT_EQ(r.elements[0].address, 3);
    EXPECT_TRUE(r.elements[0].full);
    const auto calls = kernel.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].hdr.dxfer_len, 8u);
    EXPECT_EQ(calls[1].hdr.dxfer_len, 28u) << "the length the header announces";
}

}  // namespace
