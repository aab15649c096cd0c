// SPDX-License-Identifier: MIT
// scsi2tap against an independent SCSI tape: tgt's virtual tape over iSCSI,
// in a tgtd of each test's own.  Tapes are written with iscsi-tape, copied
// with the program and compared with the image a faithful copy gives.
//
// tgt behaves in three ways a real drive need not, and none of them may
// change an image: on a short read it transfers the request minus the block
// rather than the block (the length comes from the sense information
// field), READ POSITION answers "block position unknown" with 0, and a block
// longer than the request comes as ILI with a negative information field but
// without data.
//
// The first of these cuts a block longer than half the request short (a
// 40,000-byte block read with 65,000 bytes asked brings its first 25,000);
// the residual says so, and the program reads such a block again with
// exactly its length, which tgt delivers whole.  A block longer than the
// request is read again whole; tgt's READ BLOCK LIMITS allow 1,048,576
// bytes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "app/program.h"
#include "app/resume/resume_check.h"
#include "manager/manager.h"
#include "platform/clock.h"
#include "scsi/aspi.h"
#include "scsi/block_read.h"
#include "scsi/changer.h"
#include "scsi/discovery.h"
#include "scsi/sense_text.h"
#include "common/scsi_defs.h"
#include "tests/support/cdb.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"
#include "tgt_server.h"
#include "tools/iscsi-tape/tape_description.h"

namespace {

constexpr char kIqn[] = "iqn.2024-01.org.scsi2tap.test:tapes";
constexpr std::uint32_t kRequest = 65000;

std::string image_of(const std::string& description) {
    std::vector<tape_description::item> items;
    std::string error;
    EXPECT_TRUE(tape_description::parse(description, items, error)) << error;
    return tape_description::image(items);
}

std::vector<std::uint8_t> block_of(const std::string& description, std::size_t index) {
    std::vector<tape_description::item> items;
    std::string error;
    EXPECT_TRUE(tape_description::parse(description, items, error)) << error;
    std::vector<std::uint8_t> b(items.at(index).length);
    tape_description::fill(items.at(index), b.data());
    return b;
}

// The request layer bound to a configuration loaded in this process.
struct loaded_manager {
    bool ok = false;
    std::string error;
    explicit loaded_manager(const std::string& config) {
        scsimgr::adapter_list list;
        if (!scsimgr::load(config, list, error)) return;
        scsimgr::install_adapters(std::move(list));
        aspi_reset_state();
        ok = aspi_open() == 1;
    }
    ~loaded_manager() {
        platform::clock_set_source({});
        scsimgr::shutdown();
        aspi_reset_state();
    }
};

struct reply {
    std::int16_t rc;
    std::uint8_t status;
    std::uint8_t sense[srb::kSenseAreaLength];
};

// One command on the shared request block, as the program sends it.
reply command(std::uint8_t adapter, std::uint8_t target, std::vector<std::uint8_t> cdb, std::uint8_t* data,
              std::uint32_t length, std::uint8_t flags) {
    clear_request();
    for (std::size_t i = 1; i < cdb.size(); ++i) request_block()[srb::kExecCdb + i] = cdb[i];
    reply r{};
    r.rc = scsi_command(request_block(), cdb[0], adapter, flags, target, data, length);
    r.status = request_status(request_block());
    std::memcpy(r.sense, sense_data(request_block()), sizeof r.sense);
    return r;
}

using support::read6;
const std::vector<std::uint8_t> kTestUnitReady = support::tur();
const std::vector<std::uint8_t> kRewind = support::rewind();
const std::vector<std::uint8_t> kReadPosition = support::read_position();

// Buffers for the in-process tests.  The far-address table keeps every
// region it registers, so they are static.
std::uint8_t buffer_a[kRequest];
std::uint8_t buffer_b[kRequest];

// The wait status of a forked copy, which is killed when it has not ended
// within a minute of `started` (`hung` then says so).
int reap_within(pid_t child, std::chrono::steady_clock::time_point started, bool* hung = nullptr) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (hung != nullptr) *hung = done == 0;
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return status;
}

