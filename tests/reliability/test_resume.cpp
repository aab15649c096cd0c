// SPDX-License-Identifier: MIT
// --resume after a copy was stopped: by SIGINT, by kill -9 at chosen points,
// during the final rewind, inside the log record.  Whatever the point, the
// resumed image is the uninterrupted copy's byte for byte and the log
// differs only by the resume line and the time texts; its checksums hold
// and its record gives its tape files the uninterrupted copy's digests.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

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

// Runs of two sizes around tapemarks and an unreadable block, ending in two
// tapemarks (the copies use -t).
const char kTape[] = "3x512 tm 60x1024 bad:1024 30x1024 tm 40x80 tm tm";
const char kSlow[] = "tape 0 src.tap\nlatency read 0.01\nlatency rewind 2\n";
const char kFast[] = "tape 0 src.tap\n";

std::string without_resume_line(const std::string& log) {
    return std::regex_replace(log, std::regex("\nResumed at block [0-9]+: OUT.TAP already held [0-9]+ items\n"), "");
}

// The image up to and including its end-of-medium word, found where an
// item starts.
std::string up_to_end_of_medium(const std::string& image) {
    std::size_t at = 0;
    for (std::size_t end : item_ends(image)) {
        if (end - at == 4 && image.compare(at, 4, "\xFF\xFF\xFF\xFF") == 0) return image.substr(0, end);
        at = end;
    }
    return image;
}

// The console is a pipe, written in blocks; the log goes out line by line.
bool shows(const child& p, const std::string& dir, const std::string& text) {
    return p.out().find(text) != std::string::npos ||
           readable_log(read_file(dir + "/OUT.LOG")).find(text) != std::string::npos;
}

struct interruption {
    const char* name;
    std::vector<std::string> options;  // both copies'
    std::string wait_for;              // text of the console or the log the stop waits for
    double then = 0;                   // seconds after it
    int sig = SIGKILL;
    bool sigint_first = false;         // SIGINT behind the first tapemark, then the stop above
    const char* tape = kTape;
};

// Odd records: a padded copy must go on padded behind the resume point.
const char kOdd[] = "3x101 tm 60x81 tm 5x33 tm tm";

class resume_after : public ::testing::TestWithParam<interruption> {};

