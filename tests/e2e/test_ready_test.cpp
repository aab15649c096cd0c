// SPDX-License-Identifier: MIT
// --no-ready-test on the emulated bus: each READ goes alone, and the copy
// is the default copy in everything else: console, log, image, exit status,
// the record's stop; a drive that goes not ready is learnt from the READ
// with the same line and stop as from a failed TEST UNIT READY.  The same
// for the verify pass, retries, fixed-block reading, a resume's re-reads
// and a changer run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;
using nlohmann::json;

namespace {

bool is(const std::string& line, const char* opcode) {
    return line.find(std::string("exec cdb=") + opcode + ".") != std::string::npos;
}

// The executed commands of the trace sent to `target`.
std::vector<std::string> commands_to(const std::string& trace, unsigned target) {
    std::vector<std::string> out;
    for (const std::string& line : executed_commands(trace))
        if (line.find("target=" + std::to_string(target) + " ") != std::string::npos) out.push_back(line);
    return out;
}

std::vector<std::string> without_tests(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const std::string& c : commands)
        if (!is(c, "00")) out.push_back(c);
    return out;
}

// Where the READs stand among the commands: how many there are, how many
// come right after a TEST UNIT READY, and how many of those are not the
// first READ behind a REWIND (whose ready wait ends in a test).
struct read_places {
    unsigned reads = 0, after_test = 0, after_test_not_behind_rewind = 0;
};
read_places places(const std::vector<std::string>& commands) {
    read_places p;
    bool rewound = false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (is(commands[i], "01")) rewound = true;
        if (!is(commands[i], "08")) continue;
        ++p.reads;
        if (i > 0 && is(commands[i - 1], "00")) {
            ++p.after_test;
            if (!rewound) ++p.after_test_not_behind_rewind;
        }
        rewound = false;
    }
    return p;
}

// The default order: a TEST UNIT READY before every READ.  With the
// option: none, but the ready wait behind a rewind.
void expect_bus_order(const std::vector<std::string>& by_default, const std::vector<std::string>& alone) {
    const read_places d = places(by_default), o = places(alone);
    EXPECT_GT(d.reads, 0u);
    EXPECT_EQ(d.after_test, d.reads) << "by default every READ comes after a TEST UNIT READY";
    EXPECT_EQ(o.after_test_not_behind_rewind, 0u) << "with --no-ready-test the READs go alone";
}

struct run_result {
    outcome r;
    std::string out, log, image, trace;
    json record;
};

run_result copy(const temp_dir& dir, const std::string& tape, const std::string& faults,
                std::vector<std::string> args, const std::string& input) {
    make_tape(dir / "src.tap", tape);
    write_file(dir / "bus", "trace trace.txt\ntape 0 src.tap\n" + faults);
    args.push_back("T");
    run_result x;
    x.r = run(scsi2tap(args, "sim:" + (dir / "bus"), dir.path), input);
    x.out = mask_times(x.r.out);
    x.log = readable_log(read_file(dir / "T.LOG"));
    x.image = read_file(dir / "T.TAP");
    x.trace = read_file(dir / "trace.txt");
    x.record = json::parse(read_file(dir / "T.json"));
    return x;
}

struct order_case {
    const char* name;
    const char* tape;   // mktap description
    const char* faults; // bus-file lines of the drive
    std::vector<std::string> args;
    int status;
    const char* said;       // a line the console and the log must hold
    // The drive goes not ready for good: the default learns it from a failed
    // TEST UNIT READY, the option from one READ more.
    bool learnt_by_read = false;
};
void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

class ready_test_order : public ::testing::TestWithParam<order_case> {};

