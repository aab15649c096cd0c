// SPDX-License-Identifier: MIT
// Fixed-block drives on the emulated bus: a copy with --fixed of a drive
// that reads only fixed blocks gives exactly the image a variable-block copy
// of the same tape gives (its "twin"), through filemarks, unreadable blocks,
// the end of data and a drive gone not ready inside a transfer, retries,
// --resume, --verify and --changer; blocks of another length; the block
// mode set with MODE SELECT and refused; the hint that names the ways out;
// and the one MODE SENSE every copy now sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;
using json = nlohmann::json;

namespace {

// `tape` copied into NAME.TAP by a drive with the bus-file lines `drive`,
// with `options` before the tape-file argument.
outcome copy(const temp_dir& dir, const std::string& name, const std::string& drive,
             std::vector<std::string> options = {}) {
    // The bus file puts `drive` right after the "tape 0" line, so its lines describe that one
    // drive. NAME also names the bus file and the trace, so copies V and F can share a directory,
    // while a second call with the same name starts from a rewritten bus file. The input "." ends
    // the comment prompt at once, with an empty comment.
    write_file(dir / (name + ".bus"), "trace " + name + ".trace\ntape 0 src.tap\n" + drive);
    options.push_back(name);
    return run(scsi2tap(options, "sim:" + (dir / (name + ".bus")), dir.path), ".\n");
}

// One tape and one set of faults, copied twice. An empty `events` means that the two logs must
// tell the same events; a text there replaces the twin's log as the expected one.
struct twin_case {
    const char* name;
    std::string tape;
    std::string faults;  // on both drives
    std::vector<std::string> options;  // beside --fixed
    std::string events;  // the fixed copy's log, where it says more than the twin's
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of a dump of its bytes.
void PrintTo(const twin_case& c, std::ostream* os) { *os << c.name; }
class fixed_twin : public ::testing::TestWithParam<twin_case> {};

// The variable-block copy is made first and serves as the expected value, so a case needs no
// hand-written image. Both runs read the same src.tap, under the names V and F.
TEST_P(fixed_twin, gives_the_variable_copys_image) {
    const twin_case& c = GetParam();
    temp_dir dir;
    make_tape(dir / "src.tap", c.tape);
    const outcome variable = copy(dir, "V", c.faults, c.options);
    ASSERT_EQ(variable.status, 0) << variable.err;
    std::vector<std::string> fixed_options = c.options;
    fixed_options.push_back("--fixed");
    // Only "fixed-only" and --fixed differ from the first run. The faults stay the same, so a
    // difference between the images comes from the way the blocks were read.
    const outcome fixed = copy(dir, "F", "  fixed-only\n" + c.faults, fixed_options);
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "F.TAP"), read_file(dir / "V.TAP")));
    const std::string log = copy_events(read_file(dir / "F.LOG"));
    EXPECT_EQ(log, c.events.empty() ? copy_events(read_file(dir / "V.LOG")) : c.events);
    // The mode line is looked for in the readable log, because the comparison of events above
    // passes although it stands in one log and is absent from the other.
    EXPECT_NE(readable_log(read_file(dir / "F.LOG")).find("  Fixed-block mode, 512 bytes a block.\n"),
              std::string::npos);
    EXPECT_EQ(readable_log(read_file(dir / "V.LOG")).find("Fixed-block"), std::string::npos);
    // Many blocks a READ: 128 of 512 bytes.
    EXPECT_FALSE(lines_with(read_file(dir / "F.trace"), "cdb=08.01.00.00.80.00").empty());
    const json j = json::parse(read_file(dir / "F.json"));
    EXPECT_EQ(j["block_mode"]["mode"], "fixed");
    EXPECT_EQ(j["block_mode"]["block_length"], 512);
    // 65536 bytes a READ divided by blocks of 512 bytes gives 128. The count is asked for even
    // where the tape is shorter, as in the cases with 20 blocks, where a filemark or the end of
    // data cuts the transfer short.
    EXPECT_EQ(j["block_mode"]["blocks_per_read"], 128);
    EXPECT_EQ(j["drive"]["block_length"], 512);
    // No case gives a block-limits line, so this is the emulated drive's own lower limit, and it
    // reaches the record only if the fixed copy asked the drive for its limits.
    EXPECT_EQ(j["drive"]["block_limits"]["minimum"], 1);
    EXPECT_EQ(json::parse(read_file(dir / "V.json"))["block_mode"]["mode"], "variable");
}

