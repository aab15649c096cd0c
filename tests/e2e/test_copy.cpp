// SPDX-License-Identifier: MIT
// Whole copies on the emulated bus: console, log, image and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "console.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using e2e::banner;
using namespace support;

namespace {

// The newline at both ends matters. The log's comment block sits between two of these, and a
// comment that does not end its last line is ended by the closing one's leading newline.
// two_drives also searches for this text to cut the comment out.
const char kDashes[] = "\n---------------------------------------------\n";
const char kList[] =
    "\nThe following SCSI tape devices were found:\n\n"
    "No.  Adapt.     ID     Vendor        Product            S/N\n"
    "---  ------     --     ------        -------            ---\n";
const char kRow1[] = " 1      0       0     SCSI2TAP     SIM TAPE DRIVE     SIM00T00\n";
const char kRow2[] = " 2      0       1     SCSI2TAP     SIM TAPE DRIVE     SIM00T01\n";
// No newline ends the prompt, and what arrives on standard input is not echoed into the captured
// output. A question asked twice therefore shows as two copies of this text back to back.
const char kPrompt[] = "\nPlease enter the number of the source drive, or 0 to quit -";
// Compared byte for byte with the console, so a change of wording in the program has to be made
// here too.
const char kCommentPrompt[] = "\nEnter comment for this tape; enter last tine as a single \".\"\n";

// What the console shows from the banner to "Reading..." with one drive.
std::string console_head(bool rewind) {
    // The two dashes lines stand directly behind each other because the comment typed between them
    // comes from standard input and is not echoed. In the log, log_head puts the comment's text
    // there.
    return banner("SCSI2TAP") + "\nScanning for tape drives...\n" + kList + kRow1 + "\n1 tape drives were found.\n" +
           kCommentPrompt + kDashes + kDashes + (rewind ? "\nRewinding tape.\n" : "") + "\nReading...\n\n";
}

// The log's head for the options given.
std::string log_head(const std::string& image, const std::string& options, const std::string& comment, bool rewind) {
    // Compared with text that went through readable_log, hence "\n" line ends and <TIME> for the
    // date. Unlike the console, the log has no banner, drive list or prompt, but from the rewind
    // line on the two agree.
    return "\n" + image + " created by SCSI2TAP 0.02 on <TIME>\n\nOptions are as follows:\n" + options + kDashes +
           comment + kDashes + (rewind ? "\nRewinding tape.\n" : "") + "\nReading...\n\n";
}

const char kDefaultOptions[] = "  Rewind at beginning and end.\n  Copy all blocks.\n  Copy until EOD.\n";
// The count 5 is fixed in this text, so a tape_copies case that uses -n has to ask for 5 blocks.
const char kCountOptions[] = "  Rewind at beginning and end.\n  Copy 5 blocks.\n  Copy until EOD.\n";
const char kTapemarkOptions[] = "  Rewind at beginning and end.\n  Copy all blocks.\n  Copy until double tapemark.\n";

// A tape whose 1-byte blocks decide where -t stops.
const char kOneByteBlocks[] = "1 2 1 1 2 3 4 tm 5 1 tm tm 7 eom";

// The items of the image mktap makes from `tape`.
std::string listing(const std::string& tape) { return item_list(tape_image(tape)); }

// One tape copied with one set of options. Events are given once because the console and the log
// must show the same lines for them.
struct copy_case {
    const char* name;
    const char* tape;                  // mktap description
    // Each option and each value is its own element: the test looks for exactly "-t" and "-n" here
    // to decide which option lines the log should have.
    std::vector<std::string> options;  // before the file argument
    std::string events;                // console and log from the first copy line to the stop lines
    std::string image;                 // item_list of the result
    // Cases are initialised by position, so one that gives err has to write this out as well,
    // although true is the default.
    bool rewind_at_end = true;
    std::string err = "";              // standard error: the end line of a copy that lost something
};

// The line on standard error for a copy that lost something but still ends with status 0. In the
// counts passed in, an error record is a block: 3x1024 bad:1024 2x1024 tm gives 6 blocks, 1
// tapemark, 7 items and 6 x 1024 = 6144 bytes.
std::string incomplete(const std::string& why_and_kept) {
    return "\nIncomplete copy: " + why_and_kept + ". Exit status 0; --strict makes it 5.\n";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

class tape_copies : public ::testing::TestWithParam<copy_case> {};

// Runs one copy and compares the whole of standard error, the console and the log, then the
// image's structure. The comparisons are for equality, so an extra or missing line anywhere fails
// the case.
TEST_P(tape_copies, console_log_and_image) {
    const copy_case& c = GetParam();
    temp_dir dir;
    make_tape(dir / "src.tap", c.tape);
    std::vector<std::string> args = c.options;
    // The file argument comes last, behind the options, and gives the names T.TAP and T.LOG.
    args.push_back("T");
    const outcome r = run(scsi2tap(args, "sim:" + (dir / "src.tap"), dir.path), "A comment.\n.\n");
    // Stops here on a failure, since the comparisons below would only add noise about files that
    // may not have been written.
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    // Cases without a loss leave err empty, so this also checks that a full copy says nothing on
    // standard error.
    EXPECT_EQ(r.err, c.err);
    // The log's expected option lines follow from the arguments. Only one of the three texts is
    // picked, with -t first, so a case with both -t and -n would need a text of its own;
    // option_lines_in_fixed_order_whatever_the_command_line covers that mix.
    const bool t = std::find(c.options.begin(), c.options.end(), "-t") != c.options.end();
    const bool n = std::find(c.options.begin(), c.options.end(), "-n") != c.options.end();
    const std::string finish = "\nFinished reading at <TIME>\n\n";
    // The closing rewind and the "All Done" line go to the console alone; the log ends with the
    // finish line.
    EXPECT_EQ(mask_times(r.out), console_head(true) + c.events + finish +
                                     (c.rewind_at_end ? "\nRewinding...\n" : "") +
                                     "\nAll Done - T.TAP and T.LOG written!\n");
    EXPECT_EQ(readable_log(read_file(dir / "T.LOG")),
              log_head("T.TAP", t ? kTapemarkOptions : n ? kCountOptions : kDefaultOptions, "A comment.\n", true) + c.events + finish);
    const std::string image = read_file(dir / "T.TAP");
    // item_list shows kinds and lengths, not contents. The random round trip below compares the
    // data bytes.
    EXPECT_EQ(item_list(image), c.image);
}

// Block numbers count every read, tapemarks and errors included. In "3x10240 tm 2x512 2xtm" the
// data is blocks 1 to 3, the tapemark 4, the next data 5 and 6, and the last tapemarks 7 and 8, so
// end of data is hit at 8. The count of -n works alike: 2 blocks, 1 tapemark and 2 blocks make 5
// reads, and the third 512-byte block stays uncopied. A run's line is written when something ends
// the run, so an error in the middle splits it in two.
INSTANTIATE_TEST_SUITE_P(
    cases, tape_copies,
    ::testing::Values(
        copy_case{"double_tapemark_stops_with_t",
                  "3x10240 tm 2x512 2xtm eom",
                  {"-t"},
                  "3 x 10240 bytes\nTapemark hit at block 4\n2 x 512 bytes\nTapemark hit at block 7\n"
                  "Tapemark hit at block 8\n\nDouble tapemark -- stopping.\n",
                  listing("3x10240 tm 2x512 2xtm eom")},
        copy_case{"without_t_tapemarks_never_stop",
                  "3x10240 tm 2x512 2xtm eom",
                  {},
                  "3 x 10240 bytes\nTapemark hit at block 4\n2 x 512 bytes\nTapemark hit at block 7\n"
                  "Tapemark hit at block 8\n\nEnd of data hit at 8\n",
                  listing("3x10240 tm 2x512 2xtm eom")},
        copy_case{"medium_error_does_not_reset_the_tapemark_count",
                  "tm bad:512 tm tm eom",
                  {"-t"},
                  "Tapemark hit at block 1\n\nMedium error hit at block 2\nTapemark hit at block 3\n"
                  "\nDouble tapemark -- stopping.\n",
                  // No run was open: the error record has 4 bytes.
                  "tapemark\nbad 4\ntapemark\nend of medium\n", true,
                  incomplete("read to the double tapemark with 1 error record; T.TAP keeps 3 items (1 block, "
                             "2 tapemarks, 4 bytes)")},
        copy_case{"a_data_block_resets_the_tapemark_count",
                  "tm 80 tm eom",
                  {"-t"},
                  "Tapemark hit at block 1\n1 x 80 bytes\nTapemark hit at block 3\n\nEnd of data hit at 3\n",
                  listing("tm 80 tm eom")},
        copy_case{"two_leading_tapemarks",
                  "tm tm 80 eom",
                  {"-t"},
                  "Tapemark hit at block 1\nTapemark hit at block 2\n\nDouble tapemark -- stopping.\n",
                  "tapemark\ntapemark\nend of medium\n"},
        copy_case{"copy_count_counts_reads",
                  "2x512 tm 3x512 eom",
                  {"-n", "5"},
                  "2 x 512 bytes\nTapemark hit at block 3\n2 x 512 bytes\n\nSpecified copy count met -- stopping.\n",
                  listing("2x512 tm 2x512 eom")},
        copy_case{"medium_error_inside_a_run_keeps_the_run_size",
                  "3x1024 bad:1024 2x1024 tm eom",
                  {},
                  "3 x 1024 bytes\n\nMedium error hit at block 4\n2 x 1024 bytes\nTapemark hit at block 7\n"
                  "\nEnd of data hit at 7\n",
                  listing("3x1024 bad:1024 2x1024 tm eom"), true,
                  incomplete("read to the end of data with 1 error record; T.TAP keeps 7 items (6 blocks, "
                             "1 tapemark, 6144 bytes)")},
        // 1-byte blocks read as tapemarks: two in a row are a double
        // tapemark for -t, and the end line names them and the option.
        copy_case{"one_byte_blocks_are_tapemarks_by_default",
                  kOneByteBlocks,
                  {"-t"},
                  "Tapemark hit at block 1\n1 x 2 bytes\nTapemark hit at block 3\nTapemark hit at block 4\n"
                  "\nDouble tapemark -- stopping.\n",
                  listing("tm 2 tm tm eom"), true,
                  incomplete("read to the double tapemark with 3 blocks of 1 byte read as tapemarks at blocks 1, 3, "
                             "4 (--keep-1-byte-blocks records such blocks as data); T.TAP keeps 4 items (1 block, "
                             "3 tapemarks, 2 bytes)")},
        // Kept, they are data as any other block: in runs, and resetting
        // -t's count of tapemarks in a row.
        copy_case{"one_byte_blocks_kept_as_data",
                  kOneByteBlocks,
                  {"--keep-1-byte-blocks", "-t"},
                  "1 x 1 bytes\n1 x 2 bytes\n2 x 1 bytes\n1 x 2 bytes\n1 x 3 bytes\n1 x 4 bytes\n"
                  "Tapemark hit at block 8\n1 x 5 bytes\n1 x 1 bytes\nTapemark hit at block 11\n"
                  "Tapemark hit at block 12\n\nDouble tapemark -- stopping.\n",
                  listing("1 2 1 1 2 3 4 tm 5 1 tm tm eom")},
        copy_case{"odd_and_extreme_lengths",
                  "1 2 3 65000 eom",
                  {},
                  // A 1-byte block reads as a tapemark; a block that fills
                  // the request exactly is data.
                  "Tapemark hit at block 1\n1 x 2 bytes\n1 x 3 bytes\n1 x 65000 bytes\n\nEnd of data hit at 4\n",
                  "tapemark\ndata 2\ndata 3\ndata 65000\nend of medium\n", true,
                  incomplete("read to the end of data with 1 block of 1 byte read as a tapemark at block 1 "
                             "(--keep-1-byte-blocks records such blocks as data); T.TAP keeps 4 items (3 blocks, "
                             "1 tapemark, 65005 bytes)")},
        // Read again whole after backing up one block; the request stays
        // that long, so the shorter 65,536-byte block after it reads plainly.
        copy_case{"longer_than_the_request_is_read_again_whole_and_said",
                  "512 70000 65536 512 eom",
                  {},
                  "1 x 512 bytes\n\nBlock of 70000 bytes at block 2 read whole; blocks up to that length are read "
                  "from here\n1 x 70000 bytes\n1 x 65536 bytes\n1 x 512 bytes\n\nEnd of data hit at 4\n",
                  "data 512\ndata 70000\ndata 65536\ndata 512\nend of medium\n"}),
    support::case_name());

TEST(copy, round_trip_of_random_blocks_is_byte_identical) {
    // A fixed seed and the engine's raw output, without a standard distribution, give the same
    // tape on every platform, so a failure can be repeated.
    std::mt19937 rng(20261222);
    std::string tape;
    for (int i = 0; i < 300; ++i) {
        // One item in twenty is a tapemark and one the 65000-byte block that just fills the
        // request. The others are 2 + (0 to 64998), so 2 to 65000 bytes. Length 1 has to stay out:
        // such a block is read as a tapemark by default and the copy would differ from its source.
        const unsigned pick = rng() % 20;
        if (pick == 0) tape += " tm";
        else if (pick == 1) tape += " 65000";
        else tape += " " + std::to_string(2 + rng() % 64999);
    }
    // Never two tapemarks in a row at the very start of a case that tests sizes.
    temp_dir dir;
    // The source needs its eom because the copy is closed with an end-of-medium word; without it
    // the two files could not be equal.
    const std::string source = read_file(make_tape(dir / "src.tap", tape + " eom"));
    // The lone "." is an empty comment. The program asks for one before it reads, so runs that get
    // as far as copying need this input.
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(read_file(dir / "T.TAP"), source);
}

// Kept as data, 1-byte blocks are what the record, --verify and the image
// agree on: no loss, no difference, the option recorded.
TEST(copy, one_byte_blocks_kept_are_verified_and_recorded) {
    // The default would read the tape's four 1-byte blocks as tapemarks and report the copy as
    // incomplete; with the option nothing counts as lost.
    temp_dir dir;
    make_tape(dir / "src.tap", kOneByteBlocks);
    const outcome r =
        run(scsi2tap({"--keep-1-byte-blocks", "--verify", "T"}, "sim:" + (dir / "src.tap"), dir.path), "c\n.\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Without -t the double tapemark does not stop the copy, so the 7-byte block behind it is
    // expected too and the whole source image can be compared.
    EXPECT_TRUE(same_bytes(read_file(dir / "T.TAP"), tape_image(kOneByteBlocks)));
    const nlohmann::json record = nlohmann::json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(record["options"]["keep_1_byte_blocks"], true);
    EXPECT_EQ(record["complete"], true);
    EXPECT_EQ(record["events"].size(), 0u) << record["events"].dump();
    EXPECT_EQ(record["verify"]["differences"], 0);
    // The three real tapemarks. With the four 1-byte blocks counted among them it would be 7.
    EXPECT_EQ(record["totals"]["tapemarks"], 3);
}

TEST(copy, padded_source_gives_an_unpadded_copy_with_the_same_data) {
    // Only the odd records, 81 and 3, are padded in the source; the 100-byte one has no need of
    // it. The copy must drop those pad bytes and keep the data.
    const char tape[] = "81 3 tm 100 eom";
    temp_dir dir;
    make_tape(dir / "src.tap", tape, true);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(read_file(dir / "T.TAP"), tape_image(tape, false));
}

TEST(copy, a_run_longer_than_65535_blocks_is_counted_truthfully) {
    temp_dir dir;
    // 70000 does not fit in 16 bits: a counter of that size would wrap to 70000 - 65536 = 4464.
    // Two bytes is the shortest block that is data by default, which keeps the image small.
    make_tape(dir / "src.tap", "70000x2 eom");
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    // Matched from "Reading..." to the end-of-data line, so a run reported in several pieces fails
    // as well as a wrong number.
    EXPECT_NE(r.out.find("\nReading...\n\n70000 x 2 bytes\n\nEnd of data hit at 70000\n"), std::string::npos) << r.out;
}

TEST(copy, log_record_holds_the_log_as_stored) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x512 tm eom");
    // One line ends in CR LF and the other in LF. Both must come out alike in the log, which the
    // last check of this test reads.
    const outcome r = run(scsi2tap({"-c", "T"}, "sim:" + (dir / "src.tap"), dir.path), "line one\r\nline two\n.\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string log = read_file(dir / "T.LOG");
    const std::string image = read_file(dir / "T.TAP");
    // With -c the log record comes behind the end-of-medium word, and its length is that of the
    // finished log file, so nothing may be added to the log after it is copied into the image.
    EXPECT_EQ(item_list(image), "data 512\ndata 512\ntapemark\nend of medium\nlog record " +
                                    std::to_string(log.size()) + "\n");
    EXPECT_EQ(log_record(image), log);
    EXPECT_NE(readable_log(log).find("  Copy until EOD.\n  Appending log  after EOT.\n"), std::string::npos);
    EXPECT_NE(readable_log(log).find("line one\nline two\n"), std::string::npos);
}

TEST(copy, option_lines_in_fixed_order_whatever_the_command_line) {
    // The same three options in three orders; the log has to list rewind, count and stop condition
    // in that order each time.
    for (auto args : {std::vector<std::string>{"-r", "-n", "5", "-t", "T"},
                      std::vector<std::string>{"-t", "-r", "-n", "5", "T"},
                      std::vector<std::string>{"-n", "5", "-t", "-r", "T"}}) {
        // A new directory each round, so that no log from the round before can be read by mistake.
        temp_dir dir;
        make_tape(dir / "src.tap", "2x80 eom");
        const outcome r = run(scsi2tap(args, "sim:" + (dir / "src.tap"), dir.path), ".\n");
        ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
        // The log goes on behind its head, so both sides are cut at 200 characters. The option
        // lines end near character 150 and are compared in full.
        EXPECT_EQ(readable_log(read_file(dir / "T.LOG")).substr(0, 200),
                  log_head("T.TAP", "  No rewind at beginning and end.\n  Copy 5 blocks.\n  Copy until double tapemark.\n",
                           "", false).substr(0, 200));
    }
}

// The bus file gives the drive its faults and a trace of what reached it.
std::string bus(const temp_dir& dir, const std::string& lines) {
    // The trace line comes first and the caller's lines follow. The commands that reached the
    // drive can then be read from trace.txt in the same directory, which is also the program's
    // working directory.
    write_file(dir / "bus.txt", "trace trace.txt\n" + lines);
    return "sim:" + (dir / "bus.txt");
}

TEST(copy, not_ready_at_the_first_read) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x80 eom");
    const outcome r = run(scsi2tap({"-c", "T"}, bus(dir, "tape 0 src.tap\nsense at 0 2 4 1\n"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    // The "Rewinding..." line is missing although rewinding is on by default, and the run still
    // ends with "All Done" and status kDone.
    EXPECT_EQ(mask_times(r.out), console_head(true) +
                                     "Drive went not-ready.  Exiting.\nFinished reading at <TIME>\n\n"
                                     "\nAll Done - T.TAP and T.LOG written!\n");
    const std::string log = read_file(dir / "T.LOG");
    // No block was read, yet the image is closed with its end-of-medium word and, because of -c,
    // the log record behind it.
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "end of medium\nlog record " + std::to_string(log.size()) + "\n");
    // No rewind after a drive went not ready: the last command is the READ.
    const std::string trace = read_file(dir / "trace.txt");
    // 01 is the SCSI opcode of REWIND and 08 that of READ(6). Equal first and last positions mean
    // no second rewind, but would also hold with none at all, as both are then npos. The next
    // check rules that out, since no position is greater than npos.
    EXPECT_EQ(trace.rfind("cdb=01."), trace.find("cdb=01."));  // the first rewind only
    EXPECT_GT(trace.rfind("cdb=08."), trace.rfind("cdb=01."));
}

TEST(copy, no_rewind_option_sends_no_rewind) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x80 eom");
    const outcome r = run(scsi2tap({"-r", "T"}, bus(dir, "tape 0 src.tap\n"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(mask_times(r.out), console_head(false) + "2 x 80 bytes\n\nEnd of data hit at 2\n" +
                                     "\nFinished reading at <TIME>\n\n\nAll Done - T.TAP and T.LOG written!\n");
    // The console could stay silent about a rewind that was sent all the same, so the trace is
    // checked as well.
    EXPECT_EQ(read_file(dir / "trace.txt").find("cdb=01."), std::string::npos);
}

TEST(copy, a_drive_that_is_not_ready_is_waited_for) {
    temp_dir dir;
    make_tape(dir / "src.tap", "80 eom");
    // The scan's test fails, then two in the ready wait.
    const outcome r = run(scsi2tap({"-r", "T"}, bus(dir, "tape 0 src.tap\nnot-ready first 3\n"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    // Three failures give two waiting lines, as the first is used up by the scan. The comment
    // prompt is part of the match, so a third waiting line would fail it.
    EXPECT_NE(r.out.find("\n1 tape drives were found.\nWaiting for source tape ready...\n"
                         "Waiting for source tape ready...\n" + std::string(kCommentPrompt)),
              std::string::npos)
        << r.out;
}

// ---------------------------------------------------------------- the dialogue

struct dialogue_case {
    const char* name;
    // All of standard input: the answer to the drive prompt, the comment lines and the "." that
    // ends them.
    std::string input;
    int status;                       // an exit_status value
    std::string console_after_count;  // from the count line's end up to the comment prompt, or to the end
    std::string comment;              // the log's comment block; "-" when no files may exist
};

void PrintTo(const dialogue_case& c, std::ostream* os) { *os << c.name; }

class two_drives : public ::testing::TestWithParam<dialogue_case> {};

// Feeds one dialogue to a bus with two drives, where the program has to ask which to read. It
// checks how often it asks, then what reaches the log as the comment.
TEST_P(two_drives, prompt_and_comment) {
    const dialogue_case& c = GetParam();
    temp_dir dir;
    make_tape(dir / "a.tap", "100 eom");
    make_tape(dir / "b.tap", "200 eom");
    // The comma puts two tape images on one bus, as targets 0 and 1; these are rows 1 and 2 of the
    // list.
    const outcome r = run(scsi2tap({"-r", "T"}, "sim:" + (dir / "a.tap") + "," + (dir / "b.tap"), dir.path), c.input);
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.err;
    const std::string head = banner("SCSI2TAP") + "\nScanning for tape drives...\n" + kList + kRow1 + kRow2 +
                             "\n2 tape drives were found.\n";
    // Has to be an ASSERT: with shorter output the substr below would throw instead of showing the
    // difference.
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::string rest = r.out.substr(head.size());
    // No drive was chosen, so the output ends with the prompt and neither file may have been
    // created. Files are made only once there is a drive to read.
    if (c.comment == "-") {
        EXPECT_EQ(rest, c.console_after_count);
        EXPECT_FALSE(exists(dir / "T.TAP"));
        EXPECT_FALSE(exists(dir / "T.LOG"));
        return;
    }
    EXPECT_EQ(rest.substr(0, c.console_after_count.size() + std::strlen(kCommentPrompt)),
              c.console_after_count + kCommentPrompt);
    const std::string log = readable_log(read_file(dir / "T.LOG"));
    // If the first search finds nothing, open + 1 wraps to 0 and the second finds nothing either,
    // so the check on close covers both.
    const std::size_t open = log.find(kDashes), close = log.find(kDashes, open + 1);
    ASSERT_NE(close, std::string::npos) << log;
    // What lies between the end of the first dashes line and the start of the second, whose
    // leading newline is not part of the result.
    EXPECT_EQ(log.substr(open + std::strlen(kDashes), close - open - std::strlen(kDashes)), c.comment);
}

// A std::string, so that P + P compiles; two character arrays cannot be added.
const std::string P = kPrompt;

// The number is taken from the start of its line and the rest of that line becomes the first
// comment line. So "2\nfirst\n.\n" gives "\nfirst\n", and "1 on the shelf" leaves " on the shelf".
// In "3\n2\n" the 3 is out of range and the prompt comes again. In "two\n\n  2\n" the word is
// dropped with one more prompt, while the blank line and the leading spaces are passed over
// without another. Only a piece that is exactly "." ends the comment.
INSTANTIATE_TEST_SUITE_P(
    cases, two_drives,
    ::testing::Values(
        dialogue_case{"out_of_range_then_second", "3\n2\nfirst\n.\n", exit_status::kDone, P + P, "\nfirst\n"},
        dialogue_case{"quit", "0\n", exit_status::kQuit, P, "-"},
        dialogue_case{"end_of_input_chooses_no_drive", "", exit_status::kNoDriveChosen, P, "-"},
        dialogue_case{"text_behind_the_number_is_the_first_comment_line", "1 on the shelf\nsecond\n.\n",
                      exit_status::kDone, P, " on the shelf\nsecond\n"},
        dialogue_case{"not_a_number_is_discarded", "two\n\n  2\n.\n", exit_status::kDone, P + P, "\n"},
        dialogue_case{"dot_variants_do_not_end_it", "2\n .\n. \n..\n.\n", exit_status::kDone, P, "\n .\n. \n..\n"},
        dialogue_case{"cr_lf_line_ends", "2\r\nfirst\r\n.\r\n", exit_status::kDone, P, "\nfirst\n"},
        dialogue_case{"long_line_in_pieces", "2\n" + std::string(100, 'x') + "\n.\n", exit_status::kDone, P,
                      "\n" + std::string(100, 'x') + "\n"},
        // 79 characters fill a piece; the "." that follows is a piece of its
        // own and ends the dialogue; the closing dashes line ends the line.
        dialogue_case{"79_characters_then_a_dot", "2\n" + std::string(79, 'y') + ".\n", exit_status::kDone, P,
                      "\n" + std::string(79, 'y')},
        dialogue_case{"end_of_input_ends_the_comment", "2\nno dot line", exit_status::kDone, P, "\nno dot line"}),
    support::case_name());

// ---------------------------------------------------------------- files

TEST(files, log_that_cannot_be_created_leaves_the_empty_image) {
    temp_dir dir;
    make_tape(dir / "src.tap", "100 eom");
    // A directory under the log's name makes creating it fail even for root, whom file permissions
    // would not stop.
    ASSERT_EQ(::mkdir((dir / "T.LOG").c_str(), 0755), 0);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kLogCreate));
    EXPECT_EQ(r.err, "Could not create log file.\nT.LOG: Is a directory\n");
    // The image is created before the log, so it is already there when the log fails, but with
    // nothing in it, not even an end-of-medium word.
    EXPECT_TRUE(exists(dir / "T.TAP"));
    EXPECT_EQ(read_file(dir / "T.TAP"), "");
}

TEST(files, image_that_cannot_be_created) {
    temp_dir dir;
    make_tape(dir / "src.tap", "100 eom");
    // The suffix .x is replaced by .TAP while the directory part stays as given, which the message
    // below shows.
    const outcome r = run(scsi2tap({"no/such/dir/T.x"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kImageCreate));
    EXPECT_EQ(r.err, "\nError - could not create no/such/dir/T.TAP.\n\nno/such/dir/T.TAP: No such file or directory\n");
}

TEST(files, names_keep_the_directory_and_cut_only_the_last_component) {
    temp_dir dir;
    make_tape(dir / "src.tap", "100 eom");
    // The dot in the directory's name is the point: cutting "../tapes.d/t1" at its last dot would
    // give "../tapes.TAP".
    ASSERT_EQ(::mkdir((dir / "tapes.d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
    const outcome r = run(scsi2tap({"../tapes.d/t1"}, "sim:" + (dir / "src.tap"), dir / "work"), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_TRUE(exists(dir / "tapes.d/t1.TAP"));
    EXPECT_TRUE(exists(dir / "tapes.d/t1.LOG"));
    EXPECT_NE(r.out.find("All Done - ../tapes.d/t1.TAP and ../tapes.d/t1.LOG written!"), std::string::npos);
}

TEST(files, a_failed_image_write_is_never_reported_as_done) {
    temp_dir dir;
    make_tape(dir / "src.tap", "3x10240 tm eom");
    // Room for two records and part of the third.
    command copy = scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path);
    // A 10240-byte record takes 10248 bytes with its two 4-byte length words. Two end at 20496,
    // and a third would end at 30744, beyond the limit. Going back to 20496 leaves room for the
    // end-of-medium word.
    copy.file_size_limit = 25000;
    const outcome r = run(copy, ".\n");
    // Passing the limit can also raise SIGXFSZ, which kills a process by default. This status
    // shows that the run ended with its own error instead.
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kWriteFailed));
    EXPECT_EQ(r.out.find("All Done"), std::string::npos);
    EXPECT_NE(r.err.find("could not write T.TAP: File too large"), std::string::npos) << r.err;
    // Cut back to the whole records, and ended behind them.
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 10240\ndata 10240\nend of medium\n");
}

}  // namespace
