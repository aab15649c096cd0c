// SPDX-License-Identifier: MIT
// Fixed-block reading and the drive's block mode: the pure decisions (the
// residue in blocks, MODE SENSE's bytes, the density names, the blocks a
// READ asks for) and fixed_reader against emulated drives, whose answers
// the bus file sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/discovery.h"
#include "scsi/fixed_read.h"
#include "scsi/mode.h"
#include "scsi/position.h"
#include "tests/support/names.h"

namespace {

// ---------------------------------------------------------------- pure parts

struct name_case {
    const char* name;
    std::uint8_t code;
    const char* expected;  // nullptr: not in the table
};
class density_names : public ::testing::TestWithParam<name_case> {};

TEST_P(density_names, come_from_the_one_table) {
    const char* got = density_name(GetParam().code);
    EXPECT_EQ(std::string(got != nullptr ? got : "(none)"),
              std::string(GetParam().expected != nullptr ? GetParam().expected : "(none)"));
}

INSTANTIATE_TEST_SUITE_P(
    table, density_names,
    ::testing::Values(name_case{"default", 0x00, "default"}, name_case{"nine_track_800", 0x01, "9-track 800 bpi NRZI"},
                      name_case{"nine_track_1600", 0x02, "9-track 1600 bpi PE"},
                      name_case{"nine_track_6250", 0x03, "9-track 6250 bpi GCR"}, name_case{"qic_24", 0x05, "QIC-24"},
                      name_case{"qic_120", 0x0F, "QIC-120"}, name_case{"qic_150", 0x10, "QIC-150"},
                      name_case{"qic_525", 0x11, "QIC-525"}, name_case{"dds", 0x13, "DDS"},
                      name_case{"dds_4", 0x26, "DDS-4"}, name_case{"exabyte_8200", 0x14, "8 mm EXB-8200"},
                      name_case{"dlt_35", 0x1B, "DLT 35 GB"}, name_case{"sdlt_320", 0x49, "SDLT 320"},
                      name_case{"ait_1", 0x30, "AIT-1"}, name_case{"lto_1", 0x40, "LTO-1"},
                      name_case{"lto_4", 0x46, "LTO-4"}, name_case{"lto_5", 0x58, "LTO-5"},
                      name_case{"lto_8", 0x5E, "LTO-8"}, name_case{"lto_9", 0x60, "LTO-9"},
                      name_case{"unknown", 0x7F, nullptr}, name_case{"unknown_high", 0xFF, nullptr}),
    support::case_name());

// MODE SENSE(6) page 0: header (length, medium type, device-specific,
// descriptor length), then the descriptor (density, count, reserved, length).
TEST(mode_sense_bytes, give_the_header_and_the_descriptor) {
    const std::uint8_t qic[] = {11, 0x05, 0x80 | 0x10, 8, 0x11, 0, 0, 0, 0, 0x00, 0x02, 0x00};
    const mode_sense_answer a = parse_mode_sense(qic, sizeof qic);
    EXPECT_TRUE(a.answered);
    EXPECT_TRUE(a.has_descriptor);
    EXPECT_EQ(a.medium_type, 0x05);
    EXPECT_TRUE(a.write_protected);
    EXPECT_EQ(a.buffered_mode, 1);
    EXPECT_EQ(a.density_code, 0x11);
    EXPECT_EQ(a.block_length, 512u);

    // Without a descriptor (DBD, or a drive that sends none) the length is
    // unknown, never taken from bytes that did not come.
    const std::uint8_t bare[] = {3, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const mode_sense_answer b = parse_mode_sense(bare, sizeof bare);
    EXPECT_TRUE(b.answered);
    EXPECT_FALSE(b.has_descriptor);
    EXPECT_EQ(b.block_length, 0u);
    // A descriptor said but cut off.
    EXPECT_FALSE(parse_mode_sense(qic, 8).has_descriptor);
    EXPECT_FALSE(parse_mode_sense(qic, 3).answered);
}

TEST(mode_select_bytes, set_the_length_and_keep_the_buffered_mode) {
    mode_sense_answer now;
    now.buffered_mode = 1;
    now.density_code = 0x10;
    now.write_protected = true;
    std::uint8_t list[scsi::mode::kParameterLength];
    mode_select_list(list, 1024, now);
    // Density 0 keeps the drive's; WP and the reserved bytes are 0.
    const std::uint8_t expected[] = {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0x00, 0x04, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(list, list + sizeof list),
              std::vector<std::uint8_t>(expected, expected + sizeof expected));
}

TEST(fixed_blocks_per_read, reach_64_kib_within_the_adapter) {
    EXPECT_EQ(fixed_blocks_per_read(512, 0xFFFFFF), 128u);
    EXPECT_EQ(fixed_blocks_per_read(1024, 0), 64u);
    EXPECT_EQ(fixed_blocks_per_read(1000, 0xFFFFFF), 66u);  // at least 64 KiB
    EXPECT_EQ(fixed_blocks_per_read(512, 16384), 32u);      // the adapter's limit
    EXPECT_EQ(fixed_blocks_per_read(100000, 0xFFFFFF), 1u);
    EXPECT_EQ(fixed_blocks_per_read(512, 100), 1u);          // never 0
    EXPECT_EQ(fixed_blocks_per_read(1, 0), 65536u);
}

// A fixed READ of 8 blocks of 512 bytes, as the sense leaves it.
struct decide_case {
    const char* name;
    std::uint8_t flags_key;       // sense byte 2
    bool valid;
    std::uint32_t information;
    std::uint32_t transferred;
    std::uint32_t blocks;         // expected
    std::uint8_t end;
    bool wrong_length, early_warning;
    std::uint32_t arrived;
};
void PrintTo(const decide_case& c, std::ostream* os) { *os << c.name; }
class fixed_decisions : public ::testing::TestWithParam<decide_case> {};

TEST_P(fixed_decisions, count_blocks_from_the_information_field) {
    const decide_case& c = GetParam();
    std::uint8_t sense[18] = {};
    sense[0] = std::uint8_t(0x70 | (c.valid ? 0x80 : 0));
    sense[2] = c.flags_key;
    scsi::put_be32(sense + 3, c.information);
    const fixed_decision d = decide_fixed(srb::kError, sense, 8, 512, c.transferred);
    EXPECT_EQ(d.blocks, c.blocks);
    EXPECT_EQ(d.end, c.end);
    EXPECT_EQ(d.wrong_length, c.wrong_length);
    EXPECT_EQ(d.early_warning, c.early_warning);
    EXPECT_EQ(d.arrived, c.arrived);
}

INSTANTIATE_TEST_SUITE_P(
    sense, fixed_decisions,
    ::testing::Values(
        decide_case{"filemark_after_three", 0x80, true, 5, 1536, 3, 0x80, false, false, 1536},
        decide_case{"end_of_data_after_two", 0x48, true, 6, 1024, 2, 8, false, false, 1024},
        decide_case{"medium_error_at_once", 0x03, true, 8, 0, 0, 3, false, false, 0},
        // The block of another length is not among those read; its bytes may follow.
        decide_case{"wrong_length_after_four", 0x20, true, 4, 2048 + 80, 4, 0, true, false, 2048 + 80},
        decide_case{"early_warning_keeps_the_blocks", 0x40, true, 3, 2560, 5, 0, false, true, 2560},
        // An adapter that reports the whole request for a CHECK CONDITION
        // counts nothing: the sense is the drive's word.
        decide_case{"whole_request_reported", 0x80, true, 5, 4096, 3, 0x80, false, false, 1536},
        decide_case{"residue_reported", 0x80, true, 5, 2560, 3, 0x80, false, false, 1536},
        // Fewer bytes than the sense says: only those are there.
        decide_case{"bytes_lost", 0x80, true, 5, 1000, 3, 0x80, false, false, 1000},
        // Without VALID the bytes tell the blocks.
        decide_case{"no_information", 0x80, false, 0, 1024, 2, 0x80, false, false, 1024},
        decide_case{"not_ready", 0x02, true, 8, 0, 0, 2, false, false, 0}),
    support::case_name());

TEST(fixed_decisions, good_status_is_every_block_and_no_sense_is_no_answer) {
    std::uint8_t sense[18] = {};
    const fixed_decision good = decide_fixed(srb::kComplete, sense, 8, 512, 4096);
    EXPECT_EQ(good.blocks, 8u);
    EXPECT_EQ(good.end, kOutcomeData);
    EXPECT_EQ(good.arrived, 4096u);
    const fixed_decision none = decide_fixed(srb::kError, sense, 8, 512, 0);
    EXPECT_EQ(none.blocks, 0u);
    EXPECT_EQ(none.end, kOutcomeAbortedCommand);
}

// ---------------------------------------------------------------- on the bus

class fixed_bus : public bus_test {
protected:
    std::vector<tape_drive> found;
    block_buffer buf{nullptr, 0};
    std::uint32_t request = kUsualRequest;
    read_limits limits;
    fixed_reader reader;

    void TearDown() override {
        std::free(buf.data);
        bus_test::TearDown();
    }
    void drives(const std::string& lines, const std::string& tape) {
        bus(lines, {{"t.tap", tape}});
        const drive_scan scan = find_tape_drives(true);
        ASSERT_GT(scan.status, 0);
        found = scan.drives;
        std::free(buf.data);  // a test may load a second bus
        buf.data = static_cast<std::uint8_t*>(std::malloc(65536));
        buf.size = 65536;
        clear_trace();
    }
    const drive_entry& drive() const { return found.at(0).bus; }
    // Every item up to the end of data: "d512" a block, "tm", "bad", "eod",
    // "x0x05" another outcome; a note after a block: "d80~v" read again in
    // variable mode, "d512~w80" kept as 80 bytes that arrived.
    std::string items(std::uint32_t per_read, std::uint32_t length = 512, bool one = false) {
        reader.start(length, per_read);
        std::string out;
        for (int guard = 0; guard < 100; ++guard) {
            const read_result r = reader.next(drive(), buf, request, limits, one);
            if (!out.empty()) out += ' ';
            if (r.outcome == kOutcomeData) {
                out += "d" + std::to_string(r.length);
                if (r.note.what == block_note::read_variable) out += "~v";
                if (r.note.what == block_note::wrong_length) out += "~w" + std::to_string(r.note.delivered);
                if (r.recovered) out += "~r";
                if (r.note.what == block_note::incomplete) out += "~i" + std::to_string(r.note.delivered);
            } else if (r.outcome == kOutcomeTapemark) {
                out += "tm";
            } else if (r.outcome == kOutcomeMediumError) {
                out += "bad";
            } else if (r.outcome == kOutcomeEndOfData) {
                out += "eod";
                return out;
            } else {
                char t[8];
                std::snprintf(t, sizeof t, "x%02x", unsigned(r.outcome));
                return out + t;
            }
        }
        return out + " ...";
    }
};

TEST_F(fixed_bus, mode_sense_gives_the_drive_settings) {
    drives("tape 0 t.tap\nblock-length 1024\ndensity 0x11\nmedium-type 0x05\nwrite-protect\nbuffered-mode 1\n",
           "3x1024 eom");
    const mode_sense_answer a = mode_sense(drive());
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.density_code, 0x11);
    EXPECT_EQ(a.block_length, 1024u);
    EXPECT_EQ(a.medium_type, 0x05);
    EXPECT_TRUE(a.write_protected);
    EXPECT_EQ(a.buffered_mode, 1);
    ASSERT_EQ(trace("exec").size(), 1u);
    EXPECT_NE(trace()[0].find("cdb=1a.00.00.00.0c.00 flags=08 len=12 status=01"), std::string::npos);
}

TEST_F(fixed_bus, mode_select_sets_the_length_unless_refused) {
    drives("tape 0 t.tap\n", "3x512 eom");
    EXPECT_TRUE(set_block_length(drive(), 512, mode_sense(drive())).completed());
    EXPECT_EQ(mode_sense(drive()).block_length, 512u);
    EXPECT_NE(trace("cdb=15.10.00.00.0c.00 flags=10 len=12 status=01").size(), 0u);
    EXPECT_TRUE(set_block_length(drive(), 0, mode_sense(drive())).completed());
    EXPECT_EQ(mode_sense(drive()).block_length, 0u);

    drives("tape 0 t.tap\nfixed-only\n", "3x512 eom");
    EXPECT_EQ(mode_sense(drive()).block_length, 512u);  // a fixed-only drive's default
    const command_result refused = set_block_length(drive(), 0, mode_sense(drive()));
    EXPECT_FALSE(refused.completed());
    EXPECT_EQ(refused.key, scsi::key::kIllegalRequest);
    EXPECT_EQ(refused.asc, scsi::asc::kInvalidParameter);

    drives("tape 0 t.tap\nmode-select refuse\nblock-limits 4096 256\n", "3x512 eom");
    EXPECT_FALSE(set_block_length(drive(), 512, mode_sense(drive())).completed());
    const block_limits_answer l = block_limits(drive());
    EXPECT_TRUE(l.answered);
    EXPECT_EQ(l.minimum, 256u);
    EXPECT_EQ(l.maximum, 4096u);
}

TEST_F(fixed_bus, a_fixed_only_drive_refuses_variable_reads) {
    drives("tape 0 t.tap\nfixed-only\n", "3x512 eom");
    std::uint8_t data[65000];
    const read_result r = read_block(drive(), data, 65000);
    EXPECT_EQ(r.outcome, scsi::key::kIllegalRequest);
    EXPECT_EQ(r.asc, scsi::asc::kInvalidField);
    // Fixed reads with a block length of 0 are no reads either.
    drives("tape 0 t.tap\n", "3x512 eom");
    EXPECT_EQ(items(8), "x05");
}

struct transfer_case {
    const char* name;
    std::string settings;
    std::string tape;
    std::uint32_t per_read;
    std::string items;
    std::size_t reads;  // READ commands sent
};
void PrintTo(const transfer_case& c, std::ostream* os) { *os << c.name; }
class fixed_transfers : public fixed_bus, public ::testing::WithParamInterface<transfer_case> {};

TEST_P(fixed_transfers, deliver_every_block_then_what_ended_them) {
    const transfer_case& c = GetParam();
    drives("tape 0 t.tap\nfixed-only\n" + c.settings, c.tape);
    EXPECT_EQ(items(c.per_read), c.items);
    EXPECT_EQ(trace("exec cdb=08.01.").size(), c.reads) << ::testing::PrintToString(trace("cdb=08"));
}

INSTANTIATE_TEST_SUITE_P(
    bus, fixed_transfers,
    ::testing::Values(
        transfer_case{"whole_transfers", "", "8x512 eom", 4, "d512 d512 d512 d512 d512 d512 d512 d512 eod", 3},
        transfer_case{"filemark_inside", "", "3x512 tm 2x512 eom", 8, "d512 d512 d512 tm d512 d512 eod", 2},
        transfer_case{"unreadable_block_inside", "", "2x512 bad:512 2x512 eom", 8, "d512 d512 bad d512 d512 eod", 2},
        transfer_case{"medium_error_fault_inside", "sense at 1 3 0x11\n", "4x512 eom", 8, "d512 bad d512 d512 eod", 2},
        transfer_case{"end_of_data_inside", "", "5x512 eom", 8, "d512 d512 d512 d512 d512 eod", 1},
        transfer_case{"not_ready_inside", "not-ready at 2\n", "5x512 eom", 8, "d512 d512 x02", 1},
        // The early warning keeps the blocks; the reading goes on.
        transfer_case{"early_warning_inside", "read-sense at 1 eom 6 0\n", "4x512 eom", 8,
                      "d512 d512 d512 d512 eod", 2},
        transfer_case{"recovered_inside", "recovered at 1\n", "4x512 eom", 8, "d512 d512~r d512 d512 eod", 2},
        // Bytes lost by the adapter (the transfer counted up to the short
        // block): the blocks that came whole are kept, the others read again.
        transfer_case{"bytes_lost_once", "short at 3 100 once\n", "10x512 eom", 8,
                      "d512 d512 d512 d512 d512 d512 d512 d512 d512 d512 eod", 2},
        transfer_case{"bytes_lost_before_a_filemark", "short at 2 100 once\n", "4x512 tm 2x512 eom", 8,
                      "d512 d512 d512 d512 tm d512 d512 eod", 3},
        // Lost every time: the block alone, kept as what arrived of it.
        transfer_case{"bytes_lost_every_time", "short at 2 100\n", "5x512 eom", 8,
                      "d512 d512 d512~i100 d512 d512 eod", 4},
        // A fixed-only drive reads no variable block: what arrived is kept.
        transfer_case{"wrong_length_kept_as_arrived", "", "2x512 80 512 eom", 8, "d512 d512 d512~w80 d512 eod", 2}),
    support::case_name());

TEST_F(fixed_bus, a_block_of_another_length_is_read_again_in_variable_mode) {
    drives("tape 0 t.tap\nblock-length 512\n", "2x512 80 600 512 eom");
    EXPECT_EQ(items(8), "d512 d512 d80~v d600~v d512 eod");
    // Each one: a SPACE back and a variable READ of it.
    EXPECT_EQ(trace("exec cdb=11.00.ff.ff.ff").size(), 2u);
    EXPECT_EQ(trace("exec cdb=08.00.").size(), 2u);
}

TEST_F(fixed_bus, one_block_reads_ask_for_one_and_leave_the_tape_behind_it) {
    drives("tape 0 t.tap\nfixed-only\n", "3x512 tm eom");
    EXPECT_EQ(items(8, 512, true), "d512 d512 d512 tm eod");
    EXPECT_EQ(trace("exec cdb=08.01.00.00.01.00").size(), 5u);
    EXPECT_EQ(read_position(drive()).block, 4u);
}

}  // namespace
