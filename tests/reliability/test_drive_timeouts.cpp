// SPDX-License-Identifier: MIT
// Hung and slow drives under the bus's virtual clock: every kind of command
// that the program sends is given up at its time-out (30 seconds, 120 once
// the first rewind has been sent), the copy goes on or ends as it should,
// and a completion that comes after the abort changes nothing.  The log's
// two time texts, read from the same clock, tell how long the copy took.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>

#include <unistd.h>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

namespace {

using namespace support;

const char kClock[] = "clock virtual 1000000000\ntrace trace.txt\n";

struct timeout_case {
    const char* name;
    const char* tape;                 // src.tap
    const char* bus;                  // the devices (behind the clock and trace lines)
    std::vector<std::string> args;
    std::vector<std::string> log;     // pieces of the log, in this order
    int items;                        // the tape's first items in the image; -1 all
    long min_seconds, max_seconds;    // from the log header to the finish line
    const char* aborted;              // the command given up ("cdb=08."), or ""
    std::size_t aborts;
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const timeout_case& c, std::ostream* os) { *os << c.name; }

class TimedOut : public testing::TestWithParam<timeout_case> {};

TEST_P(TimedOut, CommandIsGivenUpAtItsTimeOut) {
    const timeout_case& c = GetParam();
    temp_dir dir;
    const std::string tape = read_file(make_tape(dir / "src.tap", c.tape));
    write_file(dir / "bus", std::string(kClock) + c.bus);
    std::vector<std::string> args = c.args;
    args.push_back("OUT");
    const outcome r = run(scsi2tap(args, "sim:bus", dir.path), ".\n");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.out << r.err;

    const std::string log = readable_log(read_file(dir / "OUT.LOG"));
    std::size_t at = 0;
    for (const std::string& piece : c.log) {
        const std::size_t found = log.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "\"" << piece << "\" in order in\n" << log;
        if (found != std::string::npos) at = found + piece.size();
    }
    const long seconds = log_seconds(read_file(dir / "OUT.LOG"));
    EXPECT_GE(seconds, c.min_seconds);
    EXPECT_LE(seconds, c.max_seconds);

    const std::size_t items = c.items < 0 ? item_ends(tape).size() : std::size_t(c.items);
    EXPECT_TRUE(same_bytes(read_file(dir / "OUT.TAP"), first_items(tape, items)));
    EXPECT_EQ(run_tapcheck(dir / "OUT.TAP"), tapcheck_status::kSound);

    const std::vector<std::string> commands = executed_commands(read_file(dir / "trace.txt"));
    std::size_t aborted = 0;
    for (const auto& line : commands)
        if (line.find("status=aborted") != std::string::npos) {
            ++aborted;
            EXPECT_NE(line.find(c.aborted), std::string::npos) << line;
        }
    EXPECT_EQ(aborted, c.aborts);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, TimedOut,
    testing::Values(
        timeout_case{"HungReadAfterTheRewind", "2x512 tm 3x512", "tape 0 src.tap\nhang read 2\n", {},
                     {"2 x 512 bytes\n", "\nError 11 hit at block 2\n"}, 2, 120, 150, "cdb=08.", 1},
        timeout_case{"HungReadWithoutRewinding", "2x512 tm 3x512", "tape 0 src.tap\nhang read 2\n", {"-r"},
                     {"2 x 512 bytes\n", "\nError 11 hit at block 2\n"}, 2, 30, 60, "cdb=08.", 1},
        // A slow drive within the time-out is simply waited for.
        timeout_case{"SlowReadWithinTheLongTimeOut", "3x512", "tape 0 src.tap\nlatency read 120\n", {},
                     {"3 x 512 bytes\n", "\nEnd of data hit at 3\n"}, -1, 4 * 120, 4 * 120 + 40, "", 0},
        timeout_case{"SlowReadBeyondTheLongTimeOut", "3x512", "tape 0 src.tap\nlatency read 122\n", {},
                     {"\nError 11 hit at block 0\n"}, 0, 120, 150, "cdb=08.", 1},
        timeout_case{"SlowReadWithinTheShortTimeOut", "3x512", "tape 0 src.tap\nlatency read 30\n", {"-r"},
                     {"3 x 512 bytes\n", "\nEnd of data hit at 3\n"}, -1, 4 * 30, 4 * 30 + 40, "", 0},
        // Full-length blocks end with GOOD and no sense data: one that comes
        // in during the last look at the clock must not be taken for a
        // time-out (the drive has moved past it).
        timeout_case{"BlockArrivingAtTheTimeOutIsKept", "3x65000 tm", "tape 0 src.tap\nlatency read 31\n", {"-r"},
                     {"3 x 65000 bytes\n", "Tapemark hit at block 4\n"}, -1, 4 * 31, 5 * 31 + 40, "", 0},
        timeout_case{"SlowReadBeyondTheShortTimeOut", "3x512", "tape 0 src.tap\nlatency read 32\n", {"-r"},
                     {"\nError 11 hit at block 0\n"}, 0, 30, 60, "cdb=08.", 1},
        // Without a block number the copy still goes on: nothing is lost.
        // The drive is asked once; the log counts the items read from there.
        timeout_case{"HungReadPosition", "2x512 tm 512", "tape 0 src.tap\nhang read-position\n", {},
                     {"2 x 512 bytes\n", "Tapemark hit at block 3\n", "1 x 512 bytes\n", "\nEnd of data hit at 4\n"},
                     -1, 121, 121 + 40, "cdb=34.", 1},
        timeout_case{"HungReadPositionDuringRetries", "3x512 tm 3x512",
                     "tape 0 src.tap\nhang read-position\nmarginal at 1 2\n", {"--retries", "3"},
                     {"1 x 512 bytes\n", "\nRetry 1 of 3 at block 2: MEDIUM ERROR",
                      "\nRetry 2 of 3 at block 2: MEDIUM ERROR", "\nBlock at 2 read on retry 2\n",
                      "2 x 512 bytes\nTapemark hit at block 4\n", "\nEnd of data hit at 7\n"},
                     -1, 121, 121 + 40, "cdb=34.", 1},
        // Both rewinds are given up after 120 seconds and the drive is reset;
        // the copy in between is whole.
        timeout_case{"HungRewind", "2x512 tm", "tape 0 src.tap\nhang rewind\n", {},
                     {"\nRewinding tape.\n", "2 x 512 bytes\n", "Tapemark hit at block 3\n"}, -1, 120, 150,
                     "cdb=01.", 2},
        // The scan gives up a drive that does not answer INQUIRY and goes
        // on to the next one.
        timeout_case{"HungInquiryDuringTheScan", "4x80 tm", "tape 0 src.tap\nhang inquiry\ntape 1 src.tap\n", {},
                     {"4 x 80 bytes\n", "Tapemark hit at block 5\n"}, -1, 0, 40, "cdb=12.", 1}),
    support::case_name());

TEST(TimedOut, HungRewindIsFollowedByADeviceReset) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x512 tm");
    write_file(dir / "bus", std::string(kClock) + "tape 0 src.tap\nhang rewind\n");
    const outcome r = run(scsi2tap({"OUT"}, "sim:bus", dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone));
    // Each abort of a rewind is followed by the reset of its drive.
    const std::vector<std::string> lines = lines_with(read_file(dir / "trace.txt"));
    std::size_t resets = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("cdb=01.") == std::string::npos || lines[i].find("status=aborted") == std::string::npos)
            continue;
        ASSERT_LT(i + 2, lines.size());
        EXPECT_NE(lines[i + 1].find("abort status=01"), std::string::npos) << lines[i + 1];
        EXPECT_NE(lines[i + 2].find("target=0 reset status=01"), std::string::npos) << lines[i + 2];
        ++resets;
    }
    EXPECT_EQ(resets, 2u);
}