TEST_P(ready_test_order, reads_alone_with_the_same_copy) {
    const order_case& c = GetParam();
    temp_dir a, b;
    const run_result d = copy(a, c.tape, c.faults, c.args, "A comment.\n.\n");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--no-ready-test");
    const run_result o = copy(b, c.tape, c.faults, args, "A comment.\n.\n");

    ASSERT_EQ(d.r.status, exit_status::seen(c.status)) << d.r.err;
    EXPECT_EQ(o.r.status, d.r.status) << o.r.err;
    EXPECT_EQ(o.out, d.out);
    EXPECT_EQ(o.r.err, d.r.err);
    EXPECT_EQ(o.log, d.log);
    // The same items and records; the log record behind them holds the
    // log, whose times are the copy's own.
    EXPECT_EQ(item_list(o.image), item_list(d.image));
    EXPECT_EQ(record_data(o.image), record_data(d.image));
    EXPECT_EQ(readable_log(log_record(o.image)), readable_log(log_record(d.image)));
    EXPECT_NE(d.out.find(c.said), std::string::npos) << d.out;
    EXPECT_NE(d.log.find(c.said), std::string::npos) << d.log;

    EXPECT_EQ(d.record["options"]["no_ready_test"], false);
    EXPECT_EQ(o.record["options"]["no_ready_test"], true);
    EXPECT_EQ(o.record["stop"], d.record["stop"]);
    EXPECT_EQ(o.record["complete"], d.record["complete"]);
    EXPECT_EQ(o.record["recovery"], d.record["recovery"]);
    EXPECT_EQ(o.record["verify"], d.record["verify"]);
    EXPECT_EQ(o.record["events"], d.record["events"]);

    const std::vector<std::string> dc = commands_to(d.trace, 0), oc = commands_to(o.trace, 0);
    expect_bus_order(dc, oc);
    // Nothing else on the bus changes; a drive gone not ready costs the
    // option the READ that learns it, where the default's test failed.
    std::vector<std::string> want = without_tests(dc);
    if (c.learnt_by_read) {
        ASSERT_FALSE(dc.empty());
        EXPECT_TRUE(is(dc.back(), "00") && dc.back().find("status=01") == std::string::npos) << dc.back();
        ASSERT_FALSE(oc.empty());
        EXPECT_TRUE(is(oc.back(), "08")) << oc.back();
        want.push_back(oc.back());
    }
    EXPECT_EQ(without_tests(oc), want);
}

INSTANTIATE_TEST_SUITE_P(
    copies, ready_test_order,
    ::testing::Values(
        order_case{"whole_tape", "5x512 tm 3x80 tm 2x65000 tm tm eom", "", {"-t"}, exit_status::kDone,
                   "Tapemark hit at block 14\n"},
        order_case{"drive_gone_not_ready", "25x512 tm tm eom", "not-ready at 8\n", {}, exit_status::kDone,
                   "Drive went not-ready.  Exiting.\n", true},
        order_case{"not_ready_with_strict", "25x512 tm tm eom", "not-ready at 8\n", {"--strict"},
                   exit_status::kIncomplete, "Drive went not-ready.  Exiting.\n", true},
        order_case{"not_ready_at_the_first_read", "3x512 eom", "sense at 0 2 4 1\n", {"-c"}, exit_status::kDone,
                   "Drive went not-ready.  Exiting.\n"},
        // The READ itself answers NOT READY: the same either way.
        order_case{"one_read_not_ready", "6x512 eom", "sense at 3 2 4 1\n", {}, exit_status::kDone,
                   "Drive went not-ready.  Exiting.\n"},
        order_case{"long_and_short_blocks_read_again", "2x512 70000 100 eom", "short at 3 40 once\nmarginal at 1 1\n", {},
                   exit_status::kDone, "End of data hit"},
        order_case{"retries", "3x512 bad:512 2x512 eom", "marginal at 1 2\n", {"--retries", "2"},
                   exit_status::kDone, "End of data hit"},
        order_case{"verify", "4x512 tm 2x80 tm tm eom", "", {"-t", "--verify"}, exit_status::kDone,
                   "Verified 9 blocks: 0 differences"},
        order_case{"verify_finds_a_difference", "4x512 tm 2x80 tm tm eom", "unstable at 2\n", {"-t", "--verify"},
                   exit_status::kVerifyDiffers, "Verify: block 3 differs: "},
        // Fixed-block reading sends its READs (FIXED set, many blocks each) so too.
        order_case{"fixed_blocks", "300x512 tm 5x512 tm tm eom", "fixed-only\n", {"--fixed", "-t", "--verify"},
                   exit_status::kDone, "Verified 308 blocks: 0 differences"}),
    support::case_name());