// The block counts are chosen against the 128 blocks of one READ. 300 blocks are 128 + 128 + 44,
// so the filemark falls inside the third transfer, and 130 are 128 + 2. A count of 150 must end 22
// blocks into the second READ. Tapemarks count in the positions of the log: 150 blocks, the mark
// at 151 and 20 blocks make the 171 that --verify reports.
INSTANTIATE_TEST_SUITE_P(
    e2e, fixed_twin,
    ::testing::Values(
        twin_case{"files_across_transfers", "300x512 tm 130x512 tm 3x512 tm tm eom", "", {}, ""},
        twin_case{"stops_at_the_double_tapemark", "200x512 tm tm 5x512 eom", "", {"-t"}, ""},
        // The error record has the size of the run it interrupts, as ever.
        twin_case{"unreadable_blocks_inside_transfers", "10x512 bad:512 140x512 tm bad:512 3x512 eom", "", {}, ""},
        twin_case{"medium_error_fault", "20x512 tm 20x512 eom", "sense at 7 3 0x11\n", {}, ""},
        twin_case{"recovered_block", "20x512 eom", "recovered at 3\n", {}, ""},
        twin_case{"count", "200x512 eom", "", {"-n", "150"}, ""},
        // Bytes an adapter lost inside a transfer: those blocks are read again.
        twin_case{"bytes_lost_inside_a_transfer", "300x512 eom", "short at 140 100 once\n", {},
                  "300 x 512 bytes\n\nEnd of data hit at 300\n"},
        // A failing block is read again on its own, one block a READ.
        twin_case{"retries", "200x512 eom", "marginal at 150 1\n", {"--retries", "2"}, ""},
        twin_case{"verify", "150x512 tm 20x512 eom", "", {"--verify"}, "150 x 512 bytes\n"
                  "Tapemark hit at block 151\n20 x 512 bytes\n\nEnd of data hit at 171\n\nVerifying...\n"
                  "\nVerified 171 blocks: 0 differences\n"}),
    support::case_name());

// The first READ brings 128 blocks and the second stops after 22 more, so 128 + 22 = 150 must be
// kept. Dropping the broken transfer whole would leave just 128.
TEST(fixed_drive, in_transfer_stop_by_a_drive_gone_not_ready_keeps_the_blocks_before) {
    temp_dir dir;
    make_tape(dir / "src.tap", "200x512 eom");
    const outcome r = copy(dir, "F", "  fixed-only\n  not-ready at 150\n", {"--fixed"});
    // The status is 0 although the tape holds 50 more blocks: without --strict an early stop is
    // told in the log and not in the exit status.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(copy_events(read_file(dir / "F.LOG")), "150 x 512 bytes\nDrive went not-ready.  Exiting.");
    EXPECT_TRUE(same_bytes(read_file(dir / "F.TAP"), first_items(tape_image("200x512 eom"), 150)));
}