TEST(TimedOut, InquiryOfTheOnlyDriveLeavesNoDriveToCopyFrom) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x512 tm");
    write_file(dir / "bus", std::string(kClock) + "tape 0 src.tap\nhang inquiry\n");
    const outcome r = run(scsi2tap({"OUT"}, "sim:bus", dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kNoDrive));
    EXPECT_NE(r.out.find("No ASPI-accessible tape drives were found."), std::string::npos) << r.out;
    EXPECT_FALSE(exists(dir / "OUT.TAP"));
}

// A drive that never answers TEST UNIT READY is waited for, one time-out
// after another, until the operator gives up (before any file exists).
TEST(TimedOut, HungTestUnitReadyIsRetriedUntilTheOperatorStops) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x512 tm");
    write_file(dir / "bus", std::string(kClock) + "tape 0 src.tap\nhang test-unit-ready\n");
    child p(scsi2tap({"OUT"}, "sim:bus", dir.path));
    ASSERT_TRUE(p.wait_until([&] { return count_of(p.out(), "Waiting for source tape ready...\n") >= 3; }, 60));
    p.signal(SIGINT);
    const outcome r = p.finish();
    EXPECT_TRUE(r.signalled);
    EXPECT_FALSE(exists(dir / "OUT.TAP"));
    const std::vector<std::string> commands = executed_commands(read_file(dir / "trace.txt"));
    EXPECT_GE(count_lines(commands, "cdb=00.00.00.00.00.00 flags=00 len=0 status=aborted"), 3u);
    EXPECT_EQ(count_lines(commands, "cdb=08."), 0u);
}

