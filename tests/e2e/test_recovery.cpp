// SPDX-License-Identifier: MIT
// The recovery options on the emulated bus: retries of failing blocks, the
// verify pass, and --resume held to the options the copy was started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;

namespace {

struct retry_case {
    const char* name;
    std::string faults;   // bus-file lines of the drive
    std::vector<std::string> options;
    std::string events;   // the log between "Reading..." and the finish line
    std::string image;    // describe_image of the copy
};

class retries : public ::testing::TestWithParam<retry_case> {};

// Two runs of 512-byte blocks around a tapemark: blocks 0-2, mark 3, blocks 4-6.
const char kTape[] = "3x512 tm 3x512 eom";
const char kGoodImage[] = "data 512\ndata 512\ndata 512\ntapemark\ndata 512\ndata 512\ndata 512\nend of medium\n";

// kTape copied into T.TAP on a drive with the bus-file lines `faults`,
// with `options` before the tape-file argument.
outcome copy_with_faults(const temp_dir& dir, const std::string& faults, std::vector<std::string> options) {
    write_file(dir / "src.tap", tape_image(kTape));
    write_file(dir / "bus", "tape 0 src.tap\n" + faults);
    options.push_back("T");
    return run(scsi2tap(options, "sim:" + (dir / "bus"), dir.path), ".\n");
}

TEST_P(retries, log_and_image) {
    const retry_case& c = GetParam();
    temp_dir dir;
    const outcome r = copy_with_faults(dir, c.faults, c.options);
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(copy_events(read_file(dir / "T.LOG")), c.events);
    const std::string image = read_file(dir / "T.TAP");
    EXPECT_EQ(item_list(image), c.image);
    // Whatever was read on a retry is the block itself.
    if (c.image == kGoodImage) {
        EXPECT_EQ(image, tape_image(kTape));
    }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, retries,
    ::testing::Values(
        retry_case{"block_failing_once_is_recovered", "marginal at 1 1\n", {"--retries", "2"},
                   "1 x 512 bytes\n\nRetry 1 of 2 at block 2: MEDIUM ERROR, additional sense 11/00 (unrecovered read error)\n\nBlock at 2 read on retry 1\n"
                   "2 x 512 bytes\nTapemark hit at block 4\n3 x 512 bytes\n\nEnd of data hit at 7\n",
                   kGoodImage},
        retry_case{"block_failing_three_times_stays_an_error_record", "marginal at 5 3\n", {"--retries=2"},
                   "3 x 512 bytes\nTapemark hit at block 4\n1 x 512 bytes\n"
                   "\nRetry 1 of 2 at block 6: MEDIUM ERROR, additional sense 11/00 (unrecovered read error)\n\nRetry 2 of 2 at block 6: MEDIUM ERROR, additional sense 11/00 (unrecovered read error)\n"
                   "\nMedium error hit at block 6\n1 x 512 bytes\n\nEnd of data hit at 7\n",
                   // The error record keeps the size of the run it interrupted.
                   "data 512\ndata 512\ndata 512\ntapemark\ndata 512\nbad 512\ndata 512\nend of medium\n"},
        retry_case{"without_retries_a_failing_block_is_recorded_once", "marginal at 1 1\n", {},
                   "1 x 512 bytes\n\nMedium error hit at block 2\n1 x 512 bytes\nTapemark hit at block 4\n"
                   "3 x 512 bytes\n\nEnd of data hit at 7\n",
                   "data 512\nbad 512\ndata 512\ntapemark\ndata 512\ndata 512\ndata 512\nend of medium\n"},
        retry_case{"drive_rejecting_space_is_told_once", "marginal at 1 1\nmarginal at 5 1\nfail space\n",
                   {"--retries", "2"},
                   "1 x 512 bytes\n\nRetry 1 of 2 at block 2: MEDIUM ERROR, additional sense 11/00 (unrecovered read error)\n"
                   "\nNo more retries: the drive does not space back at block 2\n"
                   "\nMedium error hit at block 2\n1 x 512 bytes\nTapemark hit at block 4\n1 x 512 bytes\n"
                   "\nMedium error hit at block 6\n1 x 512 bytes\n\nEnd of data hit at 7\n",
                   "data 512\nbad 512\ndata 512\ntapemark\ndata 512\nbad 512\ndata 512\nend of medium\n"},
        // Without positions nothing can be checked, but retries still work.
        retry_case{"drive_without_positions_recovers_too", "read-position bpu\nmarginal at 1 2\n", {"--retries", "3"},
                   "1 x 512 bytes\n\nRetry 1 of 3 at block 2: MEDIUM ERROR, additional sense 11/00 (unrecovered read error)\n"
                   "\nRetry 2 of 3 at block 2: MEDIUM ERROR, additional sense 11/00 (unrecovered read error)\n\nBlock at 2 read on retry 2\n"
                   "2 x 512 bytes\nTapemark hit at block 4\n3 x 512 bytes\n\nEnd of data hit at 7\n",
                   kGoodImage},
        // A block that never arrives whole is retried like a medium error.
        retry_case{"short_block_stays_an_error_record", "short at 1 100\n", {"--retries", "1"},
                   "1 x 512 bytes\n\nRetry 1 of 1 at block 2: 100 of 512 bytes arrived\n"
                   "\nBlock at 2 could not be read whole: 100 of 512 bytes arrived -- kept as an error record\n"
                   "1 x 512 bytes\nTapemark hit at block 4\n3 x 512 bytes\n\nEnd of data hit at 7\n",
                   "data 512\nbad 512\ndata 512\ntapemark\ndata 512\ndata 512\ndata 512\nend of medium\n"}),
    support::case_name());

TEST(retries, bad_counts_refuse_the_command_line) {
    for (const char* bad : {"x", "-1", "101", ""}) {
        temp_dir dir;
        const outcome r = run(scsi2tap({"--retries", bad, "T"}, "sim:none.tap", dir.path), "");
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kUsage)) << bad;
        EXPECT_FALSE(exists(dir / "T.TAP")) << bad;
    }
}

