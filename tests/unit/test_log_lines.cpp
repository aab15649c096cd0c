// SPDX-License-Identifier: MIT
// The log's lines: each formatter against the printf format the program
// has always written the line with, each line read back as what it was
// made from, and lines that only look like an event read as notes.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/log_lines.h"
#include "tests/support/names.h"

namespace ll = log_lines;

namespace {

// The attribute has the compiler check each call's arguments against its format string: the format
// is argument 1 and the checked values start at argument 2. It sits on a separate declaration
// because GCC does not accept an attribute in that place on a function's definition.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    // Room for 511 characters and the terminating zero. vsnprintf cuts anything longer, so a table
    // row with a longer line would compare a shortened text; enlarge this before adding one.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The return type is std::string, so the text is copied out before the local buffer goes away.
    return text;
}

// 18446744073709551615, the largest 64-bit block number. Rows that use it show that a number
// passes through the formatter and back without losing digits; not_an_event has the number one
// above it, which must not be read at all.
constexpr std::uint64_t kHugeBlock = UINT64_MAX;
// The newline at its end matters. A format that puts its own newline after the time therefore
// yields two in a row, while the time read back from the line carries none.
const char kWhen[] = "Wed Dec 02 14:05:09 2026\n";  // as format_time_text makes it

// An expected line with only its kind set. The other fields keep their defaults, which is what
// parse has to leave in a field the line says nothing about.
ll::line value(ll::kind k) {
    ll::line l;
    l.what = k;
    return l;
}
// Builds an expected line in one expression, so that a table row can hold it: the callable gets
// the line by reference and fills in the fields the text carries. The rows' lambdas join their
// assignments with commas to keep each one a single statement.
template <typename F>
ll::line value(ll::kind k, F&& set) {
    ll::line l = value(k);
    set(l);
    return l;
}

// One row of the table below. The rows are brace-initialised by position, so the order of these
// members is part of every row: a member put in the middle shifts what follows it.
struct format_case {
    const char* name;
    std::string made;     // by the formatter
    // Written out from a literal format and literal arguments in the row, so that it does not
    // depend on the formatter it is compared with.
    std::string printed;  // by the printf format the program writes the line with
    // Compared with the parsed line as a whole, so a row has to set each field whose value in the
    // text differs from the field's default.
    ll::line read;        // what the line reads back as
    ll::role role;
};

class log_line : public ::testing::TestWithParam<format_case> {};

// Goes round once for each row: the formatter's text must match the printf text to the byte,
// newlines included, and the same text must then parse to the expected line and map to the
// expected role.
TEST_P(log_line, is_the_programs_text_and_reads_back_as_made) {
    const format_case& c = GetParam();
    EXPECT_EQ(c.made, c.printed);
    // The made text still has its line breaks, while parse takes a bare line; strip goes between
    // them. It has to leave the two leading blanks of an option line in place, since parse reads
    // an option without them as a note.
    const ll::line got = ll::parse(ll::strip(c.made));
    // Kinds are compared as int so that a failure prints two numbers. This check comes first and
    // on its own, because a wrong kind usually explains the wrong fields after it.
    EXPECT_EQ(int(got.what), int(c.read.what));
    // EXPECT_TRUE on a comparison would report no more than false, so the message spells out the
    // main fields that were read.
    EXPECT_TRUE(got == c.read) << "block " << got.block << " count " << got.count << " size " << got.size
                               << " expected " << got.expected << " delivered " << got.delivered << " code "
                               << got.code << " text \"" << got.text << "\"";
    // The role is taken from the kind that was parsed, not from the one expected, so this covers
    // the way from a log's text to its role.
    EXPECT_EQ(int(ll::role_of(got.what)), int(c.role));
}

using ll::kind;
using ll::role;

