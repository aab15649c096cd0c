// SPDX-License-Identifier: MIT
// Drive discovery on emulated buses: the list it prints, the drives it
// gives back and the requests that reached the devices.
#include <gtest/gtest.h>

#include <cstdio>

#include "bus_fixture.h"
#include "manager/manager.h"
#include "scsi/aspi.h"
#include "scsi/discovery.h"
#include "tests/support/names.h"

namespace {

// Compared byte for byte with what discovery prints. It appears once, before the first row, and
// not at all when no drive is found.
const std::string kHeader =
    "\nThe following SCSI tape devices were found:\n\n"
    "No.  Adapt.     ID     Vendor        Product            S/N\n"
    "---  ------     --     ------        -------            ---\n";

// One bus and the outcome expected of it. An empty rows stands for no output at all, without even
// the header; scsi2 needs result entries, which the test asserts before it indexes.
struct scan_case {
    const char* name;
    std::string bus;       // bus-file lines; every "tape N" loads t.tap
    int result;
    std::string rows;      // the list's rows, after the header
    std::vector<int> scsi2;  // the SCSI-2 flag of each entry
};

void PrintTo(const scan_case& c, std::ostream* os) { *os << c.name; }

// bus_test already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class discovery : public bus_test, public ::testing::WithParamInterface<scan_case> {};

TEST_P(discovery, lists_and_gives_the_drives) {
    const scan_case& c = GetParam();
    bus(c.bus, {{"t.tap", "80 eom"}});
    ::testing::internal::CaptureStdout();
    const drive_scan scan = find_tape_drives(false);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(scan.status, c.result);
    ASSERT_EQ(scan.drives.size(), std::size_t(c.result));
    EXPECT_EQ(out, c.rows.empty() ? "" : kHeader + c.rows);
    ASSERT_EQ(c.scsi2.size(), std::size_t(c.result));
    for (int i = 0; i < c.result; ++i) EXPECT_EQ(scan.drives[std::size_t(i)].bus.scsi2, c.scsi2[std::size_t(i)]) << i;

    // Quiet, the same drives and nothing printed.
    bus(c.bus, {{"t.tap", "80 eom"}});
    ::testing::internal::CaptureStdout();
    // The bus was installed anew above, so this scan starts from the same device state as the
    // first one and differs from it only in the quiet argument.
    const drive_scan quiet = find_tape_drives(true);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(quiet.status, c.result);
    ASSERT_EQ(quiet.drives.size(), scan.drives.size());
    for (std::size_t i = 0; i < scan.drives.size(); ++i) {
        EXPECT_EQ(quiet.drives[i].bus.target, scan.drives[i].bus.target);
        EXPECT_STREQ(quiet.drives[i].id.serial, scan.drives[i].id.serial);
    }
}

// Vendor and product columns between the target number and the serial. The vendor is right-aligned
// in 8 characters, which is why the case with the vendor XY spells its row out.
const char kRow[] = "     SCSI2TAP     SIM TAPE DRIVE     ";

// Rows come by adapter, then by ascending target, whatever the order in the bus file: tapes 5 and
// 1 are listed as 1, 5. A drive whose INQUIRY fails takes no number, so target 2 becomes No. 1. A
// 36-byte answer ends before the serial, hence the blanks. The SCSI-2 flag depends on the low
// three bits of the ANSI byte: 0x0A & 7 = 2 gives 1, 0x08 & 7 = 0 gives 0.
INSTANTIATE_TEST_SUITE_P(
    cases, discovery,
    ::testing::Values(
        scan_case{"disk_then_tape", "disk 0\ntape 3 t.tap\n", 1, std::string(" 1      0       3") + kRow + "SIM00T03\n", {1}},
        scan_case{"first_tape_fails_inquiry", "tape 1 t.tap\nfail inquiry\ntape 2 t.tap\n", 1,
                  std::string(" 1      0       2") + kRow + "SIM00T02\n", {1}},
        scan_case{"two_adapters_in_order", "adapter\ntape 5 t.tap\ntape 1 t.tap\nadapter\ndisk 1\ntape 0 t.tap\n", 3,
                  std::string(" 1      0       1") + kRow + "SIM00T01\n" + " 2      0       5" + kRow + "SIM00T05\n" +
                      " 3      1       0" + kRow + "SIM01T00\n",
                  {1, 1, 1}},
        scan_case{"short_inquiry_gives_a_blank_serial", "tape 0 t.tap\nresponse-length 36\n", 1,
                  std::string(" 1      0       0") + kRow + "        \n", {1}},
        scan_case{"nul_ends_serial_and_vendor",
                  "tape 0 t.tap\nserial \"AB\\0CDEFG\"\nvendor \"XY\\0Z\"\n", 1,
                  " 1      0       0           XY     SIM TAPE DRIVE     AB\n", {1}},
        scan_case{"ansi_versions",
                  "tape 0 t.tap\nansi 0x01\ntape 1 t.tap\nansi 0x02\ntape 2 t.tap\nansi 0x0A\ntape 3 t.tap\nansi 0x08\n",
                  4,
                  std::string(" 1      0       0") + kRow + "SIM00T00\n" + " 2      0       1" + kRow + "SIM00T01\n" +
                      " 3      0       2" + kRow + "SIM00T02\n" + " 4      0       3" + kRow + "SIM00T03\n",
                  {0, 1, 1, 0}}),
    support::case_name());

using discovery_requests = bus_test;

TEST_F(discovery_requests, a_disk_gets_no_inquiry) {
    bus("disk 0\ntape 3 t.tap\n", {{"t.tap", "80 eom"}});
    ::testing::internal::CaptureStdout();
    find_tape_drives(false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(trace("target=0 exec").empty());
    // The tape drive: TEST UNIT READY, REQUEST SENSE, INQUIRY, in that order.
    const auto cmds = trace("target=3 exec");
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_NE(cmds[0].find("cdb=00.00.00.00.00.00"), std::string::npos);
    EXPECT_NE(cmds[1].find("cdb=03.00.00.00.12.00 flags=00 len=18"), std::string::npos);
    EXPECT_NE(cmds[2].find("cdb=12.00.00.00.94.00 flags=00 len=148"), std::string::npos);
}

TEST_F(discovery_requests, seven_drives_end_the_scan) {
    std::string lines;
    // Eight tapes on the first adapter and one on the second make nine; the scan ends with the
    // seventh, target 6.
    for (int t = 0; t < 8; ++t) lines += "tape " + std::to_string(t) + " t.tap\n";
    bus(lines + "adapter\ntape 0 t.tap\n", {{"t.tap", "80 eom"}});
    ::testing::internal::CaptureStdout();
    const drive_scan scan = find_tape_drives(false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(scan.status, 7);
    EXPECT_EQ(scan.drives.size(), 7u);
    EXPECT_EQ(scan.drives.back().bus.target, 6);
    // The filter leaves out exec: neither target 7 nor the second adapter may see a request of any
    // kind.
    EXPECT_TRUE(trace("target=7").empty());
    EXPECT_TRUE(trace("ha=1").empty());
}

TEST_F(discovery_requests, request_sense_is_tried_four_times) {
    bus("tape 0 t.tap\nfail request-sense\n", {{"t.tap", "80 eom"}});
    ::testing::internal::CaptureStdout();
    const drive_scan scan = find_tape_drives(false);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(scan.status, 1);  // still listed
    EXPECT_EQ(trace("cdb=03.").size(), 4u);
    std::uint8_t sense[18];
    // Drops the four requests of the scan, so the count below belongs to clear_sense alone.
    clear_trace();
    EXPECT_EQ(clear_sense(scan.drives[0].bus, sense), 0x04);  // HARDWARE ERROR from the last try
    EXPECT_EQ(trace("cdb=03.").size(), 4u);

    // The counter-check: with a drive that answers, the first REQUEST SENSE is enough. bus() has
    // emptied the trace, so the count starts at zero.
    bus("tape 0 t.tap\n", {{"t.tap", "80 eom"}});
    ::testing::internal::CaptureStdout();
    find_tape_drives(false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace("cdb=03.").size(), 1u);
}

TEST_F(discovery_requests, no_manager_and_no_adapters) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    scsimgr::install("nonsense");
    const drive_scan none = find_tape_drives(false);
    // -1 tells a missing manager from 0, a manager without adapters, which the second half checks.
    EXPECT_EQ(none.status, -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("nonsense"), std::string::npos);
    EXPECT_TRUE(none.drives.empty());
    EXPECT_TRUE(none.changers.empty());

    scsimgr::shutdown();
    aspi_reset_state();
    scsimgr::install_adapters({});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(find_tape_drives(false).status, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(discovery_requests, unit_ready_is_false_for_any_failure) {
    bus("tape 0 t.tap\ntape 1\ntape 2 t.tap\nunit-attention load\n", {{"t.tap", "80 eom"}});
    // Discovery does not run in this test, so it opens ASPI itself before sending commands.
    ASSERT_EQ(aspi_open(), 1);
    const drive_entry loaded{0, 0, 1, 0};
    const drive_entry empty{0, 1, 1, 0};      // no tape loaded
    const drive_entry attention{0, 2, 1, 0};  // unit attention first
    EXPECT_TRUE(unit_ready(loaded));
    EXPECT_FALSE(unit_ready(empty));
    // The attention is reported once and then gone, so the same call succeeds next; the order of
    // these two lines matters.
    EXPECT_FALSE(unit_ready(attention));
    EXPECT_TRUE(unit_ready(attention));
}

}  // namespace