// A block of another length: read again in variable-block mode where the
// drive allows it (the image is the twin's), else kept as what arrived.
TEST(fixed_drive, reads_a_block_of_another_length_again_in_variable_mode) {
    temp_dir dir;
    // One block is shorter than 512 bytes and one is longer, and they stand side by side, so the
    // copy has to handle two wrong lengths in a row and then go on with ordinary blocks of 512.
    const char kTape[] = "3x512 80 1000 2x512 eom";
    make_tape(dir / "src.tap", kTape);
    // "block-length 512" puts the drive in fixed-block mode but leaves it free to read variable
    // blocks, unlike "fixed-only" in the next test.
    const outcome r = copy(dir, "F", "  block-length 512\n", {"--fixed"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "F.TAP"), tape_image(kTape)));
    EXPECT_EQ(copy_events(read_file(dir / "F.LOG")),
              "3 x 512 bytes\n\nBlock at 4 is not 512 bytes long: read again in variable-block mode, 80 bytes\n"
              "1 x 80 bytes\n\nBlock at 5 is not 512 bytes long: read again in variable-block mode, 1000 bytes\n"
              "1 x 1000 bytes\n2 x 512 bytes\n\nEnd of data hit at 7\n");
    const json j = json::parse(read_file(dir / "F.json"));
    // A block that was read again in full is an event but no loss, so the copy still counts as
    // complete.
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["events"][0]["kind"], "read_variable");
}

TEST(fixed_drive, keeps_a_block_of_another_length_as_an_error_record_where_variable_reads_are_refused) {
    temp_dir dir;
    make_tape(dir / "src.tap", "3x512 80 2x512 eom");
    // --strict turns the kept error record into an exit status of its own; the image and the log
    // are written all the same.
    const outcome r = copy(dir, "F", "  fixed-only\n", {"--fixed", "--strict"});
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kIncomplete)) << r.err;
    EXPECT_EQ(copy_events(read_file(dir / "F.LOG")),
              "3 x 512 bytes\n\nBlock at 4 is not 512 bytes long: 80 bytes arrived -- kept as an error record\n"
              "2 x 512 bytes\n\nEnd of data hit at 6\n");
    // The 80 bytes that came, then zeros: never bytes the drive did not deliver.
    const std::vector<std::string> data = record_data(read_file(dir / "F.TAP"));
    // record_data gives the error record's data too, so the six blocks of the tape give six
    // entries. The size must hold before data[3] is touched, hence ASSERT.
    ASSERT_EQ(data.size(), 6u);
    // The fourth block has index 3. Its 80 bytes and 432 zeros fill the 512 bytes of the record.
    EXPECT_EQ(data[3], record_contents(3, 80) + std::string(432, '\0'));
    EXPECT_EQ(item_list(read_file(dir / "F.TAP")),
              "data 512\ndata 512\ndata 512\nbad 512\ndata 512\ndata 512\nend of medium\n");
    const json j = json::parse(read_file(dir / "F.json"));
    EXPECT_EQ(j["events"][0]["kind"], "wrong_length");
    // The record keeps the number of bytes that came, 80, because the image shows an error record
    // of 512 and cannot tell data from filling.
    EXPECT_EQ(j["events"][0]["delivered"], 80);
}

