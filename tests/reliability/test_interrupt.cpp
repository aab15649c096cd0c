// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM at chosen moments of a copy on the emulated bus: the
// copy stops after the request in progress, the finish runs as always, and
// nothing already read is missing from the image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <iterator>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

namespace {

using namespace support;

// The tape of these tests: long enough that no signal comes after its end.
const char kTape[] = "3x1000 tm 40x999 tm 40x1000 tm";

struct interrupt_case {
    const char* name;
    const char* drive;                 // bus lines for the drive behind "tape 0 src.tap"
    bool comment;                      // the comment is typed (else the program waits at its prompt)
    std::function<bool(const std::string& dir)> moment;
    int sig;
    const char* event;                 // a log line that comes before the stop line, or ""
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const interrupt_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> commands_of(const std::string& dir) {
    return executed_commands(read_file(dir + "/trace.txt"));
}

// True once the drive has completed `n` commands whose trace holds `cdb`.
std::function<bool(const std::string&)> after(std::size_t n, const std::string& cdb) {
    return [n, cdb](const std::string& dir) { return count_lines(commands_of(dir), cdb) >= n; };
}
std::function<bool(const std::string&)> log_shows(const std::string& text) {
    return [text](const std::string& dir) {
        return readable_log(read_file(dir + "/OUT.LOG")).find(text) != std::string::npos;
    };
}

class Interrupted : public testing::TestWithParam<interrupt_case> {};

TEST_P(Interrupted, StopsCleanlyWithNothingLost) {
    const interrupt_case& c = GetParam();
    temp_dir dir;
    const std::string tape = read_file(make_tape(dir / "src.tap", kTape));
    write_file(dir / "bus", std::string("trace trace.txt\ntape 0 src.tap\n") + c.drive + "\n");

    child p(scsi2tap({"OUT"}, "sim:bus", dir.path));
    if (c.comment) p.send("tape of the reliability tests\n.\n");
    ASSERT_TRUE(p.wait_until([&] { return c.moment(dir.path); }, 60)) << p.out() << p.err();
    p.signal(c.sig);
    const outcome r = p.finish();

    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::on_signal(c.sig))) << r.err;
    EXPECT_NE(r.out.find("All Done - OUT.TAP and OUT.LOG written!"), std::string::npos) << r.out;

    // Every block the drive delivered is in the image, in order, and the
    // image is closed by the end-of-medium word.
    const std::vector<std::string> commands = commands_of(dir.path);
    const std::size_t reads = count_lines(commands, "cdb=08.");
    EXPECT_EQ(count_lines(commands, "status=aborted"), 0u);
    EXPECT_EQ(run_tapcheck(dir / "OUT.TAP"), tapcheck_status::kSound);
    EXPECT_TRUE(same_bytes(read_file(dir / "OUT.TAP"), first_items(tape, reads))) << reads << " reads";

    // The log is complete: the stop line once, then the finish line last.
    const std::string log = readable_log(read_file(dir / "OUT.LOG"));
    const std::string stop = "\nInterrupted by signal " + std::to_string(c.sig) + " -- stopping.\n";
    EXPECT_EQ(count_of(log, stop), 1u) << log;
    const std::string finish = "\nFinished reading at <TIME>\n\n";
    ASSERT_GE(log.size(), finish.size());
    EXPECT_EQ(log.substr(log.size() - finish.size()), finish) << log;
    EXPECT_LT(log.find(stop), log.find(finish));
    if (*c.event) {
        EXPECT_LT(log.find(c.event), log.find(stop)) << log;
    }

