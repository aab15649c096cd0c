// SPDX-License-Identifier: MIT
// The words a copy ends with on standard error.
#include <gtest/gtest.h>

#include "app/copy/end_summary.h"
#include "app/exit_status.h"
#include "tests/support/names.h"

namespace {

// Builds the facts of a finished copy by hand and compares the texts made from them: the closing
// line, the block-mode hint, the summary, and the elapsed time and rate. This function gives an
// incomplete copy with common file names and totals, and a table row changes only the fields that
// matter to it through the helper below. The table test checks the closing line word for word but
// only whether there is a hint; the wording of the hint has a test at the end.
end_facts facts(stop_reason stop, record_totals kept = {8, 0, 4096, 0, 0, 0, {}}) {
    end_facts f;
    f.stop = stop;
    f.kept = kept;
    // A complete copy gets no closing line, so the rows start from an incomplete one and the one
    // row for a complete copy sets this back.
    f.complete = false;
    f.image = "T.TAP";
    f.log = "T.LOG";
    return f;
}

struct line_case {
    const char* name;
    end_facts f;
    std::string line;  // end_line, "" none
    bool hint;         // whether block_mode_hint says anything
};

void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

// Takes the facts by value, changes the copy and returns it, so that a row can be written as one
// expression. The parameter is a plain function pointer, so the lambdas passed must capture
// nothing.
end_facts with(end_facts f, void (*change)(end_facts&)) {
    change(f);
    return f;
}

// Spells out the default totals of facts(): 8 blocks and 0 tapemarks make 8 items. If those
// defaults change, this text must change with them. The semicolon in front joins it to the reason,
// and the blank at the end separates the status sentence.
const std::string kKept8 = "; T.TAP keeps 8 items (8 blocks, 0 tapemarks, 4096 bytes). ";
// Expected where a row leaves both strict and status as they are: the copy is incomplete, yet the
// exit status stays 0.
const std::string kStrictMakes5 = "Exit status 0; --strict makes it 5.\n";

class end_lines : public ::testing::TestWithParam<line_case> {};

TEST_P(end_lines, say_why_what_was_kept_and_the_status) {
    const line_case& c = GetParam();
    EXPECT_EQ(end_line(c.f), c.line);
    EXPECT_EQ(!block_mode_hint(c.f).empty(), c.hint) << block_mode_hint(c.f);
}

// The totals in braces are, in order, blocks, error records, bytes, tapemarks, blocks not whole,
// 1-byte blocks read as tapemarks, and the positions of those. Items are blocks plus tapemarks, so
// {6, 2, 3072, 3, 1, 0, {}} keeps 9 items and its 2 error records are named as losses without
// raising that sum. A position of 0 is left out as unknown, and "..." follows when the count is
// larger than the number of positions named.
INSTANTIATE_TEST_SUITE_P(
    cases, end_lines,
    ::testing::Values(
        line_case{"complete_copy_says_nothing",
                  with(facts(stop_reason::end_of_data), [](end_facts& f) { f.complete = true; }), "", false},
        line_case{"not_ready_at_a_block",
                  with(facts(stop_reason::not_ready),
                       [](end_facts& f) {
                           // Does not show in the text: the not-ready wording has no error number.
                           f.outcome = 2;
                           f.block = 8;
                       }),
                  "Incomplete copy: the drive went not ready at block 8" + kKept8 + kStrictMakes5, false},
        line_case{"drive_that_did_not_move",
                  with(facts(stop_reason::no_progress), [](end_facts& f) { f.block = 12; }),
                  "Incomplete copy: a READ left the drive where it stood at block 12" + kKept8 + kStrictMakes5, false},
        line_case{"not_ready_without_a_known_position",
                  with(facts(stop_reason::not_ready),
                       [](end_facts& f) {
                           f.block = 1;
                           // With the position unknown, the same number is worded as items read,
                           // "after 1 item read", instead of "at block 1".
                           f.block_known = false;
                       }),
                  "Incomplete copy: the drive went not ready after 1 item read" + kKept8 + kStrictMakes5, false},
        line_case{"illegal_request_on_the_first_read_hints_at_the_block_mode",
                  with(facts(stop_reason::read_error, {}),
                       [](end_facts& f) {
                           f.outcome = 5;
                           f.key = 5;
                           // Printed in hexadecimal; the second half of "24/00" comes from the
                           // qualifier, which the row leaves unset.
                           f.asc = 0x24;
                           // Together with key 5 this brings the hint. The next two rows each take
                           // one of the two conditions away and must get none.
                           f.first_read = true;
                       }),
                  "Incomplete copy: the READ at block 0 ended in Error 5: ILLEGAL REQUEST, additional sense 24/00 "
                  "(invalid field in the command); T.TAP keeps 0 items (0 blocks, 0 tapemarks, 0 bytes). " +
                      kStrictMakes5,
                  true},
        line_case{"illegal_request_later_gives_no_hint",
                  with(facts(stop_reason::read_error),
                       [](end_facts& f) {
                           f.outcome = 5;
                           f.key = 5;
                           f.asc = 0x24;
                           // The same sense data as in the row above, but with first_read left
                           // unset: a drive that has already delivered blocks is not in the wrong
                           // block mode.
                           f.block = 8;
                       }),
                  "Incomplete copy: the READ at block 8 ended in Error 5: ILLEGAL REQUEST, additional sense 24/00 "
                  "(invalid field in the command)" +
                      kKept8 + kStrictMakes5,
                  false},
        line_case{"another_key_on_the_first_read_gives_no_hint",
                  with(facts(stop_reason::read_error, {}),
                       [](end_facts& f) {
                           f.outcome = 4;
                           f.key = 4;
                           f.asc = 0x44;
                           // The first read again, but with key 4, so a failure on the first read
                           // alone does not bring the hint.
                           f.first_read = true;
                       }),
                  "Incomplete copy: the READ at block 0 ended in Error 4: HARDWARE ERROR, additional sense 44/00 "
                  "(internal target failure); T.TAP keeps 0 items (0 blocks, 0 tapemarks, 0 bytes). " +
                      kStrictMakes5,
                  false},
        line_case{"aborted_read_without_sense",
                  with(facts(stop_reason::read_error),
                       [](end_facts& f) {
                           // No key is set here, and the text then tells of missing sense data
                           // instead of naming a sense key.
                           f.outcome = 11;
                           f.block = 8;
                       }),
                  "Incomplete copy: the READ at block 8 ended in Error 11: it failed without sense data (aborted "
                  "at its time-out, or a transport error)" +
                      kKept8 + kStrictMakes5,
                  false},
        line_case{"strict_gives_its_status",
                  with(facts(stop_reason::not_ready),
                       [](end_facts& f) {
                           f.block = 8;
                           f.strict = true;
                           // The status is set by the row along with strict; the line then names
                           // the option in brackets instead of saying what --strict would do.
                           f.status = exit_status::kIncomplete;
                       }),
                  "Incomplete copy: the drive went not ready at block 8" + kKept8 + "Exit status 5 (--strict).\n",
                  false},
        line_case{"signal_gives_its_own_status",
                  with(facts(stop_reason::signal),
                       [](end_facts& f) {
                           f.signal = 2;
                           f.block = 8;
                           // 128 plus the signal number, the shell's convention, so signal 2 gives
                           // 130. With a status other than 0 the remark about --strict is dropped.
                           f.status = exit_status::on_signal(2);
                       }),
                  "Incomplete copy: interrupted by signal 2 at block 8" + kKept8 + "Exit status 130.\n", false},
        line_case{"losses_behind_a_clean_stop",
                  facts(stop_reason::double_tapemark, {6, 2, 3072, 3, 1, 0, {}}),
                  "Incomplete copy: read to the double tapemark with 2 error records, 1 block not whole; T.TAP keeps "
                  "9 items (6 blocks, 3 tapemarks, 3072 bytes). " +
                      kStrictMakes5,
                  false},
        // A 1-byte block read as a tapemark is named where it stands, with
        // the option that records it as data instead.
        line_case{"one_byte_block_read_as_a_tapemark",
                  facts(stop_reason::double_tapemark, {3, 0, 6, 3, 0, 1, {4}}),
                  "Incomplete copy: read to the double tapemark with 1 block of 1 byte read as a tapemark at block 4 "
                  "(--keep-1-byte-blocks records such blocks as data); T.TAP keeps 6 items (3 blocks, 3 tapemarks, "
                  "6 bytes). " +
                      kStrictMakes5,
                  false},
        // Those an earlier copy kept (--resume) have no known position;
        // beyond five positions the rest are counted only.
        line_case{"many_one_byte_blocks_beside_other_losses",
                  facts(stop_reason::end_of_data, {9, 1, 900, 8, 1, 8, {0, 2, 3, 5, 8, 13, 21, 34}}),
                  "Incomplete copy: read to the end of data with 1 error record, 1 block not whole, 8 blocks of 1 "
                  "byte read as tapemarks at blocks 2, 3, 5, 8, 13, ... (--keep-1-byte-blocks records such blocks as "
                  "data); T.TAP keeps 17 items (9 blocks, 8 tapemarks, 900 bytes). " +
                      kStrictMakes5,
                  false},
        // Of very many, only the first positions are kept: the count says the rest.
        line_case{"more_one_byte_blocks_than_positions_kept",
                  facts(stop_reason::end_of_data, {2, 0, 2, 100000, 0, 100000, {7, 9}}),
                  "Incomplete copy: read to the end of data with 100000 blocks of 1 byte read as tapemarks at blocks "
                  "7, 9, ... (--keep-1-byte-blocks records such blocks as data); T.TAP keeps 100002 items (2 blocks, "
                  "100000 tapemarks, 2 bytes). " +
                      kStrictMakes5,
                  false},
        line_case{"one_byte_blocks_of_an_earlier_copy_only",
                  facts(stop_reason::count, {2, 0, 2, 2, 0, 2, {0, 0}}),
                  "Incomplete copy: read as many items as the copy count asked with 2 blocks of 1 byte read as "
                  "tapemarks (--keep-1-byte-blocks records such blocks as data); T.TAP keeps 4 items (2 blocks, "
                  "2 tapemarks, 2 bytes). " +
                      kStrictMakes5,
                  false},
        line_case{"losses_behind_a_stop_before_the_end",
                  with(facts(stop_reason::not_ready, {8, 1, 4096, 0, 0, 0, {}}), [](end_facts& f) { f.block = 8; }),
                  "Incomplete copy: the drive went not ready at block 8; 1 error record" + kKept8 + kStrictMakes5,
                  false},
        line_case{"verify_differences",
                  with(facts(stop_reason::end_of_data, {8, 0, 4096, 1, 0, 0, {}}),
                       [](end_facts& f) {
                           // Differences found by --verify are named as a loss even though every
                           // block was read, and the row's own status, 249, takes the place of the
                           // usual ending.
                           f.verify_differences = 1;
                           f.status = exit_status::kVerifyDiffers;
                       }),
                  "Incomplete copy: read to the end of data with 1 difference found by --verify; T.TAP keeps 9 items "
                  "(8 blocks, 1 tapemark, 4096 bytes). Exit status 249.\n",
                  false},
        line_case{"a_failed_write_has_said_so_already",
                  with(facts(stop_reason::write_error),
                       [](end_facts& f) { f.status = exit_status::kWriteFailed; }),
                  "", false}),
    support::case_name());

TEST(end_summary, terminal_summary_gives_files_counts_time_and_rate) {
    end_facts f = facts(stop_reason::end_of_data, {25, 1, 12800, 2, 0, 0, {}});
    // Chosen with the byte count to show the rounding: 12800 bytes in 1.25 s are 10240 bytes a
    // second, given as 10.2 kB/s with 1000 bytes to the kB, and the time itself prints as 1.2 s.
    f.seconds = 1.25;
    EXPECT_EQ(terminal_summary(f),
              "Copy summary:\n  image T.TAP, log T.LOG\n  25 blocks, 12800 bytes, 1 error record, 2 tapemarks; "
              "1.2 s, 10.2 kB/s\n");
}

TEST(end_summary, elapsed_and_rate_texts) {
    // Below a minute there is one decimal; from 60 s on whole seconds, with the fraction dropped
    // and not rounded, so 187.5 gives 3m 07s. 7509 is 2 x 3600 + 5 x 60 + 9.
    const std::pair<double, const char*> times[] = {
        {0, "0.0 s"}, {59.94, "59.9 s"}, {60, "1m 00s"}, {187.5, "3m 07s"}, {7509, "2h 05m 09s"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(elapsed_text(seconds), text) << seconds;
    struct rate {
        std::uint64_t bytes;
        double seconds;
        const char* text;
    };
    // The unit is chosen with the rounding in mind: 999960 bytes a second would print as 1000.0
    // kB/s, so it must step up to 1.0 MB/s. No bytes in no time give "-" rather than a division by
    // zero.
    const rate rates[] = {{512, 1, "512 B/s"},          {0, 0, "-"},           {999, 1, "999 B/s"},
                          {1000, 1, "1.0 kB/s"},        {999'960, 1, "1.0 MB/s"}, {118'000'000, 1, "118.0 MB/s"},
                          {5'000'000'000, 2, "2.5 GB/s"}};
    for (const rate& r : rates) EXPECT_EQ(rate_text(r.bytes, r.seconds), r.text) << r.bytes;
}

}  // namespace

namespace {

// The hint names the ways out when MODE SENSE gave the drive a block
// length, and says nothing of a copy that read in fixed-block mode.
TEST(block_mode_hints, name_fixed_and_variable_for_a_drive_in_fixed_mode) {
    // One object is changed step by step through the three checks, so their order matters: each
    // relies on the fields set before it.
    end_facts f;
    f.stop = stop_reason::read_error;
    f.outcome = 5;
    f.key = 5;
    f.first_read = true;
    // No block length has been set yet, so the hint can only name the general way out, setting the
    // drive by hand with mt.
    EXPECT_NE(block_mode_hint(f).find("mt -f /dev/nstN setblk 0"), std::string::npos);
    f.drive_block_length = 512;
    EXPECT_EQ(block_mode_hint(f), "The drive is in fixed-block mode, blocks of 512 bytes (MODE SENSE): copy with "
                                  "--fixed to read it so, or with --variable to set it to variable-block mode first.\n");
    // The error and the drive's block length stay as they were; this field alone must silence the
    // hint.
    f.fixed = true;
    EXPECT_EQ(block_mode_hint(f), "");
}

}  // namespace
