// SPDX-License-Identifier: MIT
// Drives that answer a READ in ways no tape explains: answers that leave
// the tape where it was, and sense data that the bytes which arrived
// contradict.  Each copy must end (each run has a time limit and a file
// size limit), say what happened in the log and on standard error, count
// as incomplete in NAME.json, and hold in its image only what the tape
// holds, or error records where it could not tell.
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

// Items 0-7 blocks, 8 a tapemark, 9-10 blocks, 11 a tapemark, 12 the end
// of data.  Its data records are 0-7 and 8-9 (items 9 and 10).
const char kTape[] = "8x1000 tm 2x1000 tm eom";

// The log of a copy of the whole tape, from block `from` (the position the
// line names) onwards.
std::string tail_from(int from) {
    const std::string lines[] = {"8 x 1000 bytes\n", "Tapemark hit at block 9\n", "2 x 1000 bytes\n",
                                 "Tapemark hit at block 12\n", "\nEnd of data hit at 12\n"};
    const int starts[] = {0, 9, 10, 12, 13};
    std::string out;
    for (int i = 0; i < 5; ++i)
        if (starts[i] >= from) out += lines[i];
    return out;
}

const std::string kWholeImage =
    "data 1000\ndata 1000\ndata 1000\ndata 1000\ndata 1000\ndata 1000\ndata 1000\ndata 1000\ntapemark\n"
    "data 1000\ndata 1000\ntapemark\nend of medium\n";

std::string blocks(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "data 1000\n";
    return out;
}

const std::vector<int> kAllRecords = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

struct fault_case {
    const char* name;
    std::string faults;  // bus-file lines of the drive
    std::vector<std::string> options;
    std::string events;  // the log between "Reading..." and the finish line
    std::string image;   // item_list of the copy
    std::string stop;    // NAME.json's stop reason
    std::vector<std::string> event_kinds;  // NAME.json's events, in order
    // Per record of the image: the tape's record it holds, or -1 for zeros.
    std::vector<int> records;
    int changed = -1;  // a record holding its tape record with byte 0 inverted
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class drive_faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(drive_faults, copy_ends_and_says_what_it_kept) {
    const fault_case& c = GetParam();
    temp_dir dir;
    const std::string source = tape_image(kTape);
    write_file(dir / "src.tap", source);
    write_file(dir / "bus", "tape 0 src.tap\n" + c.faults);
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--strict");
    args.push_back("T");
    command cmd = scsi2tap(args, "sim:" + (dir / "bus"), dir.path);
    // A copy that loops must not fill the disk while the test waits.
    cmd.file_size_limit = 8 << 20;
    const outcome r = run(cmd, ".\n", 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kIncomplete)) << r.err;
    EXPECT_EQ(copy_events(read_file(dir / "T.LOG")), c.events);
    const std::size_t stopped = c.events.find("\nThe drive did not move");
    if (stopped != std::string::npos) {
        EXPECT_NE(r.err.find(c.events.substr(stopped)), std::string::npos) << r.err;
    }

    const json j = json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["stop"]["reason"], c.stop);
    std::vector<std::string> kinds;
    for (const json& e : j["events"]) {
        kinds.push_back(e["kind"]);
        EXPECT_EQ(e["loss"], true) << e.dump();
    }
    EXPECT_EQ(kinds, c.event_kinds);

    const std::string image = read_file(dir / "T.TAP");
    EXPECT_EQ(item_list(image), c.image);
    const std::vector<std::string> want = record_data(source);
    const std::vector<std::string> got = record_data(image);
    ASSERT_EQ(got.size(), c.records.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (c.records[i] < 0) {
            EXPECT_EQ(got[i], std::string(got[i].size(), '\0')) << "record " << i;
            continue;
        }
        std::string expected = want[std::size_t(c.records[i])];
        if (int(i) == c.changed) expected[0] = char(~expected[0]);
        EXPECT_TRUE(got[i] == expected) << "record " << i;
    }
}

fault_case stuck(const char* name, std::string faults, std::vector<std::string> options, std::string events,
                 std::string image, std::vector<int> records) {
    return {name, std::move(faults), std::move(options), std::move(events), std::move(image), "no_progress", {},
            std::move(records)};
}

const std::string kStuckAtThree = "3 x 1000 bytes\n\nThe drive did not move at block 3 -- stopping.\n";
const std::string kStuckAtEnd = tail_from(0).substr(0, tail_from(0).rfind("\nEnd of data")) +
                                "\nThe drive did not move at block 12 -- stopping.\n";
const std::string kThreeBlocks = blocks(3) + "end of medium\n";
const std::string kWholeTapeStuck = kWholeImage;