    // The final rewind is the last thing the drive was told to do.
    ASSERT_FALSE(commands.empty());
    EXPECT_NE(commands.back().find("cdb=01."), std::string::npos) << commands.back();
    EXPECT_NE(commands.back().find("status=01"), std::string::npos) << commands.back();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Interrupted,
    testing::Values(
        interrupt_case{"DuringASlowRead", "latency read 0.2", true, after(3, "cdb=08."), SIGINT, "3 x 1000 bytes"},
        interrupt_case{"TerminatedDuringASlowRead", "latency read 0.2", true, after(5, "cdb=08."), SIGTERM,
                       "Tapemark hit at block 4"},
        // A hang-up (SSH drop, terminal closed) and the quit key finish the
        // files like SIGINT does.
        interrupt_case{"HungUpDuringASlowRead", "latency read 0.2", true, after(5, "cdb=08."), SIGHUP,
                       "Tapemark hit at block 4"},
        interrupt_case{"QuitDuringASlowRead", "latency read 0.2", true, after(3, "cdb=08."), SIGQUIT, "3 x 1000 bytes"},
        // TEST UNIT READY opens every block's read: a signal then falls
        // between two blocks.
        interrupt_case{"BetweenBlocks", "latency test-unit-ready 0.1", true, after(6, "cdb=08."), SIGINT,
                       "Tapemark hit at block 4"},
        // The second READ POSITION after a tapemark fetches the block number
        // of the tapemark's line.
        interrupt_case{"DuringTheTapemarksPosition", "latency read-position 0.3", true, after(1, "cdb=34."), SIGINT,
                       "Tapemark hit at block 4"},
        // Just behind the first rewind, before the first block's READ.
        interrupt_case{"AtTheFirstRead", "latency read 0.5", true, log_shows("\nReading...\n"), SIGINT,
                       "\nReading...\n"}),
    support::case_name());

// A signal before the first READ (the comment being typed, the first
// rewind) stops the copy before anything is written: an earlier copy's
// files keep their bytes and their time, none are made, the drive is not
// read, and the status is the signal's.
struct before_case {
    const char* name;
    const char* drive;          // bus lines behind "tape 0 src.tap"
    bool comment;               // typed, else the program waits at the prompt
    const char* console_shows;  // the moment: this text on standard output
    bool earlier_copy;          // OUT.* of an earlier copy are there
};

void PrintTo(const before_case& c, std::ostream* os) { *os << c.name; }

class BeforeTheFirstRead : public testing::TestWithParam<before_case> {};

struct file_state {
    bool exists = false;
    std::string bytes;
    timespec mtime{};
};
file_state state_of(const std::string& path) {
    file_state f;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.bytes = read_file(path);
    f.mtime = st.st_mtim;
    return f;
}