// Numbers sit at the edges of their types where it matters: 4294967295 for 32 bits, kHugeBlock for
// 64, INT32_MIN for a copy count. A row whose setter leaves out a zero, such as wrong_length with
// 0 bytes arrived, relies on that field's default being 0. Mind the names: the line of
// kind::finished has role::end, while role::finished belongs to end_of_data, double_tapemark and
// count_met. Option rows add the two leading blanks themselves, because the option formatters
// return the text without them.
INSTANTIATE_TEST_SUITE_P(
    unit, log_line,
    ::testing::Values(
        format_case{"run", ll::run(4294967295u, 4294967295u), printed("%u x %u bytes\n", 4294967295u, 4294967295u),
                    value(kind::run, [](ll::line& l) { l.count = 4294967295u, l.size = 4294967295u; }), role::run},
        format_case{"run_of_one", ll::run(1, 1), printed("%u x %u bytes\n", 1u, 1u),
                    value(kind::run, [](ll::line& l) { l.count = 1, l.size = 1; }), role::run},
        format_case{"tapemark", ll::tapemark(0), printed("Tapemark hit at block %lu\n", 0ul),
                    value(kind::tapemark), role::tapemark},
        format_case{"medium_error", ll::medium_error(kHugeBlock),
                    printed("\nMedium error hit at block %lu\n", static_cast<unsigned long>(kHugeBlock)),
                    value(kind::medium_error, [](ll::line& l) { l.block = kHugeBlock; }), role::bad},
        format_case{"incomplete", ll::incomplete(7, 100, 65000),
                    printed("\nBlock at %lu could not be read whole: %lu of %lu bytes arrived -- kept as an error "
                            "record\n",
                            7ul, 100ul, 65000ul),
                    value(kind::incomplete, [](ll::line& l) { l.block = 7, l.delivered = 100, l.expected = 65000; }),
                    role::bad},
        format_case{"truncated", ll::truncated(16777215, 65536, 9),
                    printed("\nBlock of %lu bytes truncated to %u bytes at block %lu\n", 16777215ul, 65536u, 9ul),
                    value(kind::truncated, [](ll::line& l) { l.expected = 16777215, l.size = 65536, l.block = 9; }),
                    role::note},
        format_case{"reread", ll::reread(3, 512, 1024),
                    printed("\nBlock at %lu read again: %lu of %lu bytes had arrived\n", 3ul, 512ul, 1024ul),
                    value(kind::reread, [](ll::line& l) { l.block = 3, l.delivered = 512, l.expected = 1024; }),
                    role::note},
        format_case{"extended", ll::extended(131072, 4),
                    printed("\nBlock of %lu bytes at block %lu read whole; blocks up to that length are read from "
                            "here\n",
                            131072ul, 4ul),
                    value(kind::extended, [](ll::line& l) { l.expected = 131072, l.block = 4; }), role::note},
        format_case{"contradiction_of_a_tapemark", ll::contradiction(4, true, 0, 1000),
                    printed("\nBlock at %lu: the sense says a tapemark, yet %lu bytes arrived -- kept as an error "
                            "record\n",
                            4ul, 1000ul),
                    value(kind::contradiction, [](ll::line& l) { l.block = 4, l.flag = true, l.delivered = 1000; }),
                    role::bad},
        format_case{"contradiction_of_a_length", ll::contradiction(4, false, 0, 1000),
                    printed("\nBlock at %lu: the sense says %lu bytes, yet %lu bytes arrived -- kept as an error "
                            "record\n",
                            4ul, 0ul, 1000ul),
                    value(kind::contradiction, [](ll::line& l) { l.block = 4, l.delivered = 1000; }), role::bad},
        format_case{"read_variable", ll::read_variable(4, 512, 80),
                    printed("\nBlock at %lu is not %lu bytes long: read again in variable-block mode, %lu bytes\n",
                            4ul, 512ul, 80ul),
                    value(kind::read_variable, [](ll::line& l) { l.block = 4, l.expected = 512, l.delivered = 80; }),
                    role::note},
        format_case{"wrong_length", ll::wrong_length(4, 512, 0),
                    printed("\nBlock at %lu is not %lu bytes long: %lu bytes arrived -- kept as an error record\n",
                            4ul, 512ul, 0ul),
                    value(kind::wrong_length, [](ll::line& l) { l.block = 4, l.expected = 512; }), role::bad},
        format_case{"fixed_option", "  " + ll::fixed_option(16777215), printed("  Fixed-block mode, %u bytes a block.", 16777215u),
                    value(kind::fixed_option, [](ll::line& l) { l.size = 16777215; }), role::note},
        format_case{"reads_differ", ll::reads_differ(kHugeBlock, 65535),
                    printed("\nBlock at %lu read again: the two reads differ at byte %lu -- kept as an error "
                            "record\n",
                            static_cast<unsigned long>(kHugeBlock), 65535ul),
                    value(kind::reads_differ, [](ll::line& l) { l.block = kHugeBlock, l.at_byte = 65535; }),
                    role::bad},
        format_case{"not_ready", ll::not_ready(), printed("Drive went not-ready.  Exiting."), value(kind::not_ready),
                    role::end},
        // An end: --resume takes nothing behind it.
        format_case{"no_progress", ll::no_progress(12), printed("\nThe drive did not move at block %lu -- stopping.\n", 12ul),
                    value(kind::no_progress, [](ll::line& l) { l.block = 12; }), role::end},
        format_case{"end_of_data", ll::end_of_data(12), printed("\nEnd of data hit at %lu\n", 12ul),
                    value(kind::end_of_data, [](ll::line& l) { l.block = 12; }), role::finished},
        format_case{"error", ll::error(-3, 5), printed("\nError %d hit at block %lu\n", -3, 5ul),
                    value(kind::error, [](ll::line& l) { l.code = -3, l.block = 5; }), role::end},
        format_case{"interrupted", ll::interrupted(15), printed("\nInterrupted by signal %d -- stopping.\n", 15),
                    value(kind::interrupted, [](ll::line& l) { l.code = 15; }), role::end},
        format_case{"double_tapemark", ll::double_tapemark(), printed("\nDouble tapemark -- stopping.\n"),
                    value(kind::double_tapemark), role::finished},
        format_case{"count_met", ll::count_met(), printed("\nSpecified copy count met -- stopping.\n"),
                    value(kind::count_met), role::finished},
        format_case{"write_error", ll::write_error(), printed("\nWrite error -- stopping.\n"), value(kind::write_error),
                    role::end},
        format_case{"not_written", ll::not_written(16),
                    printed("\nLost to the write error: the last %llu items read\n", 16ull),
                    value(kind::not_written, [](ll::line& l) { l.count = 16; }), role::end},
        format_case{"finished", ll::finished(kWhen), printed("\nFinished reading at %s\n", kWhen),
                    value(kind::finished, [](ll::line& l) { l.text = "Wed Dec 02 14:05:09 2026"; }), role::end},
        format_case{"comment_rule", ll::comment_rule(),
                    printed("%s", "\n---------------------------------------------\n"), value(kind::comment_rule),
                    role::note},
        format_case{"rewinding", ll::rewinding(), printed("\nRewinding tape.\n"), value(kind::rewinding), role::note},
        format_case{"reading", ll::reading(), printed("\nReading...\n\n"), value(kind::reading), role::note},
        format_case{"retry_sense", ll::retry_sense(2, 10, 77, "MEDIUM ERROR, additional sense 11/0A"),
                    printed("\nRetry %u of %u at block %lu: %s\n", 2u, 10u, 77ul, "MEDIUM ERROR, additional sense 11/0A"),
                    value(kind::retry_sense,
                          [](ll::line& l) {
                              // The text is all that follows the colon, with its comma and slash
                              // kept. A retry_short line starts with the same words up to that
                              // colon, so parse has to tell "10 of 20 bytes arrived" from a free
                              // text such as this one.
                              l.attempt = 2, l.limit = 10, l.block = 77, l.text = "MEDIUM ERROR, additional sense 11/0A";
                          }),
                    role::note},
        format_case{"retry_short", ll::retry_short(1, 1, 8, 10, 20),
                    printed("\nRetry %u of %u at block %lu: %lu of %lu bytes arrived\n", 1u, 1u, 8ul, 10ul, 20ul),
                    value(kind::retry_short,
                          [](ll::line& l) { l.attempt = 1, l.limit = 1, l.block = 8, l.delivered = 10, l.expected = 20; }),
                    role::note},
        format_case{"read_on_retry", ll::read_on_retry(8, 4), printed("\nBlock at %lu read on retry %u\n", 8ul, 4u),
                    value(kind::read_on_retry, [](ll::line& l) { l.block = 8, l.attempt = 4; }), role::note},
        format_case{"no_more_retries_spacing", ll::no_more_retries(ll::retry_stop::no_space_back, 6),
                    printed("\nNo more retries: %s at block %lu\n", "the drive does not space back", 6ul),
                    value(kind::no_more_retries, [](ll::line& l) { l.block = 6, l.stop = ll::retry_stop::no_space_back; }),
                    role::note},
        format_case{"no_more_retries_not_one_back", ll::no_more_retries(ll::retry_stop::not_one_back, 6),
                    printed("\nNo more retries: %s at block %lu\n", "the tape is not one block back after spacing", 6ul),
                    value(kind::no_more_retries, [](ll::line& l) { l.block = 6, l.stop = ll::retry_stop::not_one_back; }),
                    role::note},
        format_case{"no_more_retries_not_behind", ll::no_more_retries(ll::retry_stop::not_behind, 6),
                    printed("\nNo more retries: %s at block %lu\n",
                            "the tape is not behind the block after reading it again", 6ul),
                    value(kind::no_more_retries, [](ll::line& l) { l.block = 6, l.stop = ll::retry_stop::not_behind; }),
                    role::note},
        // A name may hold the line's own words.
        format_case{"resumed", ll::resumed(40, "my already held 2 items.TAP", 40),
                    printed("\nResumed at block %llu: %s already held %llu items\n", 40ull,
                            "my already held 2 items.TAP", 40ull),
                    value(kind::resumed,
                          [](ll::line& l) { l.block = 40, l.text = "my already held 2 items.TAP", l.count = 40; }),
                    role::note},
        format_case{"verifying", ll::verifying(), printed("\nVerifying...\n"), value(kind::verifying), role::note},
        format_case{"verify_unreadable", ll::verify_unreadable("T 1.TAP"),
                    printed("\nVerify: %s cannot be read back -- not verified\n", "T 1.TAP"),
                    value(kind::verify_unreadable, [](ll::line& l) { l.text = "T 1.TAP"; }), role::note},
        format_case{"verify_differs", ll::verify_differs(3, ll::difference::tapemark_in_image),
                    printed("\nVerify: block %llu differs: %s\n", 3ull, "a tapemark in the image, not on the tape"),
                    value(kind::verify_differs,
                          [](ll::line& l) { l.block = 3, l.differs = ll::difference::tapemark_in_image; }),
                    role::note},
        format_case{"verify_read_failed", ll::verify_read_failed(26, "Input/output error"),
                    printed("\nVerify: block %llu could not be read back from the image: %s -- not verified further\n",
                            26ull, "Input/output error"),
                    value(kind::verify_read_failed,
                          [](ll::line& l) { l.block = 26, l.text = "Input/output error"; }),
                    role::note},
        format_case{"verified", ll::verified(1000, 2), printed("\nVerified %llu blocks: %llu differences\n", 1000ull, 2ull),
                    value(kind::verified, [](ll::line& l) { l.count = 1000, l.differences = 2; }), role::note},
        format_case{"no_rewind_option", "  " + ll::rewind_option(true) + "\n",
                    printed("  %s at beginning and end.\n", "No rewind"),
                    value(kind::rewind_option, [](ll::line& l) { l.flag = true; }), role::note},
        format_case{"rewind_option", "  " + ll::rewind_option(false) + "\n",
                    printed("  %s at beginning and end.\n", "Rewind"), value(kind::rewind_option), role::note},
        format_case{"all_blocks_option", "  " + ll::count_option(ll::kCopyAll) + "\n", printed("  Copy all blocks.\n"),
                    value(kind::count_option, [](ll::line& l) { l.copy_count = ll::kCopyAll; }), role::note},
        format_case{"lowest_count_option", "  " + ll::count_option(INT32_MIN) + "\n",
                    printed("  Copy %ld blocks.\n", long(INT32_MIN)),
                    value(kind::count_option, [](ll::line& l) { l.copy_count = INT32_MIN; }), role::note},
        format_case{"until_option", "  " + ll::until_option(true) + "\n",
                    printed("  Copy until %s.\n", "double tapemark"),
                    value(kind::until_option, [](ll::line& l) { l.flag = true; }), role::note},
        format_case{"until_eod_option", "  " + ll::until_option(false) + "\n", printed("  Copy until %s.\n", "EOD"),
                    value(kind::until_option), role::note},
        format_case{"appending_option", "  " + ll::appending_option() + "\n", printed("  Appending log  after EOT.\n"),
                    value(kind::appending_option), role::note}),
    support::case_name());

