// SPDX-License-Identifier: MIT
// Rewind, position, SPACE, LOCATE and block read on emulated drives: results,
// and the commands that reached the drive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bus_fixture.h"
#include "scsi/aspi.h"
#include "scsi/block_read.h"
#include "scsi/discovery.h"
#include "scsi/position.h"
#include "tests/support/names.h"

namespace {

class drive_ops : public bus_test {
protected:
    std::uint8_t buf[65000];
    std::uint32_t length = 0xBEEF;
    std::vector<tape_drive> found;

    // The bus, its drives found (quietly), and the trace cleared.
    void drives(const std::string& lines, const std::vector<std::pair<std::string, std::string>>& images) {
        bus(lines, images);
        const drive_scan scan = find_tape_drives(true);
        ASSERT_GT(scan.status, 0);
        found = scan.drives;
        clear_trace();
    }
    const drive_entry& drive(std::size_t i = 0) const { return found.at(i).bus; }
    int read(std::size_t d = 0) {
        const read_result r = read_block(drive(d), buf, 65000);
        length = r.length;
        return r.outcome;
    }
};

TEST_F(drive_ops, rewind_that_succeeds_sends_nothing_else) {
    drives("tape 0 t.tap\n", {{"t.tap", "3x80 eom"}});
    EXPECT_EQ(read(), 0);
    clear_trace();
    EXPECT_EQ(rewind_drive(drive()), 0);
    const auto all = trace();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].find("cdb=01.00.00.00.00.00 flags=00 len=0 status=01"), std::string::npos);
    EXPECT_EQ(read_position(drive()).block, 0u);
}

TEST_F(drive_ops, rewind_not_ready_returns_the_sense_byte_and_resets) {
    drives("tape 0\n", {});
    EXPECT_EQ(rewind_drive(drive()), 2);
    EXPECT_EQ(trace("reset").size(), 1u);
    EXPECT_EQ(trace("exec").size(), 1u);
}

TEST_F(drive_ops, hung_rewind_is_aborted_at_120_seconds_then_reset) {
    drives("clock virtual\ntape 0 t.tap\nhang rewind\n", {{"t.tap", "80 eom"}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rewind_drive(drive()), 0);  // no sense data: the same value as success
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(request_status(request_block()), srb::kComplete);  // the reset's own status
    EXPECT_EQ(trace("status=aborted").size(), 1u);
    EXPECT_EQ(trace("abort status").size(), 1u);
    EXPECT_EQ(trace("reset").size(), 1u);
}

std::string text_of(const tape_position& p) {
    return std::to_string(p.block) + (p.known ? " known" : "") + (p.answered ? " answered" : "");
}

TEST_F(drive_ops, read_position_for_every_kind_of_drive_and_a_rejected_one) {
    drives("tape 0 t.tap\ntape 1 t.tap\nansi 1\ntape 2 t.tap\nread-position none\n"
           "tape 3 t.tap\nread-position bpu\n",
           {{"t.tap", "5x80 eom"}});
    for (std::size_t d = 0; d < 4; ++d)
        for (int i = 0; i < 3; ++i) ASSERT_EQ(read(d), 0);
    EXPECT_EQ(drive(0).scsi2, 1);
    EXPECT_EQ(drive(1).scsi2, 0);
    EXPECT_EQ(text_of(read_position(drive(0))), "3 known answered");  // bytes 4-7 of the SCSI-2 answer
    EXPECT_EQ(text_of(read_position(drive(1))), "3 known answered");  // bytes 0-2 of the short answer
    // A rejected command after a successful one does not give the old answer.
    EXPECT_EQ(text_of(read_position(drive(2))), std::to_string(kPositionUnknown));
    // BPU: an answer whose number means nothing.
    EXPECT_EQ(text_of(read_position(drive(3))), "0 answered");
}

TEST_F(drive_ops, read_outcomes_and_the_commands_they_cost) {
    drives("tape 0 t.tap\nrecovered at 4\nsense at 7 6 0x29 0\n",
           {{"t.tap", "512 1 2 tm 700 bad:512 65000 300 eom"}});
    struct step {
        int outcome;
        std::uint32_t length;
        unsigned positions;  // READ POSITION commands read_block sent
        bool short_mark;
        std::uint8_t key, asc;
    };
    const step steps[] = {
        {0, 512, 0, false, 0, 0},
        {0x80, 1, 0, true, 0, 0},  // a 1-byte block is a tapemark, without a position query
        {0, 2, 0, false, 0, 0},
        {0x80, 0, 1, false, 0, 0},  // a filemark: one READ POSITION
        {0, 700, 0, false, 1, 0x17},  // recovered error: the block, its true length
        {3, 0, 0, false, 3, 0x11},    // medium error
        {0, 65000, 0, false, 0, 0},   // exactly the request: GOOD, no sense
        {6, 0, 0, false, 6, 0x29},    // unit attention, passed through
    };
    for (const step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << (&s - steps));
        clear_trace();
        ::testing::internal::CaptureStdout();
        const read_result r = read_block(drive(), buf, 65000);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.outcome, s.outcome);
        EXPECT_EQ(r.length, s.length);
        EXPECT_EQ(r.short_mark, s.short_mark);
        EXPECT_EQ(r.key, s.key);
        EXPECT_EQ(r.asc, s.asc);
        EXPECT_EQ(trace("cdb=34.").size(), s.positions);
        // The filemark's position comes with the result: behind the mark.
        EXPECT_EQ(r.position.answered, s.positions == 1);
        if (s.positions == 1) {
            EXPECT_EQ(r.position.block, 4u);
        }
        // Every read is a TEST UNIT READY and then one READ(6) of 65,000 bytes.
        const auto cmds = trace("exec");
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_NE(cmds[0].find("cdb=00."), std::string::npos);
        EXPECT_NE(cmds[1].find("cdb=08.00.00.fd.e8.00 flags=08 len=65000"), std::string::npos);
        EXPECT_EQ(out, s.length == 700 ? "\nRecovered error\n" : "");
    }
}