TEST_P(resume_after, gives_the_uninterrupted_copy) {
    const interruption& c = GetParam();
    temp_dir ref, dir;
    make_tape(ref / "src.tap", c.tape);
    make_tape(dir / "src.tap", c.tape);
    write_file(ref / "bus", kFast);
    write_file(dir / "slow", kSlow);
    write_file(dir / "bus", kFast);
    const outcome whole = run(copy_options(ref.path, "bus", c.options), ".\n");
    ASSERT_EQ(whole.status, 0) << whole.err;

    {
        child p(copy_options(dir.path, "slow", c.options));
        p.send(".\n");
        if (c.sigint_first) {
            ASSERT_TRUE(p.wait_until([&] { return shows(p, dir.path, "Tapemark hit at block 4"); }, 60));
            p.signal(SIGINT);
        }
        ASSERT_TRUE(p.wait_until([&] { return shows(p, dir.path, c.wait_for); }, 60)) << p.out();
        std::this_thread::sleep_for(std::chrono::duration<double>(c.then));
        p.signal(c.sig);
        p.finish();
    }
    std::vector<std::string> again = c.options;
    again.push_back("--resume");
    const outcome resumed = run(copy_options(dir.path, "bus", again));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // Both copies end alike on standard error, the resumed one counting
    // what the interrupted one kept.
    EXPECT_EQ(resumed.err, whole.err);
    EXPECT_NE(resumed.out.find("\nResumed at block "), std::string::npos);
    const std::string want = read_file(ref / "OUT.TAP"), got = read_file(dir / "OUT.TAP");
    EXPECT_TRUE(same_bytes(up_to_end_of_medium(got), up_to_end_of_medium(want)));
    EXPECT_EQ(without_resume_line(readable_log(read_file(dir / "OUT.LOG"))), readable_log(read_file(ref / "OUT.LOG")));
    EXPECT_EQ(run_tapcheck(dir / "OUT.TAP"), tapcheck_status::kSound);
    EXPECT_EQ(std::system(("cd '" + dir.path + "' && sha256sum --strict -c OUT.sha256 >/dev/null 2>&1").c_str()), 0);
    // The resumed copy's record counts the whole tape, the part copied
    // before the interruption (its unreadable block too) included, and each
    // file's digest covers all of its records.
    const nlohmann::json a = nlohmann::json::parse(read_file(ref / "OUT.json")),
                         b = nlohmann::json::parse(read_file(dir / "OUT.json"));
    EXPECT_EQ(b["totals"], a["totals"]);
    EXPECT_EQ(b["files"], a["files"]);
    EXPECT_EQ(b["complete"], a["complete"]);
    // An incomplete copy (the unreadable block read) says so; a complete one
    // (the count stopped before it) says nothing.
    EXPECT_EQ(whole.err.find("Incomplete copy: ") != std::string::npos, !a["complete"].get<bool>()) << whole.err;
    EXPECT_NE(b["start_time"].get<std::string>().rfind("1970", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    points, resume_after,
    ::testing::Values(interruption{"sigint_inside_a_run", {"-t"}, "Tapemark hit at block 4", 0.3, SIGINT},
                      interruption{"kill_inside_a_run", {"-t"}, "Tapemark hit at block 4", 0.3},
                      interruption{"kill_just_after_a_tapemark", {"-t"}, "Tapemark hit at block 4"},
                      interruption{"kill_behind_the_unreadable_block", {"-t"}, "Medium error hit at block 65", 0.05},
                      interruption{"sigint_with_the_log_record", {"-t", "-c"}, "Tapemark hit at block 4", 0.2, SIGINT},
                      interruption{"kill_during_the_final_rewind", {"-t"}, "\nRewinding...\n", 0.2, SIGKILL, true},
                      interruption{"count_holds_across_the_resume", {"-n", "50"}, "Tapemark hit at block 4", 0.1},
                      interruption{"kill_in_a_padded_copy", {"-t", "--pad"}, "Tapemark hit at block 4", 0.2, SIGKILL,
                                   false, kOdd}),
    support::case_name());

// What a kill -9 inside the writing of the log record leaves: the image
// whole up to its end-of-medium word and part of the record.
TEST(resume, image_cut_inside_the_log_record) {
    temp_dir ref, dir;
    make_tape(ref / "src.tap", kTape);
    make_tape(dir / "src.tap", kTape);
    write_file(ref / "bus", kFast);
    write_file(dir / "bus", kFast);
    write_file(dir / "slow", kSlow);
    ASSERT_EQ(run(copy_options(ref.path, "bus", {"-t", "-c"}), ".\n").status, exit_status::seen(exit_status::kDone));
    {
        child p(copy_options(dir.path, "slow", {"-t", "-c"}));
        p.send(".\n");
        ASSERT_TRUE(p.wait_until([&] { return shows(p, dir.path, "Tapemark hit at block 4"); }, 60));
        p.signal(SIGINT);
        p.finish();
    }
    const std::string image = read_file(dir / "OUT.TAP");
    const std::size_t eom = up_to_end_of_medium(image).size();
    ASSERT_LT(eom + 20, image.size());
    write_file(dir / "OUT.TAP", image.substr(0, eom + 10));
    const outcome r = run(copy_options(dir.path, "bus", {"-t", "-c", "--resume"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(up_to_end_of_medium(read_file(dir / "OUT.TAP")),
                           up_to_end_of_medium(read_file(ref / "OUT.TAP"))));
}

struct refusal {
    const char* name;
    std::function<void(const temp_dir&)> spoil;  // what is wrong with the interrupted copy
    std::string cause;                           // in the message
};

class resume_refuses : public ::testing::TestWithParam<refusal> {};

TEST_P(resume_refuses, before_writing_anything) {
    const refusal& c = GetParam();
    temp_dir dir;
    make_tape(dir / "src.tap", kTape);
    write_file(dir / "bus", kFast);
    write_file(dir / "slow", kSlow);
    {
        child p(copy_options(dir.path, "slow", {"-t"}));
        p.send(".\n");
        ASSERT_TRUE(p.wait_until([&] { return shows(p, dir.path, "Tapemark hit at block 4"); }, 60));
        p.signal(SIGINT);
        p.finish();
    }
    c.spoil(dir);
    const std::string image = exists(dir / "OUT.TAP") ? read_file(dir / "OUT.TAP") : "";
    const std::string log = exists(dir / "OUT.LOG") ? read_file(dir / "OUT.LOG") : "";
    const outcome r = run(copy_options(dir.path, "bus", {"-t", "--resume"}));
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kResumeRefused));
    EXPECT_NE(r.err.find("Error - cannot resume: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(exists(dir / "OUT.TAP") ? read_file(dir / "OUT.TAP") : "", image);
    EXPECT_EQ(exists(dir / "OUT.LOG") ? read_file(dir / "OUT.LOG") : "", log);
}

INSTANTIATE_TEST_SUITE_P(
    files, resume_refuses,
    ::testing::Values(
        refusal{"wrong_tape_in_the_drive",
                [](const temp_dir& d) { make_tape(d / "src.tap", kTape, false, 99); },
                "of the tape is not the image's: "},
        refusal{"missing_log", [](const temp_dir& d) { std::remove((d / "OUT.LOG").c_str()); }, "OUT.LOG is missing"},
        refusal{"damaged_image",
                [](const temp_dir& d) {
                    std::string i = read_file(d / "OUT.TAP");
                    i[4 + 512] ^= 1;  // the first record's trailing length word
                    write_file(d / "OUT.TAP", i);
                },
                "OUT.TAP is damaged at byte 0"},
        refusal{"log_of_another_image",
                [](const temp_dir& d) {
                    std::string i = read_file(d / "OUT.TAP");
                    write_file(d / "OUT.TAP", i.substr(4 + 512 + 4));  // the first record gone
                },
                "OUT.LOG does not describe the image beside it"}),
    support::case_name());

// A copy stopped by the drive going not ready, resumed with what is in the
// drive then: the interrupted copy's tape goes on, any other is refused
// before a byte is written, however alike their layouts.  The resume reads
// again the image's last data records and every item behind them.
struct tape_check {
    const char* name;
    const char* tape;  // the interrupted copy's; it stops when the tape reaches block `stop`
    unsigned stop;
    std::string again;  // the tape in the drive for the resume: a description, seed 2 unless `same_seed`
    bool same_seed = false;
    std::function<void(std::string&)> spoil = nullptr;  // done to the image before the resume
    std::string refusal = "";                           // in the message; "" when the copy goes on
    std::string warning = "";                           // on standard error when the copy goes on
    std::string faults = "";  // bus-file lines of the drive, for the copy and the resume
};

void PrintTo(const tape_check& c, std::ostream* os) { *os << c.name; }

// The byte `at` of the record at item `index` of an image with records of
// `size` bytes before it, inverted.
std::function<void(std::string&)> flip(std::uint64_t index, std::uint64_t size, std::uint64_t at) {
    return [=](std::string& image) { image[std::size_t(index * (size + 8) + 4 + at)] ^= 0x40; };
}

class resume_checks_the_tape : public ::testing::TestWithParam<tape_check> {};

TEST_P(resume_checks_the_tape, before_going_on) {
    const tape_check& c = GetParam();
    temp_dir ref, dir;
    make_tape(ref / "src.tap", c.tape);
    write_file(ref / "bus", kFast);
    ASSERT_EQ(run(copy_options(ref.path, "bus"), ".\n").status, 0);
    make_tape(dir / "src.tap", c.tape);
    write_file(dir / "stops", "tape 0 src.tap\n  not-ready at " + std::to_string(c.stop) + "\n" + c.faults);
    const outcome stopped = run(copy_options(dir.path, "stops", {"--retries", "2"}), ".\n");
    ASSERT_NE(stopped.out.find("Drive went not-ready."), std::string::npos) << stopped.out;
    std::string image = read_file(dir / "OUT.TAP");
    if (c.spoil) c.spoil(image);
    write_file(dir / "OUT.TAP", image);
    const std::string log = read_file(dir / "OUT.LOG");
    std::remove((dir / "src.tap").c_str());
    make_tape(dir / "src.tap", c.again, false, c.same_seed ? 1 : 2);
    write_file(dir / "bus", std::string(kFast) + c.faults);

    const outcome r = run(copy_options(dir.path, "bus", {"--retries", "2", "--resume"}));
    if (!c.refusal.empty()) {
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kResumeRefused)) << r.err;
        EXPECT_NE(r.err.find("Error - cannot resume: " + c.refusal), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(wrong tape, or the tape is not where the drive says)"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / "OUT.TAP"), image);
        EXPECT_EQ(read_file(dir / "OUT.LOG"), log);
        EXPECT_FALSE(exists(dir / "OUT.json") && read_file(dir / "OUT.json").find("\"complete\": true") !=
                                                      std::string::npos);
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // The end line of a copy that is not complete (an error record kept)
    // is the finish's, not the resume's.
    std::string err = r.err;
    if (const std::size_t end = err.find("\nIncomplete copy: "); end != std::string::npos)
        err.erase(end, err.find('\n', end + 1) + 1 - end);
    EXPECT_EQ(err, c.warning);
    if (c.same_seed) {
        EXPECT_TRUE(same_bytes(up_to_end_of_medium(read_file(dir / "OUT.TAP")),
                               up_to_end_of_medium(read_file(ref / "OUT.TAP"))));
    }
}

const char kMarkLast[] = "100x512 tm 130x512 tm tm eom";       // stopped behind the tapemark, item 100
const char kBadLast[] = "100x512 bad:512 130x512 tm tm eom";   // behind the unreadable block, item 100
const char kMarksOnly[] = "tm tm 20x512 tm tm eom";            // behind the first two tapemarks

INSTANTIATE_TEST_SUITE_P(
    stopped_by_the_drive, resume_checks_the_tape,
    ::testing::Values(
        // Items 92 to 99 (blocks 93 to 100) are read again: 8 records of 512 bytes.
        tape_check{"another_tape_behind_a_tapemark", kMarkLast, 101, kMarkLast, false, nullptr,
                   "block 93 of the tape is not the image's: its byte 1 of 512 is 0x"},
        tape_check{"another_tape_behind_an_unreadable_block", kBadLast, 101, kBadLast, false, nullptr,
                   "block 93 of the tape is not the image's: its byte 1 of 512 is 0x"},
        tape_check{"the_same_tape_behind_an_unreadable_block", kBadLast, 101, kBadLast, true},
        tape_check{"the_same_tape_behind_a_tapemark", kMarkLast, 101, kMarkLast, true},
        // The image spoilt after the copy stopped: the tape reads as it did.
        tape_check{"a_byte_flipped_in_the_last_record_before_the_tapemark", kMarkLast, 101, kMarkLast, true,
                   flip(99, 512, 300), "block 100 of the tape is not the image's: its byte 301 of 512 is 0x"},
        tape_check{"a_byte_flipped_in_an_earlier_record", kBadLast, 101, kBadLast, true, flip(94, 512, 0),
                   "block 95 of the tape is not the image's: its byte 1 of 512 is 0x"},
        // A block a retry read in the copy fails again: the others tell the tape.
        tape_check{"the_same_tape_with_a_record_unreadable_now", kMarkLast, 101, kMarkLast, true, nullptr, "", "",
                   "  marginal at 97 1\n"},
        // The same records, but no tapemark where the image has one.
        tape_check{"a_tape_with_a_record_where_the_tapemark_was", kMarkLast, 101, "231x512 tm tm eom", true,
                   nullptr,
                   "block 101 of the tape is not the image's: it reads as a data record of 512 bytes, the image holds "
                   "a tapemark"},
        tape_check{"a_tape_with_other_block_sizes", kMarkLast, 101, "92x512 8x1024 tm 130x512 tm tm eom", true,
                   nullptr,
                   "block 93 of the tape is not the image's: it reads as a data record of 1024 bytes, the image "
                   "holds a data record of 512 bytes"},
        // Nothing to compare: the copy goes on, and says that it could not check.
        tape_check{"an_image_of_tapemarks_only", kMarksOnly, 2, kMarksOnly, false, nullptr, "",
                   "\nWarning - OUT.TAP holds no data record yet: whether the tape in the drive is the one it was "
                   "copied from cannot be checked.\n\n"}),
    support::case_name());

TEST(resume, finished_copy_is_left_alone) {
    temp_dir dir;
    make_tape(dir / "src.tap", kTape);
    write_file(dir / "bus", kFast);
    ASSERT_EQ(run(copy_options(dir.path, "bus", {"-t"}), ".\n").status, exit_status::seen(exit_status::kDone));
    const std::string image = read_file(dir / "OUT.TAP"), log = read_file(dir / "OUT.LOG");
    const outcome r = run(copy_options(dir.path, "bus", {"-t", "--resume"}));
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone));
    EXPECT_NE(r.err.find("had already finished; nothing to resume"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "OUT.TAP"), image);
    EXPECT_EQ(read_file(dir / "OUT.LOG"), log);
}

TEST(resume, refused_with_no_rewinding) {
    temp_dir dir;
    const outcome r = run(copy_options(dir.path, "none.tap", {"-r", "--resume"}));
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kUsage));
    EXPECT_NE(r.err.find("--resume counts blocks from the beginning of the tape"), std::string::npos) << r.err;
}

}  // namespace