// Every reason a verify names, in the program's words.
TEST(log_line, verify_differences_read_back) {
    // The position in this array is the enumerator's number: said[2] must be the text of the
    // difference with value 2. Reordering either the enumeration or this list breaks the test.
    const char* const said[] = {"the drive went not ready", "the tape ends here",
                                "a tapemark in the image, not on the tape", "a tapemark on the tape",
                                "unreadable now", "another length", "other bytes"};
    // The loop runs over the texts listed here, not over the enumeration, so a new difference is
    // covered once its text is added to the list.
    for (int i = 0; i < int(std::size(said)); ++i) {
        const auto what = ll::difference(i);
        const std::string text = ll::verify_differs(9, what);
        EXPECT_EQ(text, printed("\nVerify: block %llu differs: %s\n", 9ull, said[i]));
        const ll::line l = ll::parse(ll::strip(text));
        EXPECT_EQ(int(l.what), int(kind::verify_differs)) << text;
        // Reading back the same index also shows that no two differences share a text: if two did,
        // one of them would come back as the other.
        EXPECT_EQ(int(l.differs), i) << text;
    }
}

// The largest count and size give the longest line: 20 digits, 3 characters for " x ", 10 digits,
// 6 for " bytes" and the newline, 40 characters in all. kRunLineSize must not fall below that.
TEST(log_line, run_line_fits_its_buffer) {
    char text[ll::kRunLineSize];
    // put_run returns the position just behind the last character it wrote. The length is taken
    // from that pointer, so the test does not ask for a terminating zero.
    char* end = ll::put_run(text, UINT64_MAX, UINT32_MAX);
    EXPECT_EQ(std::string(text, std::size_t(end - text)), "18446744073709551615 x 4294967295 bytes\n");
    EXPECT_LE(std::size_t(end - text), sizeof text);
}