// The block at 3 arrives whole (1,000 bytes) while the sense says
// otherwise, on every read of it.
fault_case contradiction(const char* name, const std::string& sense, const std::string& said) {
    return {name,
            "read-sense at 3 " + sense + "\n",
            {},
            "3 x 1000 bytes\n\nBlock at 4: the sense says " + said +
                ", yet 1000 bytes arrived -- kept as an error record\n4 x 1000 bytes\n" + tail_from(9),
            blocks(3) + "bad 1000\n" + blocks(4) + "tapemark\n" + blocks(2) + "tapemark\nend of medium\n",
            "end_of_data",
            {"contradiction"},
            kAllRecords};
}

INSTANTIATE_TEST_SUITE_P(
    e2e, drive_faults,
    ::testing::Values(
        // NO SENSE or RECOVERED ERROR without flags and without data: the
        // tape stays; as a tapemark it would come for ever.
        stuck("no_sense_at_a_block", "sense at 3 0\n", {}, kStuckAtThree, kThreeBlocks, {0, 1, 2}),
        stuck("recovered_error_at_a_block", "sense at 3 1\n", {}, kStuckAtThree, kThreeBlocks, {0, 1, 2}),
        stuck("no_sense_within_the_count", "sense at 3 0\n", {"-n", "50"}, kStuckAtThree, kThreeBlocks, {0, 1, 2}),
        stuck("no_sense_at_a_tapemark_until_double_tapemark", "sense at 8 0\n", {"-t"},
              "8 x 1000 bytes\n\nThe drive did not move at block 8 -- stopping.\n", blocks(8) + "end of medium\n",
              {0, 1, 2, 3, 4, 5, 6, 7}),
        stuck("recovered_error_at_the_end_of_data", "sense at 12 1\n", {}, kStuckAtEnd, kWholeTapeStuck, kAllRecords),
        // A medium error that does not pass a block.
        stuck("medium_error_at_the_end_of_data", "sense at 12 3\n", {}, kStuckAtEnd, kWholeTapeStuck, kAllRecords),
        stuck("medium_error_at_the_end_of_data_with_retries", "sense at 12 3\n", {"--retries", "2"},
              tail_from(0).substr(0, tail_from(0).rfind("\nEnd of data")) +
                  "\nRetry 1 of 2 at block 12: MEDIUM ERROR, additional sense 00/00 (no additional "
                  "sense)\n\nNo more retries: the drive does not space back at block 12\n"
                  "\nThe drive did not move at block 12 -- stopping.\n",
              kWholeTapeStuck, kAllRecords),
        // Nothing arrives while the sense, VALID clear, says the request
        // was filled: at the end of data the SPACE back meets the tapemark
        // before it, and reading again gets that tapemark.
        stuck("nothing_at_the_end_of_data_said_to_be_a_whole_block", "read-sense at 12 none 0\n", {}, kStuckAtEnd,
              kWholeTapeStuck, kAllRecords),
        stuck("empty_end_of_data_without_flags", "read-sense at 12 none 65000\n", {}, kStuckAtEnd, kWholeTapeStuck,
              kAllRecords),
        stuck("empty_end_of_data_with_eom", "read-sense at 12 eom 65000\n", {}, kStuckAtEnd, kWholeTapeStuck,
              kAllRecords),
        stuck("empty_end_of_data_with_ili", "read-sense at 12 ili 65000\n", {}, kStuckAtEnd, kWholeTapeStuck,
              kAllRecords),
        // Where the drive does not know its position, the same empty answer
        // without a filemark twice in a row is enough: no tape holds two
        // items that read as nothing at all.  The first stays a tapemark.
        stuck("unknown_position", "read-position bpu\nsense at 3 0\n", {"-t"},
              "3 x 1000 bytes\nTapemark hit at block 4\n\nThe drive did not move at block 4 -- stopping.\n",
              blocks(3) + "tapemark\nend of medium\n", {0, 1, 2}),
        // A drive without READ POSITION has its lines name no position.
        stuck("no_read_position", "read-position none\nsense at 3 1\n", {},
              // Without positions the lines count the items read.
              "3 x 1000 bytes\nTapemark hit at block 4\n\nThe drive did not move at block 4 -- stopping.\n",
              blocks(3) + "tapemark\nend of medium\n", {0, 1, 2}),
        // The READ passes the tapemark, yet says a whole block of which
        // nothing arrived; the SPACE back meets the mark, so the tape stands
        // before it again: read again, and then beyond it.
        fault_case{"nothing_at_a_tapemark_said_to_be_a_whole_block",
                   "read-sense at 8 none 0\n",
                   {},
                   "8 x 1000 bytes\n\nBlock at 9 could not be read whole: 0 of 65000 bytes arrived -- kept as an "
                   "error record\n" +
                       tail_from(10),
                   blocks(8) + "bad 65000\n" + blocks(2) + "tapemark\nend of medium\n",
                   "end_of_data",
                   {"incomplete"},
                   {0, 1, 2, 3, 4, 5, 6, 7, -1, 8, 9}},
        contradiction("filemark_with_data", "filemark none", "a tapemark"),
        contradiction("filemark_and_ili_with_data", "filemark+ili 64000", "a tapemark"),
        contradiction("filemark_and_eom_with_data", "filemark+eom 0", "a tapemark"),
        contradiction("ili_longer_than_any_block", "ili 100000", "0 bytes"),
        contradiction("ili_of_the_whole_request", "ili 65000", "0 bytes"),
        contradiction("ili_of_the_largest_residue", "ili 2147483647", "0 bytes"),
        contradiction("residue_of_the_whole_request", "none 65000", "0 bytes"),
        contradiction("recovered_residue_of_the_whole_request", "none 65000 1", "0 bytes"),
        contradiction("ili_shorter_than_what_arrived", "ili 64500", "500 bytes"),
        // A re-read after a short transfer that brings other bytes than the
        // first read: neither can be trusted, the second (the whole block)
        // is kept as an error record.
        fault_case{"reads_of_one_block_differ",
                   "short at 3 500 once\nunstable at 3\n",
                   {},
                   "3 x 1000 bytes\n\nBlock at 4 read again: the two reads differ at byte 0 -- kept as an error "
                   "record\n4 x 1000 bytes\n" +
                       tail_from(9),
                   blocks(3) + "bad 1000\n" + blocks(4) + "tapemark\n" + blocks(2) + "tapemark\nend of medium\n",
                   "end_of_data",
                   {"reads_differ"},
                   kAllRecords,
                   3}),
    support::case_name());