// CPU seconds the process `pid` has used so far (user and system).
double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command's name, which may hold blanks: state is
    // the 3rd field, utime and stime the 14th and 15th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A drive that answers TEST UNIT READY at once, and never ready (no tape, or
// a test that always fails): each wait tests again after a pause, one line
// for each failed test, instead of a flood of lines and commands at full
// CPU.  On the real clock.
TEST(ReadyWait, PausesBetweenTestsOfADriveThatAnswersAtOnce) {
    const char* const buses[] = {"tape 0\n", "tape 0 src.tap\nfail test-unit-ready\n"};
    for (const char* bus : buses) {
        SCOPED_TRACE(bus);
        temp_dir dir;
        make_tape(dir / "src.tap", "2x512 tm");
        write_file(dir / "bus", bus);
        child p(scsi2tap({"OUT"}, "sim:bus", dir.path));
        ASSERT_TRUE(p.wait_until([&] { return count_of(p.out(), "Waiting for source tape ready...\n") >= 1; }, 30))
            << p.out() << p.err();
        const auto started = std::chrono::steady_clock::now();
        const double cpu_before = cpu_seconds(p.pid());
        p.wait_until([] { return false; }, 2.0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double cpu = cpu_seconds(p.pid()) - cpu_before;
        const std::size_t lines = count_of(p.out(), "Waiting for source tape ready...\n");
        // One test (and line) every half second, at least.
        EXPECT_GE(lines, 2u);
        EXPECT_LE(double(lines), 1 + seconds / 0.5 + 1) << "in " << seconds << " s";
        EXPECT_LT(cpu, 0.5 * seconds) << "CPU seconds while waiting";
        p.signal(SIGKILL);
        p.finish();
        EXPECT_FALSE(exists(dir / "OUT.TAP"));
    }
}

// Completions that arrive after the abort, at each of the next moments:
// the next drive's INQUIRY data stay its own.
TEST(LateCompletion, OfAnAbortedInquiryLeavesTheNextDrivesData) {
    for (int latency = 32; latency <= 40; ++latency) {
        SCOPED_TRACE("INQUIRY latency " + std::to_string(latency));
        temp_dir dir;
        make_tape(dir / "src.tap", "2x512 tm");
        write_file(dir / "bus", std::string(kClock) + "tape 0 src.tap\nvendor LATE\nlatency inquiry " +
                                    std::to_string(latency) + "\ntape 1 src.tap\nvendor ONTIME\n");
        const outcome r = run(scsi2tap({"OUT"}, "sim:bus", dir.path), ".\n");
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone));
        EXPECT_NE(r.out.find("1 tape drives were found."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  ONTIME  "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("LATE"), std::string::npos) << r.out;
        EXPECT_EQ(run_tapcheck(dir / "OUT.TAP"), tapcheck_status::kSound);
    }
}

// ... and the requests after an aborted READ (the READ POSITION for its
// error line, the final rewind) keep their own status and data.
TEST(LateCompletion, OfAnAbortedReadLeavesTheFollowingRequests) {
    for (int latency = 122; latency <= 127; ++latency) {
        SCOPED_TRACE("READ latency " + std::to_string(latency));
        temp_dir dir;
        const std::string tape = read_file(make_tape(dir / "src.tap", "3x512 tm"));
        write_file(dir / "bus", std::string(kClock) + "tape 0 src.tap\nlatency read " + std::to_string(latency) + "\n");
        const outcome r = run(scsi2tap({"OUT"}, "sim:bus", dir.path), ".\n");
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone));
        EXPECT_NE(readable_log(read_file(dir / "OUT.LOG")).find("\nError 11 hit at block 0\n"), std::string::npos);
        EXPECT_TRUE(same_bytes(read_file(dir / "OUT.TAP"), first_items(tape, 0)));
        const std::string trace = read_file(dir / "trace.txt");
        EXPECT_EQ(count_of(trace, " reset status="), 0u) << "a request after the abort failed:\n" << trace;
        const std::vector<std::string> commands = executed_commands(trace);
        ASSERT_FALSE(commands.empty());
        EXPECT_NE(commands.back().find("cdb=01."), std::string::npos);
        EXPECT_NE(commands.back().find("status=01"), std::string::npos);
    }
}

}  // namespace