// The time brings its own newline and the format adds another, so an empty line stands between the
// title and the options line.
TEST(log_line, head_title_is_the_programs) {
    EXPECT_EQ(ll::head_title("T.TAP", "SCSI2TAP", "0.02", kWhen),
              printed("\n%s created by %s %s on %s\nOptions are as follows:\n", "T.TAP", "SCSI2TAP", "0.02", kWhen));
    // The options line is recognised by itself, without the title in front of it.
    EXPECT_EQ(int(ll::parse("Options are as follows:").what), int(kind::options_head));
}

// A near miss: a line that differs from a real event in one detail, under the name of that detail.
struct note_case {
    const char* name;
    const char* line;
};

// A fixture of its own, apart from log_line, because its parameter is another type and its lines
// have no formatter behind them.
class not_an_event : public ::testing::TestWithParam<note_case> {};

TEST_P(not_an_event, is_a_note) {
    // The line goes to parse as it stands, without strip, so that a trailing blank, a carriage
    // return or an indent reaches the parser.
    const ll::line l = ll::parse(GetParam().line);
    EXPECT_EQ(int(l.what), int(kind::note));
    // Checked against an untouched line because many of these texts fail late. In "Block at 4: the
    // sense says a tapemark 5 bytes, ..." a block number has gone by before the mismatch, and it
    // must not be left in the result.
    EXPECT_TRUE(l == ll::line{}) << "a note carries nothing";
}

