// SPDX-License-Identifier: MIT
// The console as scripts and operators meet it while a copy runs: the
// progress line on a terminal (also tape after tape of a changer run), a
// pipe that keeps every line after kill -9, and the copy's record after an
// interruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

namespace {

using namespace support;

// The copy of these tests: `args` and OUT, on the bus file `bus` of `dir`.
command copy_options(const std::string& dir, const std::string& bus, std::vector<std::string> args = {}) {
    args.push_back("OUT");
    return scsi2tap(args, "sim:" + bus, dir);
}

// Slow enough that a copy lasts a few redraws of the progress line.
const char kSlowBus[] = "tape 0 src.tap\nlatency read 0.04\n";

struct progress_case {
    const char* name;
    bool terminal;                   // standard error a terminal
    std::vector<std::string> args;
    bool shown;
};

void PrintTo(const progress_case& c, std::ostream* os) { *os << c.name; }

class Progress : public testing::TestWithParam<progress_case> {};

TEST_P(Progress, OnStandardErrorOnlyAndErasedAtTheEnd) {
    const progress_case& c = GetParam();
    temp_dir dir;
    make_tape(dir / "src.tap", "40x512 tm 5x700 tm tm");
    write_file(dir / "bus", kSlowBus);
    std::vector<std::string> args = c.args;
    args.push_back("-t");
    command o = copy_options(dir.path, "bus", args);
    o.stderr_terminal = c.terminal;
    child p(o);
    p.send("progress\n.\n");
    const outcome r = p.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string log = read_file(dir / "OUT.LOG");
    EXPECT_EQ(log.find("MB/s"), std::string::npos);
    EXPECT_EQ(r.out.find("MB/s"), std::string::npos);
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_EQ(log.find('\033'), std::string::npos);
    if (!c.shown) {
        EXPECT_EQ(r.err.find("MB/s"), std::string::npos) << r.err;
        return;
    }
    const std::size_t first = r.err.find("\r\033[Kfile 1  blocks ");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" bytes ", first), std::string::npos);
    EXPECT_NE(r.err.find(" MB/s  00:00:0", first), std::string::npos) << r.err;
    // The last thing on standard error takes the line away again, but for
    // the summary a terminal gets at the end.
    const std::string erase = "\r\033[K";
    const std::size_t summary = r.err.rfind("Copy summary:");
    EXPECT_EQ(summary != std::string::npos, c.terminal) << r.err;
    // A terminal's line ends arrive as CR LF.
    const std::string progress = r.err.substr(0, summary);
    const std::string end = c.terminal ? erase + "\r\n" : erase;
    ASSERT_GE(progress.size(), end.size());
    EXPECT_EQ(progress.substr(progress.size() - end.size()), end);
    // Redrawn at most twice a second: a copy of about two seconds draws it a few times.
    EXPECT_LE(count_of(progress, "MB/s"), 2 * (log_seconds(log) + 1) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Progress,
    testing::Values(progress_case{"terminal", true, {}, true},
                    progress_case{"pipe", false, {}, false},
                    progress_case{"pipe_with_progress_option", false, {"--progress"}, true},
                    progress_case{"terminal_with_no_progress", true, {"--no-progress"}, false}),
    support::case_name());