class TgtTape : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        server_ = tgt::server::start(error);
        ASSERT_TRUE(server_) << error;
    }
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "tgtd's log:\n" << server_->log();
    }

    void add_tapes(const std::vector<unsigned>& luns) {
        std::string error;
        ASSERT_TRUE(server_->add_target(1, kIqn, luns, error)) << error;
    }
    void write_tape(unsigned lun, const std::string& description) {
        const support::outcome r =
            support::run(support::tool("iscsi-tape", {"write", server_->url(kIqn), std::to_string(lun), description}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string url() const { return server_->url(kIqn); }

    std::unique_ptr<tgt::server> server_;
};

// ---- copies with the program -----------------------------------------------

struct copy_case {
    const char* name;
    const char* tape;                 // what iscsi-tape writes
    std::vector<std::string> options;
    const char* copy;                 // the items a faithful copy records
    std::vector<std::string> said;    // what the copy must print and log
    const char* err = "";             // standard error: the end line of a copy that lost something
};

void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

class TgtCopy : public TgtTape, public ::testing::WithParamInterface<copy_case> {};

TEST_P(TgtCopy, ImageHoldsExactlyTheTape) {
    const copy_case& c = GetParam();
    add_tapes({1});
    write_tape(1, c.tape);
    support::temp_dir dir;
    std::vector<std::string> args = c.options;
    args.push_back("copy");
    const support::outcome r = support::run(support::scsi2tap(args, url(), dir.path), "iSCSI test tape\n.\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    std::string log = support::read_file(dir / "copy.LOG");
    log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
    for (const std::string& text : c.said) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\nnot on the console:\n" << r.out;
        EXPECT_NE(log.find(text), std::string::npos) << text << "\nnot in the log:\n" << log;
    }

    std::string expected = image_of(c.copy);
    const bool with_log = std::find(c.options.begin(), c.options.end(), "-c") != c.options.end();
    if (with_log) expected += tape_description::record(support::read_file(dir / "copy.LOG"));
    const std::string image = support::read_file(dir / "copy.TAP");
    EXPECT_EQ(support::item_list(image), support::item_list(expected));
    EXPECT_TRUE(support::same_bytes(image, expected));
}

const copy_case kCopies[] = {
    // 65000 fills the request (GOOD, no sense); a 1-byte block is recorded
    // as a tapemark, a 2-byte block as data; odd lengths get no pad byte.
    {"MixedBlockSizesToEndOfData", "3x10240 tm 2x512 2 1 7 tm tm 3 65000 seed=7 4x8191 20000 tm 32500",
     {}, "3x10240 tm 2x512 2 tm 7 tm tm 3 65000 seed=7 4x8191 20000 tm 32500", {"\nEnd of data hit at "},
     "\nIncomplete copy: read to the end of data with 1 block of 1 byte read as a tapemark at block 8 "
     "(--keep-1-byte-blocks records such blocks as data); copy.TAP keeps 20 items (15 blocks, 5 tapemarks, "
     "182020 bytes). Exit status 0; --strict makes it 5.\n"},
    // Kept, a 1-byte block is a 1-byte record, and breaks a row of
    // tapemarks for -t like any other block.
    {"OneByteBlocksKept", "3x10240 tm 2x512 2 1 7 tm tm 3 65000 seed=7 4x8191 20000 tm 32500",
     {"--keep-1-byte-blocks"}, "3x10240 tm 2x512 2 1 7 tm tm 3 65000 seed=7 4x8191 20000 tm 32500",
     {"\n2 x 512 bytes\n1 x 2 bytes\n1 x 1 bytes\n1 x 7 bytes\nTapemark hit at block 10\n"}},
    {"OneByteBlocksKeptWithDoubleTapemark", "1 2 1 1 2 3 4 tm 5 1 tm tm 7", {"--keep-1-byte-blocks", "-t"},
     "1 2 1 1 2 3 4 tm 5 1 tm tm",
     {"1 x 1 bytes\n1 x 2 bytes\n2 x 1 bytes\n1 x 2 bytes\n1 x 3 bytes\n1 x 4 bytes\nTapemark hit at block 8\n"
      "1 x 5 bytes\n1 x 1 bytes\nTapemark hit at block 11\nTapemark hit at block 12\n",
      "\nDouble tapemark -- stopping.\n"}},
    {"OneByteBlocksAreTapemarksByDefault", "1 2 1 1 2 3 4 tm 5 1 tm tm 7", {"-t"}, "tm 2 tm tm",
     {"Tapemark hit at block 1\n1 x 2 bytes\nTapemark hit at block 3\nTapemark hit at block 4\n",
      "\nDouble tapemark -- stopping.\n"},
     "\nIncomplete copy: read to the double tapemark with 3 blocks of 1 byte read as tapemarks at blocks 1, 3, 4 "
     "(--keep-1-byte-blocks records such blocks as data); copy.TAP keeps 4 items (1 block, 3 tapemarks, 2 bytes). "
     "Exit status 0; --strict makes it 5.\n"},
    {"DoubleTapemarkStops", "3x10240 tm 2x512 tm tm 100 tm", {"-t"}, "3x10240 tm 2x512 tm tm",
     {"\nDouble tapemark -- stopping.\n"}},
    {"CopyCountCountsReads", "2x512 tm 3x512", {"-n", "5"}, "2x512 tm 2x512",
     {"\nSpecified copy count met -- stopping.\n"}},
    {"LogAppendedBehindEndOfMedium", "2x512 tm 80", {"-c"}, "2x512 tm 80", {"\nEnd of data hit at "}},
    // Long blocks between short ones.  The request starts at 65,000 and
    // grows with each longer block; tgt cuts short the blocks longer than
    // half the request at the time (40,000 at 65,000; 65,000 at 65,536;
    // 600,000 at 1,048,576), and those alone are read again.  Positions are
    // the drive's after the block.
    {"LongBlocksBetweenShortOnes",
     "seed=11 80 40000 512 65000 3 65536 80 65000 512 2x262144 3 40000 65536 3 1048576 80 600000 tm 80", {},
     "seed=11 80 40000 512 65000 3 65536 80 65000 512 2x262144 3 40000 65536 3 1048576 80 600000 tm 80",
     {"\n1 x 80 bytes\n\nBlock at 2 read again: 25000 of 40000 bytes had arrived\n1 x 40000 bytes\n",
      "\nBlock of 65536 bytes at block 6 read whole; blocks up to that length are read from here\n",
      "\nBlock at 8 read again: 536 of 65000 bytes had arrived\n",
      "\nBlock of 262144 bytes at block 10 read whole; blocks up to that length are read from here\n"
      "2 x 262144 bytes\n1 x 3 bytes\n1 x 40000 bytes\n1 x 65536 bytes\n1 x 3 bytes\n",
      "\nBlock of 1048576 bytes at block 16 read whole; blocks up to that length are read from here\n",
      "\nBlock at 18 read again: 448576 of 600000 bytes had arrived\n1 x 600000 bytes\nTapemark hit at block 19\n",
      "\nEnd of data hit at 20\n"}},
};

INSTANTIATE_TEST_SUITE_P(Iscsi, TgtCopy, ::testing::ValuesIn(kCopies),
                         support::case_name());

// A tape written in fixed-block mode (MODE SELECT, then WRITE(6) with
// FIXED set and a count) is copied with --fixed, many blocks a READ, into
// the image a variable-block copy of the same tape gives, and that one too.
// The copies stop at the double tapemark: at the end of data tgt answers a
// fixed READ with MEDIUM ERROR 31/00 and does not move (tgt 1.0.85).
TEST_F(TgtTape, FixedBlockTapeIsCopiedWithFixedAsWithVariable) {
    add_tapes({1});
    const char kTape[] = "300x512 tm 129x512 tm 7x512 tm tm";
    const support::outcome w = support::run(
        support::tool("iscsi-tape", {"write-fixed", server_->url(kIqn), "1", "512", kTape}));
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    const std::string expected = image_of(kTape);
    support::temp_dir dir;
    const support::outcome fixed =
        support::run(support::scsi2tap({"--fixed", "-t", "fixed"}, url(), dir.path), "fixed\n.\n");
    ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_EQ(fixed.err, "");
    EXPECT_TRUE(support::same_bytes(support::read_file(dir / "fixed.TAP"), expected));
    std::string log = support::read_file(dir / "fixed.LOG");
    EXPECT_NE(log.find("  Fixed-block mode, 512 bytes a block.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("300 x 512 bytes\r\nTapemark hit at block 301\r\n129 x 512 bytes\r\n"), std::string::npos)
        << log;
    const support::outcome variable =
        support::run(support::scsi2tap({"--variable", "-t", "variable"}, url(), dir.path), "variable\n.\n");
    ASSERT_EQ(variable.status, 0) << variable.out << variable.err;
    EXPECT_TRUE(support::same_bytes(support::read_file(dir / "variable.TAP"), support::read_file(dir / "fixed.TAP")));
}

TEST_F(TgtTape, TwoTapeLunsAreListedAndTheChosenOneIsCopied) {
    add_tapes({1, 2});
    write_tape(1, "seed=1 3x700 tm");
    write_tape(2, "seed=2 2x900 tm 5");
    support::temp_dir dir;
    const support::outcome r =
        support::run(support::scsi2tap({"-r", "second"}, url(), dir.path), "2\nthe second tape\n.\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.out << r.err;
    // LUN 0 is tgt's controller, not a tape: two rows, IDs 1 and 2.
    EXPECT_NE(r.out.find("\n 1      0       1     IET          VIRTUAL-TAPE   "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n 2      0       2     IET          VIRTUAL-TAPE   "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2 tape drives were found.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPlease enter the number of the source drive, or 0 to quit -"), std::string::npos);
    EXPECT_TRUE(support::same_bytes(support::read_file(dir / "second.TAP"), image_of("seed=2 2x900 tm 5")));
}

// ---- time-out and abort ------------------------------------------------------

// The whole program in a child process whose clock runs one second per
// reading once tgtd has been stopped: the time-outs of 120 s pass in a few
// hundred polls.  The child stops tgtd itself, between the TEST UNIT READY
// and the READ of the fourth block, so that the request it loses is a READ.
TEST_F(TgtTape, StoppedTargetTimesOutTheReadAndTheCopyEndsCleanly) {
    add_tapes({1});
    write_tape(1, "8x4096 tm");
    support::temp_dir dir;
    static std::string config;
    config = url();
    const std::string trace = dir / "trace.txt";
    const pid_t tgtd = server_->pid();
    const auto started = std::chrono::steady_clock::now();

    support::write_file(dir / "input", ".\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.path.c_str()) != 0 || !std::freopen((dir / "input").c_str(), "r", stdin) ||
            !std::freopen((dir / "console").c_str(), "w", stdout) ||
            !std::freopen((dir / "errors").c_str(), "w", stderr))
            _exit(120);
        setenv("SCSIMGR_ISCSI_CONNECT_TIMEOUT", "2", 1);  // bounds the LUN reset after the failed rewind
        std::string ignored;
        scsimgr::set_trace_file(trace, ignored);
        static int reads = 0;
        static std::uint8_t previous = 0xFF;
        static bool stopped = false;
        static std::int64_t offset = 0;
        platform::clock_set_source([tgtd] {
            // The first reading of each request comes right after its
            // hand-over; a new opcode there is a new request.
            const std::uint8_t opcode =
                request_block()[srb::kCommand] == srb::kExecuteScsi ? request_block()[srb::kExecCdb] : 0xFF;
            const bool fresh = opcode != previous;
            previous = opcode;
            if (fresh && opcode == 0x08) ++reads;
            if (fresh && opcode == 0x00 && reads == 3 && !stopped) {
                // The TEST UNIT READY before the fourth READ: once it has
                // been answered, nothing is outstanding and the READ that
                // follows meets a stopped target.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (request_status(request_block()) == srb::kPending && std::chrono::steady_clock::now() < limit) {
                }
                kill(tgtd, SIGSTOP);
                stopped = true;
            }
            if (stopped) ++offset;
            return std::int64_t(std::time(nullptr)) + offset;
        });
        scsimgr::install(config.c_str());
        char arg0[] = "scsi2tap", arg1[] = "copy";
        char* argv[] = {arg0, arg1, nullptr};
        std::exit(program_main(2, argv));
    }
    bool hung = false;
    const int status = reap_within(child, started, &hung);
    server_->continue_process();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string console = support::read_file(dir / "console");
    ASSERT_FALSE(hung) << "the copy hung with the target stopped:\n" << console;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_status::seen(exit_status::kDone))
        << "wait status " << status << "\n" << console << support::read_file(dir / "errors");
    EXPECT_LT(seconds, 30.0);

    // Three blocks, then the lost READ ends the copy as an error: no data
    // record and no tapemark for it.
    EXPECT_NE(console.find("3 x 4096 bytes\n\nError 11 hit at block"), std::string::npos) << console;
    EXPECT_NE(console.find("\nAll Done - copy.TAP and copy.LOG written!\n"), std::string::npos) << console;
    EXPECT_TRUE(support::same_bytes(support::read_file(dir / "copy.TAP"), image_of("3x4096")));
    const std::string log = support::read_file(trace);
    EXPECT_NE(log.find("exec cdb=08.00.00.fd.e8.00 flags=08 len=65000 status=aborted"), std::string::npos) << log;
    // The final rewind meets the stopped target as well.
    EXPECT_NE(log.find("exec cdb=01.00.00.00.00.00 flags=00 len=0 status=aborted"), std::string::npos) << log;
}

// After an abort the program's buffer is never written, even when the
// target sends the data later, and the session goes on with exact data.
TEST_F(TgtTape, AbortedReadLeavesTheBufferAloneAndTheSessionGoesOn) {
    const std::string tape = "seed=3 6x30000";  // under half the request: whole
    add_tapes({1});
    write_tape(1, tape);
    loaded_manager m(url());
    ASSERT_TRUE(m.ok) << m.error;
    for (int i = 0; i < 5 && command(0, 1, kTestUnitReady, nullptr, 0, 0).rc != 0; ++i) {
    }
    ASSERT_EQ(command(0, 1, kRewind, nullptr, 0, 0).rc, 0);
    ASSERT_EQ(command(0, 1, kTestUnitReady, nullptr, 0, 0).rc, 0);

    std::int64_t virtual_now = 1000000;
    platform::clock_set_source([&virtual_now] { return virtual_now++; });
    server_->stop_process();
    std::memset(buffer_a, 0xAA, sizeof buffer_a);
    const reply lost = command(0, 1, read6(kRequest), buffer_a, kRequest, srb::kFlagDataIn);
    platform::clock_set_source({});
    EXPECT_EQ(lost.rc, -1);
    EXPECT_EQ(lost.status, srb::kAborted);
    server_->continue_process();

    // tgt executes the lost READ before it sees the abort, so the next READ
    // brings the second block or, had the abort won, the first.
    std::memset(buffer_b, 0xEE, sizeof buffer_b);
    const reply next = command(0, 1, read6(kRequest), buffer_b, kRequest, srb::kFlagDataIn);
    const read_decision d = decide_read(next.status, next.sense, kRequest);
    ASSERT_EQ(d.outcome, kOutcomeData);
    ASSERT_EQ(d.length, 30000);
    const std::vector<std::uint8_t> got(buffer_b, buffer_b + d.length);
    EXPECT_TRUE(got == block_of(tape, 1) || got == block_of(tape, 0));
    // By now the lost READ's data has arrived (it came before the answer to
    // the next READ); none of it reached the program's buffer.
    EXPECT_TRUE(std::all_of(buffer_a, buffer_a + kRequest, [](std::uint8_t b) { return b == 0xAA; }));
}

// ---- the emulated drive and tgt, side by side -------------------------------

struct step {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint32_t length;   // data-in length; 0 for none
};

// What the program would conclude from each step, one line per step: the
// outcome class of a READ as read_block decides it, with a digest of the
// delivered bytes; the status of any other command.
std::string transcript(std::uint8_t adapter, std::uint8_t target, const std::vector<step>& steps) {
    std::string out;
    for (const step& s : steps) {
        std::memset(buffer_a, 0xEE, sizeof buffer_a);
        const reply r = command(adapter, target, s.cdb, s.length ? buffer_a : nullptr, s.length,
                                s.length ? srb::kFlagDataIn : 0);
        out += s.name;
        out += ": ";
        if (s.cdb[0] != 0x08) {
            out += r.rc == 0 ? "good" : "failed, sense key " + std::to_string(r.sense[2] & 0x0F);
            out += "\n";
            continue;
        }
        const read_decision d = decide_read(r.status, r.sense, std::uint16_t(s.length));
        switch (d.outcome) {
        case kOutcomeData: out += "data " + std::to_string(d.length); break;
        case kOutcomeTapemark: out += "tapemark"; break;
        case kOutcomeEndOfData: out += "end of data"; break;
        default: out += "outcome " + std::to_string(d.outcome); break;
        }
        if (d.block_length > d.length) {
            // tgt sends no data for a block longer than the request; only
            // the length it reports is compared.
            out += " of a " + std::to_string(d.block_length) + "-byte block";
        } else if (d.outcome == kOutcomeData) {
            std::uint32_t h = 2166136261u;
            for (std::uint32_t i = 0; i < d.length; ++i) h = (h ^ buffer_a[i]) * 16777619u;
            out += " digest " + std::to_string(h);
        }
        out += "\n";
    }
    return out;
}

TEST_F(TgtTape, SameCommandsGiveTheSameOutcomesAsTheEmulatedDrive) {
    const std::string tape = "seed=5 3x10240 tm 2x512 2 1 65000 tm tm 700";
    add_tapes({1});
    write_tape(1, tape);
    support::temp_dir dir;
    support::write_file(dir / "tape.tap", image_of(tape));
    // Adapter 0 is the emulated bus with the drive at target 0, adapter 1
    // the iSCSI target with its tape at LUN 1.
    loaded_manager m("sim:" + (dir / "tape.tap") + ";" + url());
    ASSERT_TRUE(m.ok) << m.error;
    for (int i = 0; i < 3; ++i) {  // each side's unit attention, if any
        command(0, 0, kTestUnitReady, nullptr, 0, 0);
        command(1, 1, kTestUnitReady, nullptr, 0, 0);
    }

    std::vector<step> steps{{"REWIND", kRewind, 0}, {"TEST UNIT READY", kTestUnitReady, 0}};
    // Every item, then past the end of the data twice.
    for (int i = 0; i < 14; ++i) steps.push_back({"READ 65000", read6(kRequest), kRequest});
    steps.push_back({"REWIND", kRewind, 0});
    steps.push_back({"READ 100", read6(100), 100});        // a 10240-byte block: too long
    steps.push_back({"READ 10240", read6(10240), 10240});  // the next one fills the request
    steps.push_back({"READ 65000", read6(kRequest), kRequest});
    // tgt answers "position unknown" and 0: only the status is compared.
    steps.push_back({"READ POSITION", kReadPosition, 20});
    steps.push_back({"READ 65000", read6(kRequest), kRequest});  // the tapemark behind the blocks

    EXPECT_EQ(transcript(0, 0, steps), transcript(1, 1, steps));
}

// ---- --resume after an interruption ------------------------------------------

// The whole program in a child process, as scsi2tap runs it on `config`
// with `args`, in `dir` with `input` on standard input (the console goes to
// dir/console, standard error to dir/errors, the manager's trace to
// dir/trace.txt).  `at_read` is called at the hand-over of each READ, with
// its number from 1.  Gives the child's wait status.
int program_in_child(const support::temp_dir& dir, const std::string& config, std::vector<std::string> args,
                     const std::string& input, const std::function<void(int)>& at_read) {
    support::write_file(dir / "input", input);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (chdir(dir.path.c_str()) != 0 || !std::freopen((dir / "input").c_str(), "r", stdin) ||
            !std::freopen((dir / "console").c_str(), "w", stdout) ||
            !std::freopen((dir / "errors").c_str(), "w", stderr))
            _exit(120);
        std::string ignored;
        scsimgr::set_trace_file(dir / "trace.txt", ignored);
        int reads = 0;
        std::uint8_t previous = 0xFF;
        platform::clock_set_source([&at_read, &reads, &previous] {
            // The first reading of each request comes right after its
            // hand-over; a new opcode there is a new request (the copy sends
            // TEST UNIT READY before each READ).
            const std::uint8_t opcode =
                request_block()[srb::kCommand] == srb::kExecuteScsi ? request_block()[srb::kExecCdb] : 0xFF;
            const bool fresh = opcode != previous;
            previous = opcode;
            if (fresh && opcode == 0x08) at_read(++reads);
            return std::int64_t(std::time(nullptr));
        });
        static std::string installed;
        installed = config;
        scsimgr::install(installed.c_str());
        std::vector<char*> argv;
        static char name[] = "scsi2tap";
        argv.push_back(name);
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::exit(program_main(int(argv.size() - 1), argv.data()));
        _exit(121);  // program_main does not return
    }
    return reap_within(child, std::chrono::steady_clock::now());
}

// The trace's positioning commands (LOCATE, SPACE) with their SRB status.
std::vector<std::string> positioning(const std::string& trace) {
    std::vector<std::string> out;
    for (const std::string& line : support::executed_commands(trace)) {
        const std::size_t cdb = line.find("cdb=") + 4;
        const std::string op = line.substr(cdb, 2);
        if (op == "2b" || op == "11")
            out.push_back(line.substr(cdb, line.find(' ', cdb) - cdb) + line.substr(line.find(" status=")));
    }
    return out;
}

// How a drive without LOCATE is moved to item `index` of `description`:
// LOCATE refused (status 04), then, from the rewind, SPACE over the
// tapemarks before the item and over the blocks between the last of them and
// it, each complete (01).
std::vector<std::string> moves_to(const std::string& description, std::size_t index) {
    std::vector<tape_description::item> items;
    std::string error;
    EXPECT_TRUE(tape_description::parse(description, items, error)) << error;
    unsigned marks = 0, blocks = 0;
    for (std::size_t i = 0; i < index; ++i) {
        blocks = items.at(i).tapemark ? 0 : blocks + 1;
        marks += items.at(i).tapemark;
    }
    char b[64];
    std::snprintf(b, sizeof b, "2b.00.00.00.00.%02x.%02x.00.00.00 status=04", unsigned(index >> 8) & 0xFF,
                  unsigned(index) & 0xFF);
    std::vector<std::string> out{b};
    if (marks != 0) {
        std::snprintf(b, sizeof b, "11.01.00.%02x.%02x.00 status=01", marks >> 8, marks & 0xFF);
        out.push_back(b);
    }
    if (blocks != 0) {
        std::snprintf(b, sizeof b, "11.00.00.%02x.%02x.00 status=01", blocks >> 8, blocks & 0xFF);
        out.push_back(b);
    }
    return out;
}

// The first item a resume behind `kept` items of `description` reads again
// (the rule itself: tests/unit/test_resume_check.cpp).
std::size_t first_read_again(const std::string& description, std::size_t kept) {
    std::vector<tape_description::item> items;
    std::string error;
    EXPECT_TRUE(tape_description::parse(description, items, error)) << error;
    std::vector<resumed_item> image;
    for (const tape_description::item& it : items)
        image.push_back({it.tapemark ? resumed_item::tapemark : resumed_item::data, it.length, 0, 0});
    return std::size_t(checked_items(image, kept).first);
}

struct interruption {
    const char* name;
    int sig;   // SIGINT: the copy stops behind that READ; SIGKILL: the process ends with it on the wire
    int read;  // the READ at whose hand-over the signal comes
    int kept;  // the items the resumed copy keeps; 0: whatever reached the disk
};

void PrintTo(const interruption& c, std::ostream* os) { *os << c.name; }

class TgtResume : public TgtTape, public ::testing::WithParamInterface<interruption> {};

// Runs of 32,000-byte blocks (whole on tgt; 8 fill the image's buffer, so
// that a kill leaves some on the disk) around a file of short blocks.  tgt
// has no LOCATE and no block position: the resumed copy rewinds, spaces over
// the tapemarks and then over the blocks behind the last one to the image's
// last data records, and reads them and the items behind them again to
// compare them.
TEST_P(TgtResume, ResumedImageIsTheUninterruptedCopy) {
    const interruption& c = GetParam();
    const std::string tape = "seed=21 12x32000 tm 3x100 tm 25x32000 7 tm 4x999";
    add_tapes({1});
    write_tape(1, tape);
    const std::string input = "iSCSI test tape\n.\n";
    support::temp_dir ref, dir;
    const support::outcome whole = support::run(support::scsi2tap({"copy"}, url(), ref.path), input);
    ASSERT_EQ(whole.status, exit_status::seen(exit_status::kDone)) << whole.out << whole.err;
    ASSERT_TRUE(support::same_bytes(support::read_file(ref / "copy.TAP"), image_of(tape)));

    const int status = program_in_child(dir, url(), {"copy"}, input, [&c](int read) {
        if (read == c.read) raise(c.sig);
    });
    if (c.sig == SIGKILL) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_status::seen(exit_status::on_signal(c.sig)))
            << "wait status " << status << "\n" << support::read_file(dir / "console");
    }
    std::remove((dir / "trace.txt").c_str());

    const int resumed = program_in_child(dir, url(), {"--resume", "copy"}, "", [](int) {});
    const std::string console = support::read_file(dir / "console");
    ASSERT_TRUE(WIFEXITED(resumed) && WEXITSTATUS(resumed) == exit_status::kDone)
        << "wait status " << resumed << "\n" << console << support::read_file(dir / "errors");
    EXPECT_EQ(support::read_file(dir / "errors"), "");
    const std::string image = support::read_file(dir / "copy.TAP");
    EXPECT_EQ(support::item_list(image), support::item_list(image_of(tape)));
    EXPECT_TRUE(support::same_bytes(image, image_of(tape)));

    // The log is the uninterrupted copy's but for the resume line.
    std::string log = support::readable_log(support::read_file(dir / "copy.LOG"));
    unsigned long kept = 0;
    const std::size_t at = log.find("\nResumed at block ");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + at, "\nResumed at block %lu", &kept), 1);
    const std::size_t end = log.find('\n', at + 1);
    const std::string line = log.substr(at + 1, end - at - 1);
    EXPECT_EQ(line, "Resumed at block " + std::to_string(kept) + ": copy.TAP already held " + std::to_string(kept) +
                        " items");
    EXPECT_NE(console.find("\n" + line + "\n"), std::string::npos) << console;
    log.erase(at, end + 1 - at);
    EXPECT_EQ(log, support::readable_log(support::read_file(ref / "copy.LOG")));

    if (c.kept != 0) {
        EXPECT_EQ(kept, unsigned(c.kept));
    }
    ASSERT_GT(kept, 0u) << "nothing to resume behind";
    EXPECT_EQ(positioning(support::read_file(dir / "trace.txt")), moves_to(tape, first_read_again(tape, kept)));
}