// Without positions, answers that real tapes give too (tapemarks, medium
// errors) are taken as often in a row as a tape plausibly holds them: a
// bounded number of error records, then the stop.
TEST(drive_faults_bound, same_medium_error_without_positions_stops_after_a_bound) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image(kTape));
    write_file(dir / "bus", "tape 0 src.tap\nread-position bpu\nsense at 12 3\n");
    command cmd = scsi2tap({"T"}, "sim:" + (dir / "bus"), dir.path);
    cmd.file_size_limit = 8 << 20;
    const outcome r = run(cmd, ".\n", 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string events = copy_events(read_file(dir / "T.LOG"));
    EXPECT_EQ(count_of(events, "\nMedium error hit at block "), 99u) << events;
    EXPECT_NE(events.find("\nMedium error hit at block 111\n\nThe drive did not move at block 111 -- stopping.\n"),
              std::string::npos)
        << events;
    const json j = json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(j["stop"]["reason"], "no_progress");
    EXPECT_EQ(j["complete"], false);
    // The tape's items, then the error records the bound let through.
    const image_reading image = read_image(read_file(dir / "T.TAP"));
    EXPECT_EQ(image.items.size(), 12u + 99u + 1u);
}

// Consecutive tapemarks that move the tape are a tape's own, also without
// positions: only the same answer at one place stops the copy.
TEST(drive_faults_bound, many_tapemarks_are_copied) {
    temp_dir dir;
    std::string tape = "1000";
    for (int i = 0; i < 60; ++i) tape += " tm";
    tape += " 1000 eom";
    write_file(dir / "src.tap", tape_image(tape));
    for (const char* position : {"scsi2", "bpu"}) {
        write_file(dir / "bus", std::string("tape 0 src.tap\nread-position ") + position + "\n");
        const outcome r = run(scsi2tap({"--strict", "T"}, "sim:" + (dir / "bus"), dir.path), ".\n", 30);
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone)) << position << r.err;
        EXPECT_TRUE(same_bytes(first_items(read_file(dir / "T.TAP"), 62), tape_image(tape))) << position;
    }
}

// The stop is an end of the copy like any other: --resume goes on behind
// the last item kept, here once the drive reads again.
TEST(drive_faults_resume, copy_stopped_by_a_drive_that_did_not_move_is_resumed) {
    temp_dir dir;
    const std::string source = tape_image(kTape);
    write_file(dir / "src.tap", source);
    write_file(dir / "stuck", "tape 0 src.tap\nsense at 3 0\n");
    write_file(dir / "sound", "tape 0 src.tap\n");
    const outcome first = run(scsi2tap({"T"}, "sim:" + (dir / "stuck"), dir.path), ".\n", 30);
    ASSERT_FALSE(first.timed_out);
    ASSERT_EQ(first.status, exit_status::seen(exit_status::kDone)) << first.err;
    const outcome again = run(scsi2tap({"--resume", "--strict", "T"}, "sim:" + (dir / "sound"), dir.path), "", 30);
    EXPECT_EQ(again.status, exit_status::seen(exit_status::kDone)) << again.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "T.TAP"), source));
    EXPECT_EQ(copy_events(read_file(dir / "T.LOG")),
              "\nResumed at block 3: T.TAP already held 3 items\n" + tail_from(0));
    EXPECT_EQ(json::parse(read_file(dir / "T.json"))["complete"], true);
}

}  // namespace