// The numbers are one past what their field holds: 18446744073709551616 for a block, 4294967296
// for a size, 2147483648 for a signal or a copy count. Forms that printf would not produce, such
// as "03", "+3" and "-0", are refused as well, so an event is accepted only in the spelling the
// program writes.
INSTANTIATE_TEST_SUITE_P(
    unit, not_an_event,
    ::testing::Values(note_case{"empty", ""},
                      note_case{"trailing_text", "Tapemark hit at block 12 (file 2)"},
                      note_case{"trailing_blank", "3 x 512 bytes "},
                      note_case{"carriage_return_left", "3 x 512 bytes\r"},
                      note_case{"number_missing", "Medium error hit at block "},
                      note_case{"tapechecks_error_line", "Medium error hit at block 5 (error record of 512 bytes)"},
                      note_case{"block_beyond_64_bits", "Tapemark hit at block 18446744073709551616"},
                      note_case{"contradiction_without_its_end",
                                "Block at 4: the sense says a tapemark, yet 1000 bytes arrived"},
                      note_case{"contradiction_of_a_tapemark_with_a_length",
                                "Block at 4: the sense says a tapemark 5 bytes, yet 1000 bytes arrived -- kept as an "
                                "error record"},
                      note_case{"no_progress_without_a_block", "The drive did not move at block  -- stopping."},
                      note_case{"size_beyond_32_bits", "1 x 4294967296 bytes"},
                      note_case{"leading_zero", "03 x 512 bytes"},
                      note_case{"signed_count", "+3 x 512 bytes"},
                      note_case{"negative_zero", "Error -0 hit at block 3"},
                      note_case{"signal_beyond_int", "Interrupted by signal 2147483648 -- stopping."},
                      note_case{"only_the_start_of_the_end", "Drive went not-ready."},
                      note_case{"starts_like_the_finish", "Error writing the label"},
                      note_case{"finish_without_time", "Finished reading at "},
                      note_case{"retry_without_cause", "Retry 1 of 3 at block 5: "},
                      note_case{"unknown_retry_stop", "No more retries: the drive is tired at block 5"},
                      note_case{"unknown_difference", "Verify: block 5 differs: it is blue"},
                      note_case{"resumed_without_name", "Resumed at block 3:  already held 3 items"},
                      note_case{"indented_event", "  3 x 512 bytes"},
                      note_case{"count_beyond_32_bits", "  Copy 2147483648 blocks."},
                      note_case{"count_not_a_number", "  Copy 5x blocks."},
                      note_case{"option_without_indent", "Copy all blocks."},
                      note_case{"append_line_with_one_blank", "  Appending log after EOT."},
                      note_case{"fixed_mode_of_no_length", "  Fixed-block mode, 0 bytes a block."},
                      note_case{"fixed_mode_without_length", "  Fixed-block mode,  bytes a block."},
                      note_case{"wrong_length_without_arrival", "Block at 4 is not 512 bytes long: -- kept as an error record"}),
    support::case_name());