INSTANTIATE_TEST_SUITE_P(
    Iscsi, TgtResume,
    ::testing::Values(
        // The 20th item is read and recorded, then the copy stops and
        // finishes both files; the last item is 2 blocks behind the second
        // tapemark.
        interruption{"SigintBehindARead", SIGINT, 20, 20},
        // The files hold what reached the disk: the image at least the
        // first 8 blocks, the log what it held when the last second began.
        interruption{"KillWithAReadOnTheWire", SIGKILL, 30, 0}),
    support::case_name());

// ---- a target that goes away -------------------------------------------------

// A target killed for good: the request that meets it waits while the
// manager logs in again, for SCSIMGR_ISCSI_LOST_TIMEOUT, then fails as
// "gone", and every later one fails so at once.  Each is said once.
TEST_F(TgtTape, KilledTargetIsGivenUpAfterTheLostTimeOutAndSaysSoOnce) {
    add_tapes({1});
    setenv("SCSIMGR_ISCSI_LOST_TIMEOUT", "2", 1);
    loaded_manager m(url());
    unsetenv("SCSIMGR_ISCSI_LOST_TIMEOUT");
    ASSERT_TRUE(m.ok) << m.error;
    command(0, 1, kTestUnitReady, nullptr, 0, 0);  // takes the unit attention of the new session
    ASSERT_EQ(command(0, 1, kTestUnitReady, nullptr, 0, 0).rc, 0);
    testing::internal::CaptureStderr();
    server_->kill_process();
    const auto t0 = std::chrono::steady_clock::now();
    const reply first = command(0, 1, kTestUnitReady, nullptr, 0, 0);
    const std::uint8_t first_host = request_block()[srb::kExecHostStatus];
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const reply second = command(0, 1, read6(kRequest), buffer_a, kRequest, srb::kFlagDataIn);
    const std::uint8_t second_host = request_block()[srb::kExecHostStatus];
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string err = testing::internal::GetCapturedStderr();
    // Failed, not aborted at the 30-second time-out.
    EXPECT_EQ(first.rc, -1);
    EXPECT_EQ(first.status, srb::kError);
    EXPECT_EQ(first_host, srb::kHostConnectionGone) << err;
    EXPECT_EQ(second.status, srb::kError);
    EXPECT_EQ(second_host, srb::kHostConnectionGone);
    EXPECT_GT(waited, 1.0);  // the logins were tried for the time allowed
    EXPECT_LT(seconds, 6.0);
    EXPECT_NE(err.find(std::string("SCSIMGR: iSCSI connection to target ") + kIqn + " at " + server_->portal() +
                       " lost: the target closed the connection; logging in again for up to "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string("SCSIMGR: iSCSI target ") + kIqn + " at " + server_->portal() +
                       " did not come back within 2 s"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(" lost", err.find(" lost") + 1), std::string::npos) << "said more than once:\n" << err;
    EXPECT_EQ(err.find("did not come back", err.find("did not come back") + 1), std::string::npos) << err;
}

// A target restarted while nothing was outstanding: the next request is not
// sent, it says that the connection was made again; the one after it runs.
TEST_F(TgtTape, RestartedTargetIsToldByTheNextRequestAndTheSessionGoesOn) {
    add_tapes({1});
    setenv("SCSIMGR_ISCSI_LOST_TIMEOUT", "20", 1);
    loaded_manager m(url());
    unsetenv("SCSIMGR_ISCSI_LOST_TIMEOUT");
    ASSERT_TRUE(m.ok) << m.error;
    command(0, 1, kTestUnitReady, nullptr, 0, 0);
    ASSERT_EQ(command(0, 1, kTestUnitReady, nullptr, 0, 0).rc, 0);
    testing::internal::CaptureStderr();
    std::string error;
    ASSERT_TRUE(server_->restart(error)) << error;
    ASSERT_TRUE(server_->add_target(1, kIqn, {1}, error, false)) << error;
    const reply told = command(0, 1, kTestUnitReady, nullptr, 0, 0);
    const std::uint8_t told_host = request_block()[srb::kExecHostStatus];
    command(0, 1, kTestUnitReady, nullptr, 0, 0);  // the new session's unit attention
    const reply after = command(0, 1, kTestUnitReady, nullptr, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.status, srb::kError);
    EXPECT_EQ(told_host, srb::kHostConnectionRestored);
    EXPECT_EQ(after.rc, 0);
    EXPECT_NE(err.find(std::string("SCSIMGR: iSCSI target ") + kIqn + " at " + server_->portal() + ": logged in again after "),
              std::string::npos)
        << err;
}

// ---- a target that goes away during a copy ---------------------------------

// What a copy in a child process did while tgtd went away.
struct lost_copy {
    int status = -1;
    bool hung = false;
    double seconds = 0;
    double cpu = 0;  // the child's user and system time
    std::string console, errors, log, image;
    nlohmann::json record;
};

// The program in a child process copies the tape at LUN 1.  Once the TEST
// UNIT READY before the fourth READ has been answered, the child waits for
// `act` (in this process) to do to tgtd what the case needs, so that the
// READ meets it; `then` runs here while the copy goes on.  The child is
// killed when it has not ended within a minute.
lost_copy copy_while(const std::string& config, const std::string& lost_timeout, std::vector<std::string> options,
                     const std::function<void()>& act, const std::function<void()>& then,
                     const support::temp_dir& dir) {
    static std::string url;
    url = config;
    int up[2], down[2];
    lost_copy out;
    if (pipe(up) != 0 || pipe(down) != 0) return out;
    support::write_file(dir / "input", ".\n");
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return out;
    if (child == 0) {
        if (chdir(dir.path.c_str()) != 0 || !std::freopen((dir / "input").c_str(), "r", stdin) ||
            !std::freopen((dir / "console").c_str(), "w", stdout) ||
            !std::freopen((dir / "errors").c_str(), "w", stderr))
            _exit(120);
        setenv("SCSIMGR_ISCSI_LOST_TIMEOUT", lost_timeout.c_str(), 1);
        setenv("SCSIMGR_ISCSI_CONNECT_TIMEOUT", "2", 1);
        static int to_parent = up[1], from_parent = down[0];
        static int reads = 0;
        static std::uint8_t previous = 0xFF;
        // Watches each request's hand-over until the moment comes, then
        // leaves the clock alone: the waits that follow are the program's own.
        platform::clock_set_source([] {
            const std::uint8_t opcode =
                request_block()[srb::kCommand] == srb::kExecuteScsi ? request_block()[srb::kExecCdb] : 0xFF;
            const bool fresh = opcode != previous;
            previous = opcode;
            if (fresh && opcode == 0x08) ++reads;
            if (fresh && opcode == 0x00 && reads == 3) {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (request_status(request_block()) == srb::kPending && std::chrono::steady_clock::now() < limit) {
                }
                char go = 1;
                if (write(to_parent, &go, 1) != 1 || read(from_parent, &go, 1) != 1) _exit(121);
                platform::clock_set_source({});
            }
            return std::int64_t(std::time(nullptr));
        });
        scsimgr::install(url.c_str());
        options.insert(options.begin(), "scsi2tap");
        options.push_back("copy");
        std::vector<char*> argv;
        for (std::string& o : options) argv.push_back(o.data());
        argv.push_back(nullptr);
        std::exit(program_main(int(argv.size() - 1), argv.data()));
    }
    close(up[1]);
    close(down[0]);
    char go = 0;
    if (read(up[0], &go, 1) == 1) {
        act();
        [[maybe_unused]] ssize_t n = write(down[1], &go, 1);
        then();
    }
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    while ((done = wait4(child, &status, WNOHANG, &usage)) == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.hung = done == 0;
    if (out.hung) {
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
    }
    close(up[0]);
    close(down[1]);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.console = support::read_file(dir / "console");
    out.errors = support::read_file(dir / "errors");
    out.log = support::read_file(dir / "copy.LOG");
    out.image = support::read_file(dir / "copy.TAP");
    const std::string record = support::read_file(dir / "copy.json");
    out.record = nlohmann::json::parse(record, nullptr, false);
    return out;
}

enum class target_fate { killed_and_restarted, stopped_too_long, stopped_briefly };

struct lost_case {
    const char* name;
    target_fate fate;
    std::vector<std::string> options;
    const char* lost_timeout;
    int status;
    std::vector<std::string> said;  // on standard error, in this order
    bool complete;
    const char* stop;
    const char* copy;               // the items the image holds
    double within;                  // seconds the whole run may take
};

void PrintTo(const lost_case& c, std::ostream* os) { *os << c.name; }

class TgtLost : public TgtTape, public ::testing::WithParamInterface<lost_case> {};

TEST_P(TgtLost, CopyStopsIncompleteOrGoesOnAsTheTargetAllows) {
    const lost_case& c = GetParam();
    const std::string tape = "8x4096 tm";
    add_tapes({1});
    write_tape(1, tape);
    support::temp_dir dir;
    tgt::server& server = *server_;
    std::function<void()> act, then = [] {};
    switch (c.fate) {
    case target_fate::killed_and_restarted:
        act = [&server] { server.kill_process(); };
        then = [&server] {
            std::string error;
            EXPECT_TRUE(server.restart(error)) << error;
            EXPECT_TRUE(server.add_target(1, kIqn, {1}, error, false)) << error;
        };
        break;
    case target_fate::stopped_too_long:
        act = [&server] { server.stop_process(); };
        break;
    case target_fate::stopped_briefly:
        act = [&server] { server.stop_process(); };
        then = [&server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            server.continue_process();
        };
        break;
    }
    const lost_copy r = copy_while(url(), c.lost_timeout, c.options, act, then, dir);
    server_->continue_process();
    const std::string all = r.console + r.errors;
    ASSERT_FALSE(r.hung) << all;
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << all;
    EXPECT_LT(r.seconds, c.within) << all;
    // A stopped target makes nothing spin.
    EXPECT_LT(r.cpu, 1.0) << all;

    std::size_t at = 0;
    for (const std::string& text : c.said) {
        const std::size_t found = r.errors.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << "\nnot (in this order) on standard error:\n" << r.errors;
        if (found != std::string::npos) at = found + text.size();
    }
    if (c.said.empty()) {
        EXPECT_EQ(r.errors, "");
    }
    EXPECT_NE(r.console.find("\nAll Done - copy.TAP and copy.LOG written!\n"), std::string::npos) << all;
    for (const std::string* text : {&r.console, &r.errors, &r.log})
        EXPECT_EQ(text->find("4294967295"), std::string::npos) << *text;

    ASSERT_TRUE(r.record.is_object()) << support::read_file(dir / "copy.json");
    EXPECT_EQ(r.record["complete"], c.complete) << r.record.dump(1);
    EXPECT_EQ(r.record["stop"]["reason"], c.stop) << r.record.dump(1);
    EXPECT_EQ(r.record["exit_status"], exit_status::seen(c.status)) << r.record.dump(1);
    // The image holds what the tape holds up to where the copy stopped:
    // no error record, nothing of another block.
    const std::string expected = image_of(c.copy);
    EXPECT_EQ(support::item_list(r.image), support::item_list(expected));
    EXPECT_TRUE(support::same_bytes(r.image, expected));
}

const std::string kLostAt = std::string("SCSIMGR: iSCSI connection to target ") + kIqn + " at 127.0.0.1:";

const lost_case kLostCases[] = {
    // tgt's tape starts again at its beginning and reports no positions: the
    // copy cannot tell where it stands and stops rather than guess.
    {"KilledAndRestarted", target_fate::killed_and_restarted, {}, "20", exit_status::kDone,
     {kLostAt, " lost: ", "; logging in again for up to ", ": logged in again after ",
      "\nError - the connection to the drive was lost during a read, and the drive cannot say where the tape "
      "stands (block position unknown): the copy stops after item 3, incomplete.\n"},
     false, "connection_lost", "3x4096", 30},
    {"KilledAndRestartedStrict", target_fate::killed_and_restarted, {"--strict"}, "20", exit_status::kIncomplete,
     {kLostAt, ": logged in again after ", "the copy stops after item 3, incomplete.\n"},
     false, "connection_lost", "3x4096", 30},
    // The READ fails once the target has been silent for the limit, pings
    // unanswered; the final rewind fails at once.
    {"StoppedLongerThanTheLimit", target_fate::stopped_too_long, {}, "3", exit_status::kDone,
     {kLostAt, " lost: no answer for 3 s; its requests fail from now on\n",
      "\nError - the connection to the drive was lost and not made again: the copy stops after item 3, "
      "incomplete.\n"},
     false, "connection_lost", "3x4096", 12},
    {"StoppedBrieflyAndContinued", target_fate::stopped_briefly, {}, "6", exit_status::kDone, {}, true,
     "end_of_data", "8x4096 tm", 20},
};

INSTANTIATE_TEST_SUITE_P(Iscsi, TgtLost, ::testing::ValuesIn(kLostCases), support::case_name());

// ---- the session while the program does not wait ----------------------------

// The program's thread takes the session's socket in while it waits for a
// command; the adapter's thread must take it back when the program stops
// waiting (at an operator prompt, say), or the target's pings go unanswered
// and the target drops the session: tgt pings every second here and gives
// up after one unanswered ping.
TEST_F(TgtTape, PingsAreAnsweredWhileTheProgramDoesNotWait) {
    add_tapes({1});
    std::string error;
    ASSERT_TRUE(server_->ping_sessions(1, 1, 1, error)) << error;
    loaded_manager m(url());
    ASSERT_TRUE(m.ok) << m.error;
    command(0, 1, kTestUnitReady, nullptr, 0, 0);  // takes the unit attention of the new session
    ASSERT_EQ(command(0, 1, kTestUnitReady, nullptr, 0, 0).rc, 0);
    testing::internal::CaptureStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // three pings, no wait
    const reply after = command(0, 1, kTestUnitReady, nullptr, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.rc, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(server_->log().find("timed out"), std::string::npos) << server_->log();
}

// ---- credentials -------------------------------------------------------------

TEST_F(TgtTape, ChapSecretOpensTheTargetAndIsNeverShown) {
    add_tapes({1});
    write_tape(1, "2x512");
    std::string error;
    ASSERT_TRUE(server_->require_chap(1, "tapeop", "s3cret-pass-1", error)) << error;

    const std::string wrong = "iscsi://tapeop%wrong-pass-2@" + server_->portal() + "/" + kIqn;
    support::temp_dir dir;
    support::outcome r = support::run(support::scsi2tap({"copy"}, wrong, dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kNoManager)) << r.out << r.err;
    EXPECT_NE(r.err.find("SCSIMGR: entry 0 (iscsi): login to iSCSI target " + std::string(kIqn) + " at " +
                         server_->portal() + " failed: Failed to log in to target. Status: Authentication failure"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\nAn ASPI-accessible SCSI controller was not found.\n"), std::string::npos) << r.out;
    for (const char* secret : {"wrong-pass-2", "tapeop"}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    }

    const std::string right = "iscsi://tapeop%s3cret-pass-1@" + server_->portal() + "/" + kIqn;
    r = support::run(support::scsi2tap({"-n", "1", "copy"}, right, dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.out << r.err;
    EXPECT_NE(r.out.find("\n1 tape drives were found.\n"), std::string::npos) << r.out;
    const std::string everything = r.out + r.err + support::read_file(dir / "copy.LOG");
    EXPECT_EQ(everything.find("s3cret-pass-1"), std::string::npos) << everything;
}

}  // namespace

// ---- a tape library --------------------------------------------------------

// tgt's virtual library through the program's changer operations: the
// slots with their barcodes, a tape moved into the drive, read there, and
// moved back.
class TgtLibrary : public TgtTape {
protected:
    static std::string lines(const std::vector<element_info>& elements) {
        std::string s;
        for (const auto& e : elements) {
            s += std::to_string(e.type) + "@" + std::to_string(e.address) + (e.full ? " full" : "");
            if (e.source_valid) s += " from " + std::to_string(e.source);
            if (!e.barcode.empty()) s += " [" + e.barcode + "]";
            if (!e.identifier.empty()) s += " <" + e.identifier + ">";
            s += "\n";
        }
        return s;
    }
    std::vector<element_info> status() {
        element_report r = read_element_status(scan.changers.at(0));
        EXPECT_TRUE(r.ok()) << r.error << failure_text(r.command);
        return r.elements;
    }
    drive_scan scan;
};

TEST_F(TgtLibrary, MovesATapeIntoTheDriveReadsItAndMovesItBack) {
    const std::vector<std::string> tapes = {"seed=1 2x100 tm", "seed=2 300 tm"};
    std::string error;
    ASSERT_TRUE(server_->add_library(1, kIqn, tapes, support::built("iscsi-tape"), error)) << error;
    loaded_manager m(url());
    ASSERT_TRUE(m.ok) << m.error;
    ::testing::internal::CaptureStdout();
    scan = find_tape_drives(false);
    const std::string list = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(scan.status, 1) << list;
    EXPECT_EQ(list.find("CHANGER"), std::string::npos) << "the changer is no tape drive:\n" << list;
    ASSERT_EQ(scan.changers.size(), 1u);
    const changer_entry& changer = scan.changers[0];
    const drive_entry& tape = scan.drives[0].bus;
    EXPECT_EQ(changer.target, 2);

    // Every element, the last slot's barcode too: the last descriptor of
    // each of tgt's answers comes 8 bytes short.
    std::vector<element_info> e = status();
    EXPECT_EQ(lines(e), "1@2\n2@3 full [VTL00001]\n2@4 full [VTL00002]\n4@1\n");
    int transport = -1, slot = -1;
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (e[i].type == scsi::element::kTransport) transport = int(i);
        if (e[i].type == scsi::element::kStorage && e[i].barcode == tgt::server::barcode(1)) slot = int(i);
    }
    ASSERT_GE(transport, 0) << lines(e);
    ASSERT_GE(slot, 0) << lines(e);
    EXPECT_TRUE(e[std::size_t(slot)].full);
    const int drive = find_drive_element(e, tape, changer.adapter);
    ASSERT_GE(drive, 0) << lines(e);
    EXPECT_FALSE(e[std::size_t(drive)].full);
    const std::uint16_t transport_address = e[std::size_t(transport)].address;
    const std::uint16_t slot_address = e[std::size_t(slot)].address, drive_address = e[std::size_t(drive)].address;

    ASSERT_EQ(move_medium(changer, transport_address, slot_address, drive_address).code(), 0);
    int tests = 0;
    while (!unit_ready(tape) && ++tests < 10) {
    }
    ASSERT_LT(tests, 10) << "the drive did not become ready";
    const reply r = command(0, 1, read6(300), buffer_a, 300, srb::kFlagDataIn);
    ASSERT_EQ(r.status, srb::kComplete);
    const std::vector<std::uint8_t> first = block_of(tapes[1], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer_a, buffer_a + first.size()), first);
    e = status();
    EXPECT_EQ(lines(e), "1@2\n2@3 full [VTL00001]\n2@4\n4@1 full from 4 [VTL00002]\n");

    ASSERT_EQ(load_unload(tape, false).code(), 0);
    ASSERT_EQ(move_medium(changer, transport_address, drive_address, slot_address).code(), 0);
    e = status();
    EXPECT_EQ(lines(e), "1@2\n2@3 full [VTL00001]\n2@4 full from 1 [VTL00002]\n4@1\n");
}

// The whole library with the program: each slot's tape moved in, copied
// into its barcode's files and moved back, and the run's record.
TEST_F(TgtLibrary, EveryTapeIsCopiedInOneChangerRun) {
    const std::vector<std::string> tapes = {"seed=1 2x100 tm 3x512 tm 7", "seed=2 300 tm 2x32000", "seed=3 tm 80"};
    std::string error;
    ASSERT_TRUE(server_->add_library(1, kIqn, tapes, support::built("iscsi-tape"), error)) << error;
    support::temp_dir dir;
    const support::outcome r = support::run(support::scsi2tap({"--changer", "lib"}, url(), dir.path), "shelf A\n.\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.out << r.err;
    const nlohmann::json run = nlohmann::json::parse(support::read_file(dir / "lib.json"));
    ASSERT_EQ(run["slots"].size(), tapes.size()) << run.dump(2);
    for (std::size_t i = 0; i < tapes.size(); ++i) {
        const std::string base = "lib-" + tgt::server::barcode(i);
        SCOPED_TRACE(base);
        EXPECT_EQ(run["slots"][i]["barcode"], tgt::server::barcode(i));
        EXPECT_EQ(run["slots"][i]["outcome"], "complete");
        EXPECT_TRUE(support::same_bytes(support::read_file(dir / (base + ".TAP")), image_of(tapes[i])));
        EXPECT_NE(support::read_file(dir / (base + ".LOG")).find("shelf A\r\n"), std::string::npos);
    }
    // Every tape is back in its slot, the drive empty.
    loaded_manager m(url());
    ASSERT_TRUE(m.ok) << m.error;
    scan = find_tape_drives(true);
    for (const element_info& e : status()) {
        if (e.type == scsi::element::kStorage) {
            EXPECT_TRUE(e.full) << e.address;
        }
        if (e.type == scsi::element::kDataTransfer) {
            EXPECT_FALSE(e.full);
        }
    }
}

// ---- --no-ready-test ---------------------------------------------------------

namespace ready_test {

bool is(const std::string& line, const char* opcode) {
    return line.find(std::string("exec cdb=") + opcode + ".") != std::string::npos;
}

// The READs of a trace: how many, how many come right after a TEST UNIT
// READY, and how many of those are not the first behind a REWIND (whose
// ready wait ends in a test).
struct read_places {
    unsigned reads = 0, after_test = 0, after_test_not_behind_rewind = 0;
};
read_places places(const std::string& trace) {
    const std::vector<std::string> commands = support::executed_commands(trace);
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

}  // namespace ready_test

// The same copy and verify pass, with half the commands: every READ alone.
TEST_F(TgtTape, ReadsGoAloneWithNoReadyTestAndTheCopyIsTheSame) {
    const std::string tape = "seed=5 3x10240 tm 2x512 40000 7 tm 65536 80 tm tm";
    add_tapes({1});
    write_tape(1, tape);
    support::temp_dir a, b;
    const int by_default = program_in_child(a, url(), {"-t", "--verify", "copy"}, "tgt\n.\n", [](int) {});
    const int alone = program_in_child(b, url(), {"-t", "--verify", "--no-ready-test", "copy"}, "tgt\n.\n", [](int) {});
    ASSERT_TRUE(WIFEXITED(by_default) && WEXITSTATUS(by_default) == exit_status::kDone)
        << support::read_file(a / "console") << support::read_file(a / "errors");
    ASSERT_TRUE(WIFEXITED(alone) && WEXITSTATUS(alone) == exit_status::kDone)
        << support::read_file(b / "console") << support::read_file(b / "errors");
    EXPECT_EQ(support::mask_times(support::read_file(b / "console")),
              support::mask_times(support::read_file(a / "console")));
    EXPECT_EQ(support::read_file(b / "errors"), support::read_file(a / "errors"));
    EXPECT_EQ(support::readable_log(support::read_file(b / "copy.LOG")),
              support::readable_log(support::read_file(a / "copy.LOG")));
    EXPECT_TRUE(support::same_bytes(support::read_file(b / "copy.TAP"), support::read_file(a / "copy.TAP")));
    EXPECT_NE(support::read_file(b / "copy.LOG").find("Verified "), std::string::npos);

    const ready_test::read_places d = ready_test::places(support::read_file(a / "trace.txt"));
    const ready_test::read_places o = ready_test::places(support::read_file(b / "trace.txt"));
    EXPECT_GT(d.reads, 20u);
    EXPECT_EQ(d.after_test, d.reads);
    EXPECT_EQ(o.after_test_not_behind_rewind, 0u);
    EXPECT_EQ(o.reads, d.reads);
    EXPECT_EQ(nlohmann::json::parse(support::read_file(b / "copy.json"))["options"]["no_ready_test"], true);
}

// An empty drive: the READ sent alone learns from its own sense what the
// test would have said, with the same outcome.
TEST_F(TgtLibrary, AnEmptyDriveIsNotReadyToAReadAlone) {
    std::string error;
    ASSERT_TRUE(server_->add_library(1, kIqn, {"seed=1 2x100 tm"}, support::built("iscsi-tape"), error)) << error;
    loaded_manager m(url());
    ASSERT_TRUE(m.ok) << m.error;
    scan = find_tape_drives(true);
    ASSERT_EQ(scan.status, 1);
    const drive_entry& tape = scan.drives[0].bus;
    const read_result tested = read_block(tape, buffer_a, kRequest);
    EXPECT_EQ(tested.outcome, kOutcomeNotReady);
    for (int i = 0; i < 2; ++i) {
        // A unit attention may come first, as for any first command.
        const read_result alone = read_block(tape, buffer_a, kRequest, true, false, false);
        if (alone.key == scsi::key::kUnitAttention) continue;
        EXPECT_EQ(alone.outcome, kOutcomeNotReady);
        EXPECT_EQ(alone.key, scsi::key::kNotReady);
        EXPECT_EQ(alone.length, 0u);
        break;
    }
}