TEST_F(drive_ops, failed_test_unit_ready_sends_no_read) {
    drives("tape 0 t.tap\nnot-ready at 1\n", {{"t.tap", "3x80 eom"}});
    EXPECT_EQ(read(), 0);
    clear_trace();
    length = 0xBEEF;
    EXPECT_EQ(read(), 2);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(trace("cdb=08.").empty());
}

// Without the test the READ goes alone, and its own sense tells a drive
// that is not ready: the outcome a failed test gives.
TEST_F(drive_ops, read_without_test_learns_not_ready_from_its_sense) {
    struct step {
        const char* faults;
        int outcome;
        std::uint32_t length;
    };
    const step steps[] = {
        {"", 0, 80},
        {"not-ready at 1\n", 2, 0},         // NOT READY 04/00 on the READ itself
        {"sense at 1 2 4 1\n", 2, 0},       // becoming ready
        {"sense at 1 6 0x28 0\n", 6, 0},    // a unit attention stays the READ's own outcome
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.faults);
        drives(std::string("tape 0 t.tap\n") + s.faults, {{"t.tap", "3x80 eom"}});
        ASSERT_EQ(read_block(drive(), buf, 65000, true, false, false).outcome, 0);
        clear_trace();
        const read_result r = read_block(drive(), buf, 65000, true, false, false);
        EXPECT_EQ(r.outcome, s.outcome);
        EXPECT_EQ(r.length, s.length);
        const auto cmds = trace("exec");
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_NE(cmds[0].find("cdb=08.00.00.fd.e8.00 flags=08 len=65000"), std::string::npos);
    }
}

TEST_F(drive_ops, the_long_time_out_comes_with_the_first_rewind) {
    // Every READ takes 100 virtual seconds.
    drives("clock virtual\ntape 0 t.tap\nlatency read 100\n", {{"t.tap", "3x80 eom"}});
    const auto started = std::chrono::steady_clock::now();
    length = 0xBEEF;
    EXPECT_EQ(read(), kOutcomeAbortedCommand);  // aborted at 30 s: neither data nor a tapemark
    EXPECT_EQ(length, 0);
    EXPECT_EQ(request_status(request_block()), srb::kAborted);
    EXPECT_EQ(trace("abort status").size(), 1u);
    rewind_drive(drive());
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(length, 80);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A block read whole: what the result says of it, the request after it,
// and the commands it cost beyond the first TEST UNIT READY and READ.
struct whole_case {
    const char* name;
    const char* faults;  // bus-file lines of the drive
    const char* tape;    // the block read is the first
    block_note::kind what;
    std::uint32_t expected, delivered;  // the note's
    std::uint32_t length, transferred, request;
    const char* extra;  // opcodes of the commands after the first READ, as the trace names them
};
void PrintTo(const whole_case& c, std::ostream* os) { *os << c.name; }

class whole_block : public drive_ops, public ::testing::WithParamInterface<whole_case> {};

TEST_P(whole_block, is_read_and_said) {
    const whole_case& c = GetParam();
    drives(std::string("tape 0 t.tap\n") + c.faults, {{"t.tap", c.tape}});
    block_buffer b{static_cast<std::uint8_t*>(std::malloc(65000)), 65000};
    std::uint32_t request = 65000;
    read_limits limits;
    const read_result r = read_whole_block(drive(), b, request, limits);
    EXPECT_EQ(r.outcome, kOutcomeData);
    EXPECT_EQ(r.note.what, c.what);
    EXPECT_EQ(r.note.expected, c.expected);
    EXPECT_EQ(r.note.delivered, c.delivered);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.transferred, c.transferred);
    EXPECT_EQ(request, c.request);
    EXPECT_GE(b.size, r.length);
    std::string extra;
    const auto cmds = trace("exec cdb=");
    for (std::size_t i = 2; i < cmds.size(); ++i) {
        const std::size_t at = cmds[i].find("cdb=") + 4;
        extra += (extra.empty() ? "" : " ") + cmds[i].substr(at, 2);
    }
    EXPECT_EQ(extra, c.extra);
    std::free(b.data);
}