struct verify_case {
    const char* name;
    std::string faults;
    int status;
    std::string tail;  // the log's verify lines
};

class verify : public ::testing::TestWithParam<verify_case> {};

TEST_P(verify, compares_the_tape_with_the_image) {
    const verify_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "src.tap", tape_image(kTape));
    write_file(dir / "bus", "tape 0 src.tap\n" + c.faults);
    const outcome r = run(scsi2tap({"--verify", "T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.err;
    EXPECT_EQ(copy_events(read_file(dir / "T.LOG")),
              "3 x 512 bytes\nTapemark hit at block 4\n3 x 512 bytes\n\nEnd of data hit at 7\n" + c.tail);
    // The verify pass never changes the image.
    EXPECT_EQ(read_file(dir / "T.TAP"), tape_image(kTape));
    // An image the tape does not bear out is no complete copy.
    const nlohmann::json j = nlohmann::json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(j["complete"], c.status == exit_status::kDone) << j.dump(2);
}

INSTANTIATE_TEST_SUITE_P(
    e2e, verify,
    ::testing::Values(verify_case{"good_copy", "", exit_status::kDone,
                                  "\nVerifying...\n\nVerified 7 blocks: 0 differences\n"},
                      // The first read is the copy's; the second differs.
                      verify_case{"block_reading_differently_the_second_time", "unstable at 5\n",
                                  exit_status::kVerifyDiffers,
                                  "\nVerifying...\n\nVerify: block 6 differs: other bytes\n"
                                  "\nVerified 7 blocks: 1 differences\n"}),
    support::case_name());

// The copy's record says what the recovery options did.
TEST(recovery_record, counts_recovered_blocks_and_the_verify_pass) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image(kTape));
    write_file(dir / "bus", "tape 0 src.tap\nmarginal at 1 1\n");
    const outcome r = run(scsi2tap({"--retries", "2", "--verify", "T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const nlohmann::json j = nlohmann::json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(j["options"]["retries"], 2);
    EXPECT_EQ(j["recovery"]["retries"], 1);
    EXPECT_EQ(j["recovery"]["recovered_blocks"], 1);
    EXPECT_EQ(j["recovery"]["unrecovered_blocks"], 0);
    EXPECT_EQ(j["verify"]["verified"], true);
    EXPECT_EQ(j["verify"]["items"], 7);
    EXPECT_EQ(j["verify"]["differences"], 0);
    EXPECT_EQ(j["complete"], true);
}

// The counts agree with the image and the events, retries or not: every
// error record is a block not recovered, every block read on a retry one
// recovered, and a block the drive recovered itself is named, no loss.
struct count_case {
    const char* name;
    std::string faults;
    std::vector<std::string> options;
    unsigned recovered, unrecovered;
    std::vector<std::string> kinds;  // the events' kinds in order
};

void PrintTo(const count_case& c, std::ostream* os) { *os << c.name; }

class recovery_counts : public ::testing::TestWithParam<count_case> {};

TEST_P(recovery_counts, agree_with_the_error_records_and_the_events) {
    const count_case& c = GetParam();
    temp_dir dir;
    const outcome r = copy_with_faults(dir, c.faults, c.options);
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const nlohmann::json j = nlohmann::json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(j["recovery"]["recovered_blocks"], c.recovered) << j.dump(2);
    EXPECT_EQ(j["recovery"]["unrecovered_blocks"], c.unrecovered) << j.dump(2);
    const std::string image = item_list(read_file(dir / "T.TAP"));
    std::size_t bad = 0;
    for (std::size_t at = image.find("bad "); at != std::string::npos; at = image.find("bad ", at + 1)) ++bad;
    EXPECT_EQ(j["totals"]["error_records"], bad);
    EXPECT_EQ(j["recovery"]["unrecovered_blocks"], bad);
    std::vector<std::string> kinds;
    for (const nlohmann::json& e : j["events"]) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, c.kinds) << j.dump(2);
}

INSTANTIATE_TEST_SUITE_P(
    e2e, recovery_counts,
    ::testing::Values(
        count_case{"two_error_records_without_retries", "marginal at 1 1\nmarginal at 5 1\n", {"--retries", "0"}, 0, 2,
                   {"error_record", "error_record"}},
        count_case{"one_read_on_a_retry_one_not", "marginal at 1 1\nmarginal at 5 3\n", {"--retries", "2"}, 1, 1,
                   {"read_on_retry", "error_record"}},
        count_case{"retries_given_up", "marginal at 1 1\nmarginal at 5 1\nfail space\n", {"--retries", "2"}, 0, 2,
                   {"error_record", "error_record"}},
        count_case{"short_block_after_its_retry", "short at 1 100\n", {"--retries", "1"}, 0, 1, {"incomplete"}},
        count_case{"recovered_by_the_drive", "recovered at 2\nrecovered at 5\n", {}, 0, 0,
                   {"recovered", "recovered"}}),
    support::case_name());

// The drive's own recovery: the block, its item and where the drive put
// it, in the tape file it belongs to; the copy stays complete.
TEST(recovery_record, names_a_block_the_drive_recovered) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image(kTape));
    write_file(dir / "bus", "tape 0 src.tap\nrecovered at 5\n");
    const outcome r = run(scsi2tap({"--strict", "T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_NE(r.out.find("\nRecovered error\n"), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(read_file(dir / "T.json"));
    ASSERT_EQ(j["events"].size(), 1u) << j.dump(2);
    const nlohmann::json& e = j["events"][0];
    EXPECT_EQ(e["kind"], "recovered");
    EXPECT_EQ(e["item"], 6);
    EXPECT_EQ(e["block"], 6);
    EXPECT_EQ(e["file"], 2);
    EXPECT_EQ(e["expected"], 512);
    EXPECT_EQ(e["delivered"], 512);
    EXPECT_EQ(e["loss"], false);
    EXPECT_EQ(j["complete"], true);
    // The log is as it always was: the drive's recovery is the console's.
    EXPECT_EQ(copy_events(read_file(dir / "T.LOG")), "3 x 512 bytes\nTapemark hit at block 4\n3 x 512 bytes\n\nEnd of data hit at 7\n");
}

// A padded image (--pad) is read back by its own form: odd records with
// their pad byte compare as the blocks they are.
TEST(verify_padded, odd_records_of_a_padded_image_compare_equal) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("3 81 tm 5x7 1001 eom"));
    const outcome r = run(scsi2tap({"--pad", "--verify", "T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_NE(readable_log(read_file(dir / "T.LOG")).find("\nVerified 9 blocks: 0 differences\n"), std::string::npos)
        << readable_log(read_file(dir / "T.LOG"));
}

// --resume goes on only with the command line the interrupted copy had:
// the options its log's head records, and --pad as its odd records show it.
struct resume_case {
    const char* name;
    std::vector<std::string> first;  // the interrupted copy's options
    std::vector<std::string> again;  // the resume's, beside --resume
    int stop;                        // the block at which the drive goes not ready, ending the first copy
    std::vector<std::string> said;   // the refusal's lines; none: the copy goes on
    bool padded = false;             // went on: the whole image's form
};

class resume_options : public ::testing::TestWithParam<resume_case> {};

// Blocks 0-2 (an odd one at 2), a mark, three more, two marks: the end.
const char kResumeTape[] = "2x512 81 tm 2x81 512 tm tm eom";

TEST_P(resume_options, must_be_the_interrupted_copys) {
    const resume_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "src.tap", tape_image(kResumeTape));
    write_file(dir / "stops", "tape 0 src.tap\nnot-ready at " + std::to_string(c.stop) + "\n");
    write_file(dir / "bus", "tape 0 src.tap\n");
    std::vector<std::string> args = c.first;
    args.push_back("T");
    const outcome first = run(scsi2tap(args, "sim:" + (dir / "stops"), dir.path), ".\n");
    ASSERT_NE(readable_log(read_file(dir / "T.LOG")).find("Drive went not-ready."), std::string::npos) << first.out;

    const char* const files[] = {"T.TAP", "T.LOG", "T.json", "T.sha256"};
    std::vector<std::string> before;
    for (const char* f : files) before.push_back(read_file(dir / f));
    args = c.again;
    args.insert(args.end(), {"--resume", "T"});
    const outcome r = run(scsi2tap(args, "sim:" + (dir / "bus"), dir.path));
    if (!c.said.empty()) {
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kResumeRefused)) << r.err;
        EXPECT_NE(r.err.find("Error - cannot resume: "), std::string::npos) << r.err;
        for (const std::string& line : c.said) EXPECT_NE(r.err.find("\n  " + line + "\n"), std::string::npos) << r.err;
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(read_file(dir / files[i]), before[i]) << files[i];
        return;
    }
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole tape in one form; a log record behind it with -c.
    const std::string got = read_file(dir / "T.TAP"), want = tape_image(kResumeTape, c.padded);
    EXPECT_TRUE(same_bytes(got.substr(0, want.size()), want));
    EXPECT_EQ(log_record(got).empty(), std::find(c.again.begin(), c.again.end(), "-c") == c.again.end());
}

INSTANTIATE_TEST_SUITE_P(
    e2e, resume_options,
    ::testing::Values(
        resume_case{"count_given_then", {"-n", "50"}, {}, 3,
                    {"-n: T.LOG says \"Copy 50 blocks.\", the command line \"Copy all blocks.\""}},
        resume_case{"other_count", {"-n", "50"}, {"-n", "40"}, 3,
                    {"-n: T.LOG says \"Copy 50 blocks.\", the command line \"Copy 40 blocks.\""}},
        resume_case{"double_tapemark_now", {}, {"-t"}, 3,
                    {"-t: T.LOG says \"Copy until EOD.\", the command line \"Copy until double tapemark.\""}},
        // A copy that did not rewind counted its blocks from wherever the
        // tape stood; --resume counts them from the beginning.
        resume_case{"no_rewind_then", {"-r"}, {}, 3,
                    {"-r: T.LOG says \"No rewind at beginning and end.\", the command line "
                     "\"Rewind at beginning and end.\""}},
        resume_case{"append_log_then", {"-c"}, {}, 3,
                    {"-c: T.LOG says \"Appending log  after EOT.\", the command line has no -c"}},
        resume_case{"append_log_now", {}, {"-c"}, 3,
                    {"-c: T.LOG has no \"Appending log  after EOT.\", the command line has -c"}},
        resume_case{"two_at_once", {"-t", "-c"}, {"-n", "9"}, 3,
                    {"-n: T.LOG says \"Copy all blocks.\", the command line \"Copy 9 blocks.\"",
                     "-t: T.LOG says \"Copy until double tapemark.\", the command line \"Copy until EOD.\"",
                     "-c: T.LOG says \"Appending log  after EOT.\", the command line has no -c"}},
        resume_case{"padded_image_without_pad", {"--pad"}, {}, 3,
                    {"--pad: T.TAP has a pad byte behind its odd records, the command line has no --pad"}},
        resume_case{"unpadded_image_with_pad", {}, {"--pad"}, 3,
                    {"--pad: T.TAP has no pad byte behind its odd records, the command line has --pad"}},
        // The rule for 1-byte blocks is the copy's record's word.
        resume_case{"one_byte_blocks_kept_then", {"--keep-1-byte-blocks"}, {}, 3,
                    {"--keep-1-byte-blocks: T.json says the copy was started with it, the command line has none"}},
        resume_case{"one_byte_blocks_kept_now", {}, {"--keep-1-byte-blocks"}, 3,
                    {"--keep-1-byte-blocks: T.json says the copy was started without it, the command line has it"}},
        resume_case{"one_byte_blocks_kept_both_times", {"--keep-1-byte-blocks"}, {"--keep-1-byte-blocks"}, 3, {}},
        resume_case{"same_options", {"-n", "50", "-t", "-c"}, {"-t", "-c", "-n", "50"}, 3, {}},
        resume_case{"padded_image_with_pad", {"--pad"}, {"--pad"}, 3, {}, true},
        // Before the first odd record the image is in both forms at once.
        resume_case{"no_odd_record_yet_with_pad", {}, {"--pad"}, 2, {}, true},
        resume_case{"no_odd_record_yet_without_pad", {"--pad"}, {}, 2, {}, false}),
    support::case_name());

// A resumed copy keeps its history: the first start, and each resumption
// with its time and the items the image held then.
TEST(resume_record, keeps_the_first_start_and_lists_the_resumptions) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image(kResumeTape));
    write_file(dir / "bus", "tape 0 src.tap\n");
    const auto copy = [&](const std::string& bus_lines, std::vector<std::string> args) {
        write_file(dir / "stops", "tape 0 src.tap\n" + bus_lines);
        args.push_back("T");
        run(scsi2tap(args, "sim:" + (dir / "stops"), dir.path), ".\n");
        return nlohmann::json::parse(read_file(dir / "T.json"));
    };
    const nlohmann::json first = copy("not-ready at 3\n", {});
    EXPECT_EQ(first["resumptions"], nlohmann::json::array());
    // A start no clock gives today: the resumptions must take it from the record.
    nlohmann::json made_old = first;
    made_old["start_time"] = "2001-02-03T04:05:06Z";
    write_file(dir / "T.json", made_old.dump(2) + "\n");

    const nlohmann::json second = copy("not-ready at 6\n", {"--resume"});
    EXPECT_EQ(second["start_time"], "2001-02-03T04:05:06Z");
    ASSERT_EQ(second["resumptions"].size(), 1u) << second.dump(2);
    EXPECT_EQ(second["resumptions"][0]["resumed_at"], second["recovery"]["resumed_at"]);
    EXPECT_GE(second["resumptions"][0]["time"].get<std::string>(), first["start_time"].get<std::string>());

    const nlohmann::json third = copy("", {"--resume"});
    EXPECT_EQ(third["start_time"], "2001-02-03T04:05:06Z");
    ASSERT_EQ(third["resumptions"].size(), 2u) << third.dump(2);
    EXPECT_EQ(third["resumptions"][0], second["resumptions"][0]);
    EXPECT_EQ(third["resumptions"][1]["resumed_at"], third["recovery"]["resumed_at"]);
    EXPECT_GT(third["recovery"]["resumed_at"], second["recovery"]["resumed_at"]);
    EXPECT_EQ(third["stop"]["reason"], "end_of_data");
}

