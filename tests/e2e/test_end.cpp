// SPDX-License-Identifier: MIT
// How a copy ends on standard error: an incomplete copy says why and what it
// kept, a drive that refuses the first READ gets a hint, a terminal gets the
// summary of every copy; standard output, the log and the status stay the
// classic ones.
#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;

namespace {

// Runs the copy program as a child process against an emulated tape drive and compares how its
// output streams end. A table row supplies the tape, the drive's faults and the options; the test
// body writes the tape and a bus file into a fresh directory, runs the copy there, then checks the
// status, the tail of standard output and the error stream. The last test gives the child a
// terminal for standard error and puts the expected summary together itself. Texts that several
// rows share are kept in the constants ahead of the table.
const char kHint[] =
    "Hint: a drive that refuses the first READ may be set to fixed-block mode; this program reads in "
    "variable-block mode (on Linux: mt -f /dev/nstN setblk 0), and `mt status` shows the drive's mode.\n";

struct end_case {
    const char* name;
    const char* tape;           // mktap description
    const char* faults;         // the drive's bus-file lines
    // These go before the name T, which the test body appends.
    std::vector<std::string> options;
    int status;
    // Compared as a suffix, so a row may start at whichever line matters to it.
    std::string console_end;    // how standard output ends (times masked)
    // Compared for equality, so an empty string demands silence.
    std::string err;            // the whole error stream
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// end_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const end_case& c, std::ostream* os) { *os << c.name; }

const std::string kDone = "\nAll Done - T.TAP and T.LOG written!\n";
// `<TIME>` is what mask_times leaves in place of a clock time. This ends in an empty line and
// kDone starts with a newline, so joining the two gives two empty lines.
const std::string kFinished = "Finished reading at <TIME>\n\n";

class copy_end : public ::testing::TestWithParam<end_case> {};

TEST_P(copy_end, says_why_on_standard_error_only) {
    const end_case& c = GetParam();
    temp_dir dir;
    make_tape(dir / "src.tap", c.tape);
    // The fault lines follow the tape line and apply to the drive it sets up; an empty string
    // leaves that drive without faults.
    write_file(dir / "bus", std::string("tape 0 src.tap\n") + c.faults);
    std::vector<std::string> args = c.options;
    args.push_back("T");
    // Standard input holds a one-line comment, "c", and the lone dot that ends it.
    const outcome r = run(scsi2tap(args, "sim:" + (dir / "bus"), dir.path), "c\n.\n");
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.err;
    const std::string out = mask_times(r.out);
    // This must stop the test: the sizes are unsigned, so for a shorter output the subtraction
    // below would wrap and substr would throw.
    ASSERT_GE(out.size(), c.console_end.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.console_end.size()), c.console_end);
    EXPECT_EQ(r.err, c.err);
    // The log holds none of the new words.
    EXPECT_EQ(read_file(dir / "T.LOG").find("Incomplete"), std::string::npos);
}

// Byte counts are blocks times 512: 8 blocks give 4096, 10 give 5120. Each fault strikes before
// the first tapemark, so items equal blocks. A drive gone not ready is not rewound, while a failed
// READ is followed by "Rewinding...". The same sense data at block 0 and at block 3 differ in the
// hint alone.
INSTANTIATE_TEST_SUITE_P(
    cases, copy_end,
    ::testing::Values(
        end_case{"drive_gone_not_ready_after_8_of_25", "25x512 tm tm eom", "not-ready at 8\n", {}, 0,
                 "8 x 512 bytes\nDrive went not-ready.  Exiting.\n" + kFinished + kDone,
                 "\nIncomplete copy: the drive went not ready at block 8; T.TAP keeps 8 items (8 blocks, 0 tapemarks, "
                 "4096 bytes). Exit status 0; --strict makes it 5.\n"},
        end_case{"not_ready_with_strict", "25x512 tm tm eom", "not-ready at 8\n", {"--strict"},
                 exit_status::kIncomplete, "Drive went not-ready.  Exiting.\n" + kFinished + kDone,
                 "\nIncomplete copy: the drive went not ready at block 8; T.TAP keeps 8 items (8 blocks, 0 tapemarks, "
                 "4096 bytes). Exit status 5 (--strict).\n"},
        end_case{"not_ready_without_rewind_counts_the_items_read", "25x512 tm tm eom", "not-ready at 8\n", {"-r"}, 0,
                 "Drive went not-ready.  Exiting.\n" + kFinished + kDone,
                 "\nIncomplete copy: the drive went not ready after 8 items read; T.TAP keeps 8 items (8 blocks, "
                 "0 tapemarks, 4096 bytes). Exit status 0; --strict makes it 5.\n"},
        end_case{"fixed_block_drive_refuses_the_first_read", "25x512 tm tm eom", "sense at 0 5 0x24 0x00\n", {}, 0,
                 "\nError 5 hit at block 0\n\n" + kFinished + "\nRewinding...\n" + kDone,
                 "\nIncomplete copy: the READ at block 0 ended in Error 5: ILLEGAL REQUEST, additional sense 24/00 "
                 "(invalid field in the command); T.TAP keeps 0 items (0 blocks, 0 tapemarks, 0 bytes). Exit status "
                 "0; --strict makes it 5.\n" +
                     std::string(kHint)},
        end_case{"illegal_request_later_is_no_block_mode_matter", "25x512 tm tm eom", "sense at 3 5 0x24 0x00\n", {},
                 0, "\nError 5 hit at block 3\n\n" + kFinished + "\nRewinding...\n" + kDone,
                 "\nIncomplete copy: the READ at block 3 ended in Error 5: ILLEGAL REQUEST, additional sense 24/00 "
                 "(invalid field in the command); T.TAP keeps 3 items (3 blocks, 0 tapemarks, 1536 bytes). Exit "
                 "status 0; --strict makes it 5.\n"},
        end_case{"hardware_error_mid_tape", "25x512 tm tm eom", "sense at 10 4 0x44\n", {"-t", "--strict"},
                 exit_status::kIncomplete, "\nError 4 hit at block 10\n\n" + kFinished + "\nRewinding...\n" + kDone,
                 "\nIncomplete copy: the READ at block 10 ended in Error 4: HARDWARE ERROR, additional sense 44/00 "
                 "(internal target failure); T.TAP keeps 10 items (10 blocks, 0 tapemarks, 5120 bytes). Exit status "
                 "5 (--strict).\n"},
        // The READ of block 5 never completes: aborted at its time-out (no
        // real time passes on the virtual clock).
        end_case{"aborted_read", "25x512 tm tm eom", "clock virtual\nhang read 5\n", {}, 0,
                 "\nError 11 hit at block 5\n\n" + kFinished + "\nRewinding...\n" + kDone,
                 "\nIncomplete copy: the READ at block 5 ended in Error 11: it failed without sense data (aborted at "
                 "its time-out, or a transport error); T.TAP keeps 5 items (5 blocks, 0 tapemarks, 2560 bytes). Exit "
                 "status 0; --strict makes it 5.\n"},
        end_case{"complete_copy_on_a_pipe_says_nothing", "25x512 tm tm eom", "", {"-t"}, 0,
                 "\nDouble tapemark -- stopping.\n\n" + kFinished + "\nRewinding...\n" + kDone, ""}),
    support::case_name());

// The summary every copy ends with at a terminal, as ddrescue's does; the
// standard output stays what it is.
TEST(copy_end_at_a_terminal, summary_of_every_copy) {
    // The same tape is copied twice, once whole and once with the drive failing at block 8.
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete" : "not ready at 8");
        temp_dir dir;
        make_tape(dir / "src.tap", "25x512 tm 3x100 tm tm eom");
        write_file(dir / "bus", std::string("tape 0 src.tap\n") + (complete ? "" : "not-ready at 8\n"));
        command o = scsi2tap({"-t", "--no-progress", "T"}, "sim:" + (dir / "bus"), dir.path);
        // Set before the child is made from this description. Standard output is not switched to a
        // terminal.
        o.stderr_terminal = true;
        child p(o);
        p.send("c\n.\n");
        const outcome r = p.finish();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nAll Done - T.TAP and T.LOG written!\n"), std::string::npos) << r.out;
        // A terminal's line ends arrive as CR LF.
        std::string err = r.err;
        // Erases just the CR and keeps the LF. Each pass removes one pair, so the search runs dry
        // and the loop ends.
        for (std::size_t at; (at = err.find("\r\n")) != std::string::npos;) err.erase(at, 1);
        // The whole tape has 25 + 3 = 28 blocks, 25 x 512 + 3 x 100 = 13100 bytes and 3 tapemarks.
        // The failing run stops inside the first file: 8 x 512 = 4096 bytes and no tapemark.
        const std::string counts = complete ? "  28 blocks, 13100 bytes, 0 error records, 3 tapemarks; "
                                            : "  8 blocks, 4096 bytes, 0 error records, 0 tapemarks; ";
        // Ends right where the elapsed time begins, because what follows differs from run to run.
        const std::string head = "\n" + std::string(complete ? "" : "Incomplete copy: the drive went not ready at "
                                                                    "block 8; T.TAP keeps 8 items (8 blocks, 0 "
                                                                    "tapemarks, 4096 bytes). Exit status 0; --strict "
                                                                    "makes it 5.\n") +
                                 "Copy summary:\n  image T.TAP, log T.LOG\n" + counts;
        // The checks below search from head.size(), which means something only once the head has
        // matched.
        ASSERT_EQ(err.substr(0, head.size()), head) << err;
        // The time and the rate close it: "0.1 s, 118.0 kB/s".
        EXPECT_NE(err.find(" s, ", head.size()), std::string::npos) << err;
        EXPECT_EQ(err.back(), '\n');
        // The first newline after the head is also the last character, so the summary closes on
        // this line and nothing follows it.
        EXPECT_EQ(err.find('\n', head.size()), err.size() - 1) << err;
    }
}

}  // namespace