INSTANTIATE_TEST_SUITE_P(
    scsi, whole_block,
    ::testing::Values(
        whole_case{"fits", "", "512 eom", block_note::none, 0, 0, 512, 512, 65000, ""},
        // READ BLOCK LIMITS, SPACE back, READ POSITION, then TEST UNIT READY
        // and READ of the whole block.
        whole_case{"longer_is_read_whole", "", "70000 eom", block_note::extended, 70000, 70000, 70000, 70000, 70000,
                   "05 11 34 00 08"},
        whole_case{"beyond_the_drives_limit_is_cut", "block-limits 65000\n", "70000 eom", block_note::truncated,
                   70000, 65000, 65000, 65000, 65000, "05"},
        whole_case{"short_once_is_read_again", "short at 0 100 once\n", "512 eom", block_note::reread, 512, 100,
                   512, 512, 65000, "11 00 08"},
        whole_case{"short_every_time_is_incomplete", "short at 0 100\n", "512 eom", block_note::incomplete, 512,
                   100, 512, 100, 65000, "11 00 08"},
        // SPACE back that meets a filemark at once leaves the tape before
        // the mark the READ passed: read again there.
        whole_case{"space_back_over_a_filemark_reads_again", "read-sense at 0 none 0\n", "tm eom",
                   block_note::incomplete, 65000, 0, 65000, 0, 65000, "11 00 08"},
        whole_case{"second_read_with_other_bytes", "short at 0 500 once\nunstable at 0\n", "1000 eom",
                   block_note::reads_differ, 1000, 1000, 1000, 1000, 65000, "11 00 08"},
        // A FILEMARK with data, twice: the position after each READ, the
        // SPACE back between them.
        whole_case{"filemark_with_data_is_kept_as_arrived", "read-sense at 0 filemark none\n", "1000 eom",
                   block_note::mark_with_data, 0, 1000, 1000, 1000, 65000, "34 11 00 08 34"},
        whole_case{"shorter_than_arrived_is_kept_as_arrived", "read-sense at 0 ili 64500\n", "1000 eom",
                   block_note::more_than_said, 500, 1000, 1000, 1000, 65000, "11 00 08"},
        // The request less the block is what adapters that count the
        // residue as transferred report: the sense stands.
        whole_case{"residue_counted_as_transferred_is_no_contradiction", "read-sense at 0 ili 60000\n", "60000 eom",
                   block_note::none, 0, 0, 5000, 60000, 65000, ""}),
    support::case_name());

// READ BLOCK LIMITS is asked once for as long as the caller keeps its
// read_limits, and again with a new one.
TEST_F(drive_ops, block_limits_are_asked_once_per_read_limits) {
    drives("tape 0 t.tap\n", {{"t.tap", "70000 70000 eom"}});
    block_buffer b{static_cast<std::uint8_t*>(std::malloc(65000)), 65000};
    read_limits limits;
    for (int i = 0; i < 2; ++i) {
        std::uint32_t request = 65000;
        EXPECT_EQ(read_whole_block(drive(), b, request, limits).note.what, block_note::extended) << i;
    }
    EXPECT_TRUE(limits.asked);
    EXPECT_EQ(trace("cdb=05.").size(), 1u);
    ASSERT_EQ(rewind_drive(drive()), 0);
    read_limits fresh;
    std::uint32_t request = 65000;
    EXPECT_EQ(read_whole_block(drive(), b, request, fresh).note.what, block_note::extended);
    EXPECT_EQ(trace("cdb=05.").size(), 2u);
    std::free(b.data);
}

// SPACE and LOCATE as the program sends them (scsi/position.h): what each
// returns, where the tape stands afterwards, the command as it reached the
// drive, and no reset after a failure (a reset would lose the position that
// a re-read or a resume needs).
struct move_case {
    const char* name;
    const char* faults;  // bus-file lines of the drive
    std::uint32_t from;  // the tape is moved there first
    enum { blocks, filemarks, locate } op;
    std::int32_t count;  // blocks or filemarks; LOCATE: the block address
    std::int16_t result;
    std::uint32_t to;    // READ POSITION afterwards
    const char* cdb;     // as the trace has it
};