// The head as log_head writes it reads back as its options, in the log's
// CR LF form; the first head counts, and a line out of place ends it.
TEST(log_head_lines, read_back_as_written) {
    // Each of the three flags appears both on and off, and the copy counts take in the copy-all
    // value, 1, a negative number and the lowest 32-bit one.
    const ll::head_options all[] = {{false, false, false, ll::kCopyAll}, {true, true, true, 1},
                                    {false, true, false, 50},            {true, false, true, -5},
                                    {false, false, true, INT32_MIN}};
    for (const ll::head_options& o : all) {
        const std::string head = ll::head_title("T.TAP", "SCSI2TAP", "0.02", kWhen) + ll::head_option_lines(o);
        // A second head follows the first, behind a comment rule, with a copy count of 3 that none
        // of the options above has. A reader that went on to the later head would therefore fail
        // on copy_count in every round.
        const std::string log = ll::stored(head + ll::comment_rule() + "Options are as follows:\n" +
                                           ll::head_option_lines({true, true, true, 3}));
        // Fresh in each round, so that a value from the round before cannot pass for one that was
        // read.
        ll::head_options got{};
        // ASSERT leaves the test here, since the fields are worth comparing only after a
        // successful read.
        ASSERT_TRUE(ll::read_head(log, got)) << head;
        EXPECT_EQ(got.no_rewind, o.no_rewind);
        EXPECT_EQ(got.append_log, o.append_log);
        EXPECT_EQ(got.double_tapemark, o.double_tapemark);
        EXPECT_EQ(got.copy_count, o.copy_count);
    }
    // Fixed-block mode's line comes last, behind the appending line when
    // there is one; a variable-block copy's head has none.
    for (const ll::head_options& o : {ll::head_options{false, false, false, ll::kCopyAll, 512},
                                      ll::head_options{false, true, true, 9, 1024}}) {
        const std::string head = ll::head_option_lines(o);
        // The search includes the two leading blanks and the newline, so the option must stand on
        // a complete line of its own.
        EXPECT_NE(head.find("  Fixed-block mode, " + std::to_string(o.fixed_length) + " bytes a block.\n"),
                  std::string::npos);
        ll::head_options got{};
        // There is no title here, only the options line and what follows it: read_head finds the
        // head without one. The added newline puts an empty line behind the last option.
        ASSERT_TRUE(ll::read_head(ll::stored("Options are as follows:\n" + head + "\n"), got)) << head;
        EXPECT_EQ(got.fixed_length, o.fixed_length);
        EXPECT_EQ(got.append_log, o.append_log);
    }
    // Default options have no fixed length, so the line has to be absent rather than written with
    // 0, a length that parse does not accept either.
    EXPECT_EQ(ll::head_option_lines({}).find("Fixed"), std::string::npos);
    ll::head_options got{};
    // The same kind of head as above but without stored, so its lines lack the carriage return.
    EXPECT_FALSE(ll::read_head(ll::head_title("T.TAP", "P", "0.02", kWhen) + ll::head_option_lines({}), got))
        << "LF line ends only";
    // Each of these option lines is valid by itself; the copy count standing before the rewind
    // line is what makes the head unreadable.
    EXPECT_FALSE(ll::read_head(ll::stored("Options are as follows:\n  Copy all blocks.\n  Rewind at beginning and "
                                          "end.\n  Copy until EOD.\n"),
                               got))
        << "lines out of order";
    // The text stops inside the second option, as in a log whose writing broke off; the rewind
    // line before it is not enough for a head.
    EXPECT_FALSE(ll::read_head(ll::stored("Options are as follows:\n  Rewind at beginning and end.\n  Copy all bl"), got))
        << "head cut off";
}

// The head's time as head_title was given it, whatever the image's name
// holds; none without a head.
TEST(log_head_lines, give_back_their_time) {
    std::string when;
    // Ends in a newline, as the time passed to head_title does elsewhere; the value expected back
    // is without it.
    const std::string t = "Sat Feb 03 04:05:06 2001\n";
    // The image's name contains " on ", the same words that stand before the time. The title reads
    // "a on b.TAP created by ... on Sat Feb 03 ...", so splitting it at the first " on " would
    // return part of the name.
    ASSERT_TRUE(ll::read_head_time(ll::stored(ll::head_title("a on b.TAP", "SCSI2TAP", "0.02", t) +
                                              ll::head_option_lines({})),
                                   when));
    EXPECT_EQ(when, "Sat Feb 03 04:05:06 2001");
    // The options line is there but no title stands before it, so there is no time to give back.
    // Only the return value is checked, since the string still holds the time from the read above.
    EXPECT_FALSE(ll::read_head_time(ll::stored("Options are as follows:\n  Copy all blocks.\n"), when));
    EXPECT_FALSE(ll::read_head_time(ll::stored("T.TAP created by P 1 on Sat Feb 03 04:05:06 2001\n"), when))
        << "no options line behind it";
}

}  // namespace