TEST(fixed_drive, resumes_by_block_count_into_the_uninterrupted_copy) {
    temp_dir dir;
    const char kTape[] = "100x512 tm 130x512 tm tm eom";
    make_tape(dir / "src.tap", kTape);
    // The first file and its mark take items 1 to 101 and the second file's blocks items 102 to
    // 231, so the drive stops inside the second file, with a tapemark already in the part to be
    // resumed.
    const outcome stopped = copy(dir, "F", "  fixed-only\n  not-ready at 180\n", {"--fixed", "-t"});
    // The stop has to be seen before the rest means anything: a first copy that ran to the end
    // would leave nothing to resume.
    ASSERT_NE(stopped.out.find("Drive went not-ready."), std::string::npos) << stopped.out;
    // A command line in the other mode is not the one the copy began with.
    const outcome other = copy(dir, "F", "  block-length 512\n", {"-t", "--resume"});
    EXPECT_EQ(other.status, exit_status::seen(exit_status::kResumeRefused)) << other.err;
    EXPECT_NE(other.err.find("--fixed: F.LOG says \"Fixed-block mode, 512 bytes a block.\", the command line "
                             "\"variable-block mode\""),
              std::string::npos)
        << other.err;
    // This call rewrites F.bus without the not-ready line, so the drive answers again. It also
    // continues from the files the refused command line left, so a refusal must not change them.
    const outcome resumed = copy(dir, "F", "  fixed-only\n", {"--fixed", "-t", "--resume"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // The image is compared with that of the whole tape, so a block doubled or skipped at the
    // point of resumption would show.
    EXPECT_TRUE(same_bytes(read_file(dir / "F.TAP"), tape_image(kTape)));
    // The kept blocks read again one by one.
    EXPECT_FALSE(lines_with(read_file(dir / "F.trace"), "cdb=08.01.00.00.01.00").empty());
}

TEST(fixed_drive, copies_a_changers_tapes) {
    temp_dir dir;
    make_tape(dir / "one.tap", "150x512 tm tm eom");
    // The two extra arguments go to make_tape here and to tape_image in the last check; they must
    // agree, or the expected image would not be that of this tape.
    make_tape(dir / "two.tap", "5x512 tm 200x512 tm tm eom", false, 2);
    // The changer's "drive 1" refers to the tape drive declared as "tape 1", which therefore has
    // fixed-only for both cartridges. The images are named after the last argument and the
    // barcode, as in shelf-VOL001.TAP.
    write_file(dir / "lib.bus", "tape 1\n  fixed-only\nchanger 4\n  slot 1 one.tap barcode VOL001\n"
                                "  slot 2 two.tap barcode VOL002\n  drive 1\n");
    const outcome r = run(scsi2tap({"--changer", "--fixed", "-t", "shelf"}, "sim:" + (dir / "lib.bus"), dir.path),
                          ".\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "shelf-VOL001.TAP"), tape_image("150x512 tm tm eom")));
    EXPECT_TRUE(same_bytes(read_file(dir / "shelf-VOL002.TAP"), tape_image("5x512 tm 200x512 tm tm eom", false, 2)));
}

// ---------------------------------------------------------------- the mode

struct mode_case {
    // A case pairs the drive's bus lines and the options with what must come out: the status, a
    // piece of the message and the MODE SELECT as traced.
    const char* name;
    std::string drive;
    std::vector<std::string> options;
    int status;
    std::string err;         // in standard error
    std::string mode_select; // the MODE SELECT in the trace ("" none)
};
void PrintTo(const mode_case& c, std::ostream* os) { *os << c.name; }
class block_mode : public ::testing::TestWithParam<mode_case> {};

TEST_P(block_mode, is_set_or_refused_before_a_file_is_written) {
    const mode_case& c = GetParam();
    temp_dir dir;
    // The second file has blocks of 80 bytes, so a copy that succeeds must cope with a length
    // other than 512 in whichever mode it reads.
    make_tape(dir / "src.tap", "20x512 tm 3x80 eom");
    const outcome r = copy(dir, "T", c.drive, c.options);
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.err;
    // An empty `err` is found at the start of any text, so the cases without a message put no
    // condition on standard error.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // 15 is the operation code of MODE SELECT(6).
    const std::vector<std::string> selects = lines_with(read_file(dir / "T.trace"), "cdb=15.");
    // The text is compared from "cdb=" to the end of the line, so the flags, the length and the
    // status count too, but not what the trace writes before them. A case with an empty text
    // demands that no MODE SELECT was sent.
    EXPECT_EQ(selects.empty() ? "" : selects[0].substr(selects[0].find("cdb=")), c.mode_select);
    // A refusal has to come before the output is opened: neither the image nor the log may exist,
    // not even empty.
    if (c.status != exit_status::kDone) {
        EXPECT_FALSE(exists(dir / "T.TAP"));
        EXPECT_FALSE(exists(dir / "T.LOG"));
    } else {
        EXPECT_TRUE(same_bytes(read_file(dir / "T.TAP"), tape_image("20x512 tm 3x80 eom")));
    }
}

// The 0c in the command is its parameter length, 12 bytes: a header of 4 and a block descriptor of
// 8. An accepted command is traced with status=01, a refused one with status=04. The block-limits
// line gives the larger limit first, so "1024 512" leaves 2048 out of range. Where the limits
// allow just 512 no MODE SELECT is expected, although blocks of 80 bytes follow: reading those
// again in variable-block mode must not change the drive's mode.
INSTANTIATE_TEST_SUITE_P(
    e2e, block_mode,
    ::testing::Values(
        mode_case{"variable_switches_a_drive_left_in_fixed_mode", "  block-length 512\n", {"--variable"},
                  exit_status::kDone, "", "cdb=15.10.00.00.0c.00 flags=10 len=12 status=01"},
        mode_case{"variable_refused_by_a_fixed_only_drive", "  fixed-only\n", {"--variable"}, exit_status::kBlockMode,
                  "Error - --variable: the drive refused MODE SELECT to variable-block mode (it answered ILLEGAL "
                  "REQUEST, additional sense 26/00 (invalid field in the parameter list)); it stands in fixed-block mode "
                  "with blocks of 512 bytes, which --fixed reads.\n",
                  "cdb=15.10.00.00.0c.00 flags=10 len=12 status=04"},
        mode_case{"block_size_refused", "  mode-select refuse\n", {"--block-size", "1024"}, exit_status::kBlockMode,
                  "Error - --block-size: the drive refused MODE SELECT to blocks of 1024 bytes (it answered ILLEGAL "
                  "REQUEST",
                  "cdb=15.10.00.00.0c.00 flags=10 len=12 status=04"},
        mode_case{"fixed_without_a_length", "", {"--fixed"}, exit_status::kBlockMode,
                  "Error - --fixed: the drive is in variable-block mode (MODE SENSE gives block length 0) and its "
                  "block limits allow 1 to 16777215 bytes; give the length with --block-size N.\n",
                  ""},
        // Its blocks of 80 bytes are read again in variable-block mode.
        mode_case{"fixed_by_the_one_length_the_limits_allow", "  block-limits 512 512\n", {"--fixed"},
                  exit_status::kDone, "", ""},
        mode_case{"block_size_outside_the_limits", "  block-limits 1024 512\n", {"--block-size", "2048"},
                  exit_status::kBlockMode, "Error - --block-size: the drive refused MODE SELECT to blocks of 2048 bytes",
                  "cdb=15.10.00.00.0c.00 flags=10 len=12 status=04"},
        mode_case{"fixed_without_mode_sense", "  mode-sense none\n", {"--fixed"}, exit_status::kBlockMode,
                  "Error - --fixed: the drive did not answer MODE SENSE", ""}),
    support::case_name());

// The drive gives no block length in MODE SENSE here, so 512 can come only from limits whose two
// ends are equal. A plain TEST registers under block_mode while the table above runs as
// e2e/block_mode, so the two do not mix.
TEST(block_mode, the_one_length_of_the_limits_is_read) {
    temp_dir dir;
    make_tape(dir / "src.tap", "300x512 tm eom");
    const outcome r = copy(dir, "T", "  block-limits 512 512\n", {"--fixed"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "T.TAP"), tape_image("300x512 tm eom")));
    // In READ(6) the 01 after the operation code is the fixed bit and the next three bytes are a
    // count of blocks: 00.00.80 is 128.
    EXPECT_FALSE(lines_with(read_file(dir / "T.trace"), "cdb=08.01.00.00.80.00").empty());
}

TEST(block_mode, block_size_sets_the_length_then_reads_it) {
    temp_dir dir;
    make_tape(dir / "src.tap", "100x1024 tm eom");
    const outcome r = copy(dir, "T", "", {"--block-size", "1024"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trace = read_file(dir / "T.trace");
    // Exactly one MODE SELECT: the length is set once for the copy and not again before each READ.
    EXPECT_EQ(lines_with(trace, "cdb=15.10.00.00.0c.00 flags=10 len=12 status=01").size(), 1u);
    EXPECT_FALSE(lines_with(trace, "cdb=08.01.00.00.40.00").empty());  // 64 blocks of 1 KiB
    EXPECT_TRUE(same_bytes(read_file(dir / "T.TAP"), tape_image("100x1024 tm eom")));
    const json j = json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(j["options"]["block_size"], 1024);
    // --block-size alone implies fixed-block reading; --fixed was not on the command line.
    EXPECT_EQ(j["options"]["fixed"], true);
}

TEST(block_mode, a_refused_first_read_names_the_ways_out) {
    temp_dir dir;
    make_tape(dir / "src.tap", "20x512 eom");
    // Neither --fixed nor --variable is given, so the copy tries variable-block reads on a drive
    // that refuses them. The length of 2048 is unlike the tape's 512, which shows that the hint
    // quotes MODE SENSE and not the tape.
    const outcome r = copy(dir, "T", "  fixed-only\n  block-length 2048\n  block-limits 4096 512\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nThe drive is in fixed-block mode, blocks of 2048 bytes (MODE SENSE): copy with --fixed "
                         "to read it so, or with --variable to set it to variable-block mode first.\n"),
              std::string::npos)
        << r.err;
    // The hint has to name the program's own options and not send the user to another tool.
    EXPECT_EQ(r.err.find("mt -f"), std::string::npos) << r.err;
}

// The drive's description: one MODE SENSE right before the unit serial
// number page, and nothing else new on the bus of a copy.
TEST(drive_description, one_mode_sense_before_the_unit_serial_page) {
    temp_dir dir;
    make_tape(dir / "src.tap", "3x512 eom");
    const outcome r = copy(dir, "T", "  density 0x13\n  write-protect\n  buffered-mode 1\n  medium-type 0x24\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> commands = executed_commands(read_file(dir / "T.trace"));
    std::vector<std::string> opcodes;
    // The operation code is the two hex digits right after "cdb=", which is four characters long.
    for (const std::string& c : commands) opcodes.push_back(c.substr(c.find("cdb=") + 4, 2));
    // The whole sequence is compared, so an added, dropped or moved command fails the test. Three
    // blocks take four READs, the last one meeting the end of data, and each READ has a TEST UNIT
    // READY before it.
    const std::vector<std::string> expected = {"00", "03", "12",  // the scan
                                               "1a", "12",        // MODE SENSE, unit serial number page
                                               "00", "01", "00",  // ready, rewind, ready
                                               "00", "08", "00", "08", "00", "08", "00", "08",  // the reads
                                               "34",              // the position at the end of data
                                               "01"};             // the final rewind
    EXPECT_EQ(opcodes, expected) << ::testing::PrintToString(commands);
    const json d = json::parse(read_file(dir / "T.json"))["drive"];
    EXPECT_EQ(d["density_code"], 0x13);
    EXPECT_EQ(d["density_name"], "DDS");
    EXPECT_EQ(d["block_length"], 0);
    EXPECT_EQ(d["write_protected"], true);
    EXPECT_EQ(d["buffered_mode"], 1);
    EXPECT_EQ(d["medium_type"], 0x24);
    // The limits are null because this copy did not ask for them: READ BLOCK LIMITS, operation
    // code 05, is not in the sequence above.
    EXPECT_TRUE(d["block_limits"].is_null());
}

TEST(drive_description, list_shows_the_mode_and_the_limits) {
    temp_dir dir;
    make_tape(dir / "src.tap", "3x512 eom");
    // Both drives hold the same tape file. The first is fixed-only with no block-length line,
    // which gives 512 bytes; the second leaves MODE SENSE unanswered, and its limits must be
    // listed all the same.
    write_file(dir / "bus", "tape 0 src.tap\n  density 0x05\n  fixed-only\n  block-limits 512 512\ntape 1 src.tap\n"
                            "  mode-sense none\n");
    const outcome r = run(scsi2tap({"--list"}, "sim:" + (dir / "bus"), dir.path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("SIM00T00  SIM00T00\n     density 0x05 (QIC-24), fixed-block mode, 512 bytes a block, not "
                         "write-protected, buffered mode 0, medium type 0x00; block limits 512 to 512 bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("SIM00T01  SIM00T01\n     mode unknown (no MODE SENSE answer); block limits 1 to 16777215 "
                         "bytes\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
