// SPDX-License-Identifier: MIT
// What --resume reads of the interrupted copy's options: the log's head
// lines, and how they and the image's odd records are held against the
// command line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/resume/resume_match.h"
#include "output/log.h"
#include "tests/support/files.h"
#include "tests/support/names.h"

namespace {

// Holds the options an interrupted copy left behind against those of the command line that resumes
// it. Head texts go to read_head_options, which fills a log_options or refuses; pairs of
// log_options go to option_differences, and the image's odd-record form with the --pad flag goes
// to pad_difference, whose messages are compared word for word. One test writes real logs and
// reads them back, which ties the reader to log_head. The tables spell the head's lines out by
// hand, so a new wording in log_head has to be made here too. kAll is the count the head writes as
// "Copy all blocks."
constexpr std::int32_t kAll = 0x7FFFFFFF;

// The log's CR LF line ends from a text written with LF.
std::string crlf(const std::string& text) {
    // Takes text with bare LF only: a line that already ended in CR LF would come out with two CRs
    // before its LF.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The options as one text, compared and shown whole.
std::string text(const log_options& o) {
    // The count is always shown, the flags only when set: {true, false, true, -5} gives "-r -t -n
    // -5". The tables fill log_options by position, in the order no_rewind, append_log,
    // double_tapemark, copy_count, which is not the order of the head's lines. The first operand
    // is made a std::string because two plain literals cannot be joined with +.
    return std::string(o.no_rewind ? "-r " : "") + (o.append_log ? "-c " : "") + (o.double_tapemark ? "-t " : "") +
           "-n " + std::to_string(o.copy_count);
}

// Ends right behind the "Options are as follows:" line, so that each row goes on with the option
// lines themselves. It is a char array: rows that add a literal must wrap it in std::string first,
// while kFront + kPlain works because kPlain is a std::string.
const char kFront[] = "\nT.TAP created by SCSI2TAP 0.02 on Wed Dec 02 14:05:09 2026\n\nOptions are as follows:\n";
// What follows the options in a log with a comment: a blank line, the rule and the comment. The
// reader has to take it as the end of the options, not as a damaged head.
const char kBack[] = "\n---------------------------------------------\nA comment\n";

// `options` counts only when `read` is true; the refused rows leave it empty. `raw` stands last
// with a default, so only the row about missing carriage returns has to name it.
struct head_case {
    const char* name;
    std::string log;  // LF line ends; made CR LF unless `raw`
    bool read;
    log_options options;
    bool raw = false;
};

class head_options : public ::testing::TestWithParam<head_case> {};

TEST_P(head_options, are_read_as_log_head_writes_them) {
    const head_case& c = GetParam();
    // Starts with values the plain head contradicts in every field, so a field the reader forgets
    // to set shows up: "no_options" must turn three flags off and 12345 into kAll.
    log_options got{true, true, true, 12345};
    // An ASSERT, so that options are not compared after a wrong answer. After a rightful refusal
    // the content of `got` is not looked at.
    ASSERT_EQ(read_head_options(c.raw ? c.log : crlf(c.log), got), c.read);
    if (c.read) {
        EXPECT_EQ(text(got), text(c.options));
    }
}

// The head of a copy without options: three lines, each present whichever way its option is set.
// There is no fourth line, since the append line is written only with -c, and its absence is what
// reads as append_log false.
const std::string kPlain =
    "  Rewind at beginning and end.\n  Copy all blocks.\n  Copy until EOD.\n";

// The reader wants the rewind, count and end lines whole and in this order, with the append line
// optional behind them. Counts span the signed 32-bit range: -2147483648 is read, 2147483648 is
// refused rather than wrapped or cut to kAll. "5x" and an empty count are refused too, so digits
// must fill the whole place. The append line has two blanks before "after"; the row with a single
// blank must read as no -c. A log may end directly after the third line, but not in the middle of
// one.
INSTANTIATE_TEST_SUITE_P(
    unit, head_options,
    ::testing::Values(
        head_case{"no_options", kFront + kPlain + kBack, true, {false, false, false, kAll}},
        head_case{"every_option",
                  std::string(kFront) +
                      "  No rewind at beginning and end.\n  Copy 50 blocks.\n  Copy until double tapemark.\n"
                      "  Appending log  after EOT.\n" + kBack,
                  true, {true, true, true, 50}},
        head_case{"negative_count", std::string(kFront) + "  Rewind at beginning and end.\n  Copy -5 blocks.\n"
                                                          "  Copy until EOD.\n" + kBack,
                  true, {false, false, false, -5}},
        head_case{"lowest_count", std::string(kFront) + "  Rewind at beginning and end.\n  Copy -2147483648 blocks.\n"
                                                        "  Copy until EOD.\n",
                  true, {false, false, false, INT32_MIN}},
        // The comment may hold a head of its own: the first one counts.
        head_case{"head_inside_the_comment",
                  kFront + kPlain + kBack + "Options are as follows:\n  No rewind at beginning and end.\n"
                                            "  Copy 3 blocks.\n  Copy until double tapemark.\n"
                                            "  Appending log  after EOT.\n",
                  true, {false, false, false, kAll}},
        // A comment line behind the head that resembles the -c line is no -c.
        head_case{"only_the_exact_append_line_is_minus_c",
                  kFront + kPlain + "  Appending log after EOT.\n", true, {false, false, false, kAll}},
        head_case{"head_ends_the_log", kFront + kPlain, true, {false, false, false, kAll}},
        head_case{"no_head", "\nReading...\n\n3 x 512 bytes\n", false, {}},
        head_case{"empty_log", "", false, {}},
        head_case{"head_cut_off", kFront + std::string("  Rewind at beginning and end.\n  Copy all bl"), false, {}},
        head_case{"lines_without_carriage_returns", kFront + kPlain + kBack, false, {}, true},
        head_case{"unknown_rewind_line", std::string(kFront) + "  Rewind at times.\n  Copy all blocks.\n"
                                                                "  Copy until EOD.\n",
                  false, {}},
        head_case{"count_beyond_32_bits", std::string(kFront) + "  Rewind at beginning and end.\n"
                                                                  "  Copy 2147483648 blocks.\n  Copy until EOD.\n",
                  false, {}},
        head_case{"count_not_a_number", std::string(kFront) + "  Rewind at beginning and end.\n  Copy 5x blocks.\n"
                                                                "  Copy until EOD.\n",
                  false, {}},
        head_case{"count_missing", std::string(kFront) + "  Rewind at beginning and end.\n  Copy  blocks.\n"
                                                           "  Copy until EOD.\n",
                  false, {}},
        head_case{"unknown_end_line", std::string(kFront) + "  Rewind at beginning and end.\n  Copy all blocks.\n"
                                                              "  Copy until the end.\n",
                  false, {}},
        head_case{"lines_out_of_order", std::string(kFront) + "  Copy all blocks.\n  Rewind at beginning and end.\n"
                                                                "  Copy until EOD.\n",
                  false, {}}),
    support::case_name());

// Whatever log_head writes reads back as the options it was given.
TEST(log_head, reads_back_as_the_options_it_wrote) {
    // Each flag occurs both on and off, and the counts include the edges of the range. kAll - 1
    // must come back as 2147483646: it lies next to the "all" value but has to be written as a
    // number.
    const log_options all[] = {{false, false, false, kAll}, {true, true, true, 1},        {false, true, false, 50},
                               {true, false, true, -5},     {false, false, true, INT32_MIN}, {true, false, false, kAll - 1}};
    for (const log_options& o : all) {
        // A directory for each row, so that no row reads the log of the row before.
        support::temp_dir dir;
        const std::string path = dir / "T.LOG";
        ASSERT_TRUE(log_create(path.c_str()));
        // The log calls take no handle: log_create opens the one current log, and log_head,
        // log_printf and log_close work on it. A row therefore has to close its log before the
        // next row creates another.
        log_head("T.TAP", "SCSI2TAP", o, 1796220309);
        log_printf("\n---------------------------------------------\n");
        // Must come before read_file, since text still held in a buffer would be missing from the
        // file. The result is checked so that a failed close is not mistaken for a fault in the
        // reader.
        ASSERT_TRUE(log_close());
        log_options got{};
        ASSERT_TRUE(read_head_options(support::read_file(path), got)) << text(o);
        EXPECT_EQ(text(got), text(o));
    }
}

// `then` is what the log says, `now` what the command line says. `lines` holds one message for
// each option that differs and is empty when the copy may go on.
struct difference_case {
    const char* name;
    log_options then, now;
    std::vector<std::string> lines;
};

class option_difference : public ::testing::TestWithParam<difference_case> {};

TEST_P(option_difference, names_the_option_and_both_sides) {
    const difference_case& c = GetParam();
    // Compares whole vectors, so an extra message, a missing one or another order fails as well as
    // another wording.
    EXPECT_EQ(option_differences(c.then, c.now, "T.LOG"), c.lines);
}

// Messages come in the order of the head's lines, -r, -n, -t, -c, although append_log is the
// second field of log_options. The first three quote the line of both sides without its two
// leading blanks. -c differs: without it the head has no line to quote, so the message says "has
// no" or "has" instead.
INSTANTIATE_TEST_SUITE_P(
    unit, option_difference,
    ::testing::Values(
        difference_case{"same", {true, true, true, 7}, {true, true, true, 7}, {}},
        difference_case{"no_rewind_then",
                        {true, false, false, kAll},
                        {false, false, false, kAll},
                        {"-r: T.LOG says \"No rewind at beginning and end.\", the command line "
                         "\"Rewind at beginning and end.\""}},
        difference_case{"count_then",
                        {false, false, false, 50},
                        {false, false, false, kAll},
                        {"-n: T.LOG says \"Copy 50 blocks.\", the command line \"Copy all blocks.\""}},
        difference_case{"other_count",
                        {false, false, false, 50},
                        {false, false, false, -3},
                        {"-n: T.LOG says \"Copy 50 blocks.\", the command line \"Copy -3 blocks.\""}},
        difference_case{"double_tapemark_now",
                        {false, false, false, kAll},
                        {false, false, true, kAll},
                        {"-t: T.LOG says \"Copy until EOD.\", the command line \"Copy until double tapemark.\""}},
        difference_case{"append_log_then",
                        {false, true, false, kAll},
                        {false, false, false, kAll},
                        {"-c: T.LOG says \"Appending log  after EOT.\", the command line has no -c"}},
        difference_case{"append_log_now",
                        {false, false, false, kAll},
                        {false, true, false, kAll},
                        {"-c: T.LOG has no \"Appending log  after EOT.\", the command line has -c"}},
        difference_case{"all_four_in_the_head_order",
                        {true, true, true, 2},
                        {false, false, false, 3},
                        {"-r: T.LOG says \"No rewind at beginning and end.\", the command line "
                         "\"Rewind at beginning and end.\"",
                         "-n: T.LOG says \"Copy 2 blocks.\", the command line \"Copy 3 blocks.\"",
                         "-t: T.LOG says \"Copy until double tapemark.\", the command line \"Copy until EOD.\"",
                         "-c: T.LOG says \"Appending log  after EOT.\", the command line has no -c"}}),
    support::case_name());

// `form` is what the image's records show, `pad` whether --pad is given now.
struct pad_case {
    const char* name;
    odd_records form;
    bool pad;
    std::string line;  // "" when the image goes on
};

class pad_form : public ::testing::TestWithParam<pad_case> {};

TEST_P(pad_form, must_be_the_images_when_an_odd_record_tells_it) {
    const pad_case& c = GetParam();
    EXPECT_EQ(pad_difference(c.form, c.pad, "T.TAP"), c.line);
}

// An image without odd records tells nothing about padding, so it goes on with or without --pad.
// Padded and unpadded images each accept only the matching flag. A mixed image is refused both
// ways with the same message, because changing the flag would not help.
INSTANTIATE_TEST_SUITE_P(
    unit, pad_form,
    ::testing::Values(
        pad_case{"no_odd_record_without_pad", odd_records::none, false, ""},
        pad_case{"no_odd_record_with_pad", odd_records::none, true, ""},
        pad_case{"padded_with_pad", odd_records::padded, true, ""},
        pad_case{"padded_without_pad", odd_records::padded, false,
                 "--pad: T.TAP has a pad byte behind its odd records, the command line has no --pad"},
        pad_case{"unpadded_without_pad", odd_records::unpadded, false, ""},
        pad_case{"unpadded_with_pad", odd_records::unpadded, true,
                 "--pad: T.TAP has no pad byte behind its odd records, the command line has --pad"},
        pad_case{"mixed_without_pad", odd_records::mixed, false,
                 "--pad: T.TAP has odd records with a pad byte and without one; neither form goes on with it"},
        pad_case{"mixed_with_pad", odd_records::mixed, true,
                 "--pad: T.TAP has odd records with a pad byte and without one; neither form goes on with it"}),
    support::case_name());

}  // namespace