// Without the interrupted copy's record (a kill, or the record of another
// copy of the same name) the start is the log head's.
TEST(resume_record, takes_the_start_from_the_log_without_the_copys_record) {
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "another copy's record" : "no record");
        temp_dir dir;
        write_file(dir / "src.tap", tape_image(kResumeTape));
        write_file(dir / "stops", "tape 0 src.tap\nnot-ready at 3\n");
        write_file(dir / "bus", "tape 0 src.tap\n");
        run(scsi2tap({"T"}, "sim:" + (dir / "stops"), dir.path), ".\n");
        // The head's time made one no clock gives today (the tests run in UTC).
        std::string log = read_file(dir / "T.LOG");
        const std::size_t on = log.find(" on ", log.find(" created by "));
        ASSERT_NE(on, std::string::npos);
        log.replace(on + 4, 24, "Sat Feb 03 04:05:06 2001");
        write_file(dir / "T.LOG", log);
        nlohmann::json j = nlohmann::json::parse(read_file(dir / "T.json"));
        if (stale) {
            j["start_time"] = "2002-01-01T00:00:00Z";
            j["resumptions"] = nlohmann::json::parse(R"([{"time":"2002-01-01T05:00:00Z","resumed_at":1}])");
            write_file(dir / "T.json", j.dump(2) + "\n");
        } else {
            std::remove((dir / "T.json").c_str());
        }
        const outcome r = run(scsi2tap({"--resume", "T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json after = nlohmann::json::parse(read_file(dir / "T.json"));
        EXPECT_EQ(after["start_time"], "2001-02-03T04:05:06Z");
        ASSERT_EQ(after["resumptions"].size(), 1u) << after.dump(2);
        EXPECT_EQ(after["resumptions"][0]["resumed_at"], after["recovery"]["resumed_at"]);
    }
}

}  // namespace