class moves : public drive_ops, public ::testing::WithParamInterface<move_case> {};

// Positions: 0 80 bytes, 1 81, 2 tapemark, 3 82, 4 unreadable, 5 84,
// 6 and 7 tapemarks, 8 85, 9 the end of data.
const char kMoveTape[] = "80 81 tm 82 bad:83 84 tm tm 85 eom";
constexpr std::int16_t kFilemark = 0x80, kBeginning = 0x40, kEndOfData = 0x48, kHardware = 0x04;

TEST_P(moves, stop_where_the_drive_says) {
    const move_case& c = GetParam();
    drives(std::string("clock virtual\ntape 0 t.tap\n") + c.faults, {{"t.tap", kMoveTape}});
    if (c.from != 0) {
        ASSERT_EQ(locate_block(drive(), c.from), 0);
        ASSERT_EQ(read_position(drive()).block, c.from);
    }
    clear_trace();
    const std::int16_t result = c.op == move_case::blocks      ? space_blocks(drive(), c.count)
                                : c.op == move_case::filemarks ? space_filemarks(drive(), c.count)
                                                               : locate_block(drive(), std::uint32_t(c.count));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(trace(std::string("exec cdb=") + c.cdb + " ").size(), 1u) << ::testing::PrintToString(trace());
    EXPECT_TRUE(trace("reset").empty());
    EXPECT_EQ(read_position(drive()).block, c.to);
}

INSTANTIATE_TEST_SUITE_P(
    scsi, moves,
    ::testing::Values(
        move_case{"blocks_forwards", "", 0, move_case::blocks, 2, 0, 2, "11.00.00.00.02.00"},
        move_case{"blocks_over_an_unreadable_one", "", 3, move_case::blocks, 2, 0, 5, "11.00.00.00.02.00"},
        move_case{"blocks_stop_behind_a_filemark", "", 0, move_case::blocks, 5, kFilemark, 3, "11.00.00.00.05.00"},
        move_case{"blocks_backwards", "", 2, move_case::blocks, -2, 0, 0, "11.00.ff.ff.fe.00"},
        move_case{"blocks_backwards_stop_before_a_filemark", "", 5, move_case::blocks, -5, kFilemark, 2,
                  "11.00.ff.ff.fb.00"},
        move_case{"blocks_backwards_into_the_beginning", "", 1, move_case::blocks, -3, kBeginning, 0,
                  "11.00.ff.ff.fd.00"},
        move_case{"blocks_forwards_into_the_end_of_data", "", 8, move_case::blocks, 3, kEndOfData, 9,
                  "11.00.00.00.03.00"},
        move_case{"blocks_the_most_backwards", "", 1, move_case::blocks, -8388608, kBeginning, 0,
                  "11.00.80.00.00.00"},
        move_case{"filemarks_forwards", "", 0, move_case::filemarks, 2, 0, 7, "11.01.00.00.02.00"},
        move_case{"filemarks_backwards", "", 7, move_case::filemarks, -1, 0, 6, "11.01.ff.ff.ff.00"},
        move_case{"filemarks_backwards_into_the_beginning", "", 6, move_case::filemarks, -2, kBeginning, 0,
                  "11.01.ff.ff.fe.00"},
        move_case{"filemarks_forwards_into_the_end_of_data", "", 0, move_case::filemarks, 4, kEndOfData, 9,
                  "11.01.00.00.04.00"},
        move_case{"locate_forwards", "", 0, move_case::locate, 8, 0, 8, "2b.00.00.00.00.00.08.00.00.00"},
        move_case{"locate_backwards", "", 8, move_case::locate, 3, 0, 3, "2b.00.00.00.00.00.03.00.00.00"},
        move_case{"locate_beyond_the_end_of_data", "", 0, move_case::locate, 0x01020304, kEndOfData, 9,
                  "2b.00.00.01.02.03.04.00.00.00"},
        move_case{"space_the_drive_fails", "fail space\n", 0, move_case::blocks, 2, kHardware, 0,
                  "11.00.00.00.02.00"},
        move_case{"locate_the_drive_fails", "fail locate\n", 0, move_case::locate, 8, kHardware, 0,
                  "2b.00.00.00.00.00.08.00.00.00"},
        // Aborted at the time-out: no sense, and the tape did not move.
        move_case{"space_that_never_completes", "hang space\n", 0, move_case::filemarks, 1, -1, 0,
                  "11.01.00.00.01.00"}),
    support::case_name());

}  // namespace