// A resume's re-reads and the copy behind them go alone too.
TEST(ready_test, a_resume_reads_alone) {
    const char tape[] = "6x512 81 tm 2x81 512 tm tm eom";
    temp_dir dir;
    make_tape(dir / "src.tap", tape);
    write_file(dir / "stops", "tape 0 src.tap\nnot-ready at 5\n");
    write_file(dir / "bus", "trace trace.txt\ntape 0 src.tap\n");
    ASSERT_EQ(run(scsi2tap({"--no-ready-test", "-t", "T"}, "sim:" + (dir / "stops"), dir.path), ".\n").status, 0);
    const outcome r = run(scsi2tap({"--no-ready-test", "-t", "--resume", "T"}, "sim:" + (dir / "bus"), dir.path));
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string want = tape_image(tape);
    EXPECT_TRUE(same_bytes(read_file(dir / "T.TAP").substr(0, want.size()), want));
    const std::vector<std::string> cmds = commands_to(read_file(dir / "trace.txt"), 0);
    EXPECT_GT(places(cmds).reads, 5u);
    EXPECT_EQ(places(cmds).after_test_not_behind_rewind, 0u);
    EXPECT_EQ(json::parse(read_file(dir / "T.json"))["options"]["no_ready_test"], true);
}

// Every tape of a changer run is read so, and copied as without it.
TEST(ready_test, a_changer_run_reads_alone) {
    auto library = [](const temp_dir& dir) {
        make_tape(dir / "one.tap", "3x100 tm 2x50 tm tm eom");
        make_tape(dir / "two.tap", "4x512 tm eom");
        write_file(dir / "lib.bus", "trace trace.txt\ntape 1\nchanger 4\n  slot 1 one.tap barcode VOL001\n"
                                    "  slot 2 two.tap barcode VOL002\n  drive 1\n");
        return "sim:" + (dir / "lib.bus");
    };
    temp_dir a, b;
    const outcome d = run(scsi2tap({"--changer", "--verify", "shelf"}, library(a), a.path), "c\n.\n");
    const outcome o = run(scsi2tap({"--changer", "--verify", "--no-ready-test", "shelf"}, library(b), b.path), "c\n.\n");
    ASSERT_EQ(d.status, exit_status::seen(exit_status::kDone)) << d.err;
    EXPECT_EQ(o.status, d.status) << o.err;
    EXPECT_EQ(mask_times(o.out), mask_times(d.out));
    for (const char* base : {"shelf-VOL001", "shelf-VOL002"}) {
        SCOPED_TRACE(base);
        EXPECT_TRUE(same_bytes(read_file(b / (std::string(base) + ".TAP")), read_file(a / (std::string(base) + ".TAP"))));
        EXPECT_EQ(readable_log(read_file(b / (std::string(base) + ".LOG"))),
                  readable_log(read_file(a / (std::string(base) + ".LOG"))));
        const json rec = json::parse(read_file(b / (std::string(base) + ".json")));
        EXPECT_EQ(rec["options"]["no_ready_test"], true);
        EXPECT_EQ(rec["verify"]["differences"], 0);
    }
    const std::vector<std::string> dc = commands_to(read_file(a / "trace.txt"), 1);
    const std::vector<std::string> oc = commands_to(read_file(b / "trace.txt"), 1);
    expect_bus_order(dc, oc);
    EXPECT_EQ(without_tests(oc), without_tests(dc));
}

}  // namespace