TEST(ConsolePipe, HoldsEveryLinePrintedBeforeKill9) {
    temp_dir dir;
    make_tape(dir / "src.tap", "5x512 tm 5x600 tm 5x700 tm 40x800 tm tm");
    write_file(dir / "bus", kSlowBus);
    child p(copy_options(dir.path, "bus", {"-t"}));
    p.send("kill -9 while reading\n.\n");
    // Only a console that reaches the pipe line by line shows this in time.
    ASSERT_TRUE(p.wait_until([&] { return p.out().find("Tapemark hit at block 12\n") != std::string::npos; }, 30))
        << p.out();
    p.signal(SIGKILL);
    const outcome r = p.finish();
    EXPECT_TRUE(r.signalled);
    for (const char* line : {"1 tape drives were found.\n", "Reading...\n\n", "5 x 512 bytes\n",
                             "Tapemark hit at block 6\n", "5 x 600 bytes\n", "Tapemark hit at block 12\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing from:\n" << r.out;
    // What the console says of the copy, the log says the same way; the log
    // may lag behind: it goes to the kernel in whole lines at the image's
    // pace (at least once a second), and report() prints on the console
    // first.
    const std::string console = r.out.substr(r.out.find("Reading...\n\n"));
    const std::string log = readable_log(read_file(dir / "OUT.LOG"));
    const std::string logged = log.substr(log.find("Reading...\n\n"));
    const std::size_t common = std::min(console.size(), logged.size());
    EXPECT_EQ(logged.substr(0, common), console.substr(0, common));
}

TEST(CopyRecord, WrittenAfterAnInterruption) {
    temp_dir dir;
    make_tape(dir / "src.tap", "3x512 tm 60x513 tm tm");
    write_file(dir / "bus", kSlowBus);
    child p(copy_options(dir.path, "bus", {"-t", "--strict"}));
    p.send("interrupted\n.\n");
    ASSERT_TRUE(p.wait_until([&] { return readable_log(read_file(dir / "OUT.LOG")).find("Tapemark hit") != std::string::npos; },
                             30));
    p.signal(SIGINT);
    const outcome r = p.finish();
    EXPECT_EQ(r.status, exit_status::on_signal(SIGINT)) << r.err;
    const nlohmann::json j = nlohmann::json::parse(read_file(dir / "OUT.json"));
    EXPECT_EQ(j["stop"]["reason"], "signal");
    EXPECT_EQ(j["stop"]["signal"], SIGINT);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["exit_status"], 130);
    EXPECT_EQ(j["files"][0]["blocks"], 3);
    EXPECT_FALSE(exists(dir / "OUT.json.tmp"));
    EXPECT_EQ(std::system(("cd '" + dir.path + "' && sha256sum -c OUT.sha256 >/dev/null 2>&1").c_str()), 0);
}

// One drawing of the progress line, as read back from the terminal.
struct progress_line {
    unsigned file;
    std::uint64_t blocks, bytes;
    double rate;   // MB/s
    long seconds;  // elapsed
    std::string text;
};

// Every progress line drawn on `err`, per tape of a changer run: the lines
// after "Slot N: moving it into the drive." up to the next such line belong
// to slot N.  Lines before the first slot's are kept under slot 0.
std::map<unsigned, std::vector<progress_line>> progress_per_slot(const std::string& err) {
    static const std::regex event(
        "Slot ([0-9]+): moving it into the drive\\.|"
        "\r\033\\[Kfile ([0-9]+)  blocks ([0-9]+)  bytes ([0-9]+)  ([0-9]+\\.[0-9]) MB/s  ([0-9]{2}):([0-9]{2}):([0-9]{2})");
    std::map<unsigned, std::vector<progress_line>> lines;
    unsigned slot = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), event); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (m[1].matched) {
            slot = unsigned(std::stoul(m[1]));
            lines[slot];
            continue;
        }
        lines[slot].push_back({unsigned(std::stoul(m[2])), std::stoull(m[3]), std::stoull(m[4]), std::stod(m[5]),
                               std::stol(m[6]) * 3600 + std::stol(m[7]) * 60 + std::stol(m[8]), m.str().substr(4)});
    }
    return lines;
}

// Each tape of a changer run has its own progress line: blocks, bytes, rate
// and elapsed time count from that tape's start, not from the run's.
TEST(Progress, EachTapeOfAChangerRunCountsFromItsOwnStart) {
    constexpr std::uint64_t kBlocks = 2000, kLength = 512;
    temp_dir dir;
    for (const char* name : {"one.tap", "two.tap", "three.tap"})
        make_tape(dir / name, std::to_string(kBlocks) + "x" + std::to_string(kLength) + " tm tm eom");
    // Two seconds or more a tape: each tape's line is drawn a few times.
    write_file(dir / "lib.bus",
               "tape 1\n  latency read 0.001\n"
               "changer 4\n  slot 1 one.tap\n  slot 2 two.tap\n  slot 3 three.tap\n  drive 1\n");
    command o = scsi2tap({"--changer", "--progress", "shelf"}, "sim:" + (dir / "lib.bus"), dir.path);
    o.stderr_terminal = true;
    child p(o);
    p.send(".\n");
    const outcome r = p.finish(180);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;

    const std::map<unsigned, std::vector<progress_line>> lines = progress_per_slot(r.err);
    EXPECT_EQ(lines.count(0), 0u) << "a progress line before the first tape:\n" << r.err;
    for (unsigned slot : {1u, 2u, 3u}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        ASSERT_EQ(lines.count(slot), 1u) << r.err;
        const std::vector<progress_line>& drawn = lines.at(slot);
        ASSERT_GE(drawn.size(), 2u) << "too few redraws to tell: the bus is too fast for this test";
        std::string shown;  // the tape's lines, for the messages
        std::uint64_t most_blocks = 0, most_bytes = 0;
        const progress_line* too_fast = nullptr;
        for (const progress_line& l : drawn) {
            shown += "  " + l.text + "\n";
            EXPECT_EQ(l.file, 1u);
            most_blocks = std::max(most_blocks, l.blocks);
            most_bytes = std::max(most_bytes, l.bytes);
            // The rate is measured over at least the half second since the
            // line before (or since the tape's start): never more than the
            // tape's bytes so far in half a second.
            if (!too_fast && l.rate > double(l.bytes) / 0.5 / 1e6 + 0.05) too_fast = &l;
        }
        EXPECT_LE(most_blocks, kBlocks) << "lines drawn:\n" << shown;
        EXPECT_LE(most_bytes, kBlocks * kLength) << "lines drawn:\n" << shown;
        EXPECT_EQ(too_fast, nullptr) << "a rate its bytes cannot give; lines drawn:\n" << shown;
        // Drawn half a second after the tape's start at the earliest; a clock
        // carried over from the tape before would show that tape's seconds.
        EXPECT_LE(drawn.front().seconds, 1) << "lines drawn:\n" << shown;
    }
}

}  // namespace