TEST_P(BeforeTheFirstRead, LeavesEveryFileAsItWas) {
    const before_case& c = GetParam();
    temp_dir dir;
    make_tape(dir / "src.tap", kTape);
    const char* const files[] = {"OUT.TAP", "OUT.LOG", "OUT.json", "OUT.sha256"};
    if (c.earlier_copy) {
        write_file(dir / "bus", "tape 0 src.tap\n");
        ASSERT_EQ(run(scsi2tap({"OUT"}, "sim:bus", dir.path), "the earlier copy\n.\n").status, 0);
        // An hour back, so that any write would show.
        for (const char* f : files) {
            const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / f).c_str(), times, 0), 0) << f;
        }
    }
    std::vector<file_state> before;
    for (const char* f : files) before.push_back(state_of(dir / f));
    write_file(dir / "bus", std::string("trace trace.txt\ntape 0 src.tap\n") + c.drive + "\n");

    child p(scsi2tap({"OUT"}, "sim:bus", dir.path));
    if (c.comment) p.send("a comment never logged\n.\n");
    ASSERT_TRUE(p.wait_until([&] { return p.out().find(c.console_shows) != std::string::npos; }, 60)) << p.out();
    p.signal(SIGINT);
    const outcome r = p.finish();

    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::on_signal(SIGINT))) << r.err;
    EXPECT_EQ(r.err, "\nStopped by signal 2 before the first READ: nothing was written; OUT.TAP and OUT.LOG are as "
                     "they were.\n");
    EXPECT_EQ(r.out.find("Reading..."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("All Done"), std::string::npos) << r.out;
    for (std::size_t i = 0; i < std::size(files); ++i) {
        const file_state now = state_of(dir / files[i]);
        EXPECT_EQ(now.exists, before[i].exists) << files[i];
        EXPECT_TRUE(now.bytes == before[i].bytes) << files[i];
        EXPECT_EQ(now.mtime.tv_sec, before[i].mtime.tv_sec) << files[i];
        EXPECT_EQ(now.mtime.tv_nsec, before[i].mtime.tv_nsec) << files[i];
    }
    EXPECT_EQ(count_lines(commands_of(dir.path), "cdb=08."), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, BeforeTheFirstRead,
    testing::Values(
        // Typing the comment: the prompt's read ends at the signal.
        before_case{"AtTheCommentPromptOverAnEarlierCopy", "", false, "---\n", true},
        before_case{"AtTheCommentPromptWithoutFiles", "", false, "---\n", false},
        before_case{"DuringTheFirstRewindOverAnEarlierCopy", "latency rewind 0.5", true, "\nRewinding tape.\n", true},
        before_case{"DuringTheFirstRewindWithoutFiles", "latency rewind 0.5", true, "\nRewinding tape.\n", false}),
    support::case_name());

// Before the files exist a signal ends the program as the system does:
// nothing is left behind and the drive is never read.
TEST(Interrupted, AtTheDrivePromptLeavesNoFiles) {
    temp_dir dir;
    make_tape(dir / "a.tap", "10x512 tm");
    make_tape(dir / "b.tap", "10x512 tm");
    write_file(dir / "bus", "trace trace.txt\ntape 0 a.tap\ntape 1 b.tap\n");
    child p(scsi2tap({"OUT"}, "sim:bus", dir.path));
    ASSERT_TRUE(p.wait_until([&] { return p.out().find("Please enter the number of the source drive") != std::string::npos; }, 60))
        << p.out();
    p.signal(SIGINT);
    const outcome r = p.finish();
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.status, killed_by(SIGINT));
    EXPECT_FALSE(exists(dir / "OUT.TAP"));
    EXPECT_FALSE(exists(dir / "OUT.LOG"));
    const std::vector<std::string> commands = commands_of(dir.path);
    EXPECT_EQ(count_lines(commands, "cdb=08."), 0u);
    EXPECT_EQ(count_lines(commands, "cdb=01."), 0u);
}

// A second signal while the finish waits for the final rewind ends the
// program at once; the image and the log are on disk, complete, already.
TEST(Interrupted, SecondSignalDuringTheFinalRewindKeepsBothFilesComplete) {
    temp_dir dir;
    const std::string tape = read_file(make_tape(dir / "src.tap", kTape));
    write_file(dir / "bus", "trace trace.txt\ntape 0 src.tap\nlatency read 0.05\nlatency rewind 2\n");
    child p(scsi2tap({"-c", "OUT"}, "sim:bus", dir.path));
    p.send(".\n");
    ASSERT_TRUE(p.wait_until([&] { return count_lines(commands_of(dir.path), "cdb=08.") >= 6; }, 60));
    p.signal(SIGINT);
    const auto finished = log_shows("Finished reading at");
    ASSERT_TRUE(p.wait_until([&] { return finished(dir.path); }, 60));
    p.signal(SIGINT);
    const outcome r = p.finish();
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::on_signal(SIGINT)));

    const std::vector<std::string> commands = commands_of(dir.path);
    EXPECT_EQ(count_lines(commands, "cdb=01."), 1u) << "the final rewind was waited for";
    const std::string image = read_file(dir / "OUT.TAP");
    const std::string log = read_file(dir / "OUT.LOG");
    const std::size_t reads = count_lines(commands, "cdb=08.");
    EXPECT_EQ(run_tapcheck(dir / "OUT.TAP"), tapcheck_status::kSound);
    const std::string copied = first_items(tape, reads);
    EXPECT_TRUE(same_bytes(image.substr(0, copied.size()), copied));
    // With -c the log record, the log as stored, closes the image.
    ASSERT_GE(image.size(), log.size() + 4);
    EXPECT_TRUE(same_bytes(image.substr(image.size() - log.size() - 4, log.size()), log));
    EXPECT_NE(readable_log(log).find("Interrupted by signal 2 -- stopping."), std::string::npos);
}

}  // namespace
