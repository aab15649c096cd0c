// SPDX-License-Identifier: MIT
// Copying a library's tapes in one run (--changer) on the emulated bus: the
// images of every slot, the run's record and its exit status; a move that
// fails; the refusals before anything moves; an interrupted run resumed, and
// a complete tape whose image is not the recorded one copied again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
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

// The library's tapes: mktap descriptions.
const char kClean[] = "3x100 tm 2x50 tm tm eom";
const char kBad[] = "5x80 bad:80 2x80 tm tm eom";
const char kNoEnd[] = "1x1000 tm 2x10";  // no end-of-medium word: the tape ends with its file
const char kOther[] = "4x512 tm eom";

// What a copy of `description` writes: the same records, an error record's
// data as zeros (the drive delivers none of it), and an end-of-medium word
// where the tape had none.
std::string copy_of(const std::string& description) {
    std::string image = tape_image(description);
    const image_reading r = read_image(image);
    for (const image_item& it : r.items)
        if (it.kind == image_item::error) image.replace(it.offset + 4, it.length, std::string(it.length, '\0'));
    if (r.items.empty() || r.items.back().kind != image_item::end_of_medium) image += length_word(0xFFFFFFFF);
    return image;
}

std::string shell_in(const std::string& dir, const std::string& command) {
    return "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
}

// A drive at target 1 in a changer at target 4 with slots 1 to 4: slot 1
// clean (VOL001), slot 2 empty, slot 3 with an unreadable block (barcode
// with bytes no file name takes), slot 4 without a barcode and without an
// end-of-medium word.  `changer_extra` and `drive_extra` are lines for the
// two devices.
std::string library(const temp_dir& dir, const std::string& changer_extra = "", const std::string& drive_extra = "") {
    make_tape(dir / "one.tap", kClean);
    make_tape(dir / "three.tap", kBad);
    make_tape(dir / "four.tap", kNoEnd);
    write_file(dir / "lib.bus", "tape 1\n  unit-serial DRV001\n" + drive_extra +
                                    "changer 4\n"
                                    "  unit-serial LIB0042\n"
                                    "  slot 1 one.tap barcode VOL001\n"
                                    "  slot 2\n"
                                    "  slot 3 three.tap barcode ../V3.x\n"
                                    "  slot 4 four.tap\n"
                                    "  drive 1\n" +
                                    changer_extra);
    return "sim:" + (dir / "lib.bus");
}

json read_json(const std::string& path) { return json::parse(read_file(path)); }

struct run_case {
    const char* name;
    std::vector<std::string> args;
    std::string changer_extra;
    int status;
    // Per slot of the run's record, in order: "SLOT OUTCOME".
    std::vector<std::string> outcomes;
};

void PrintTo(const run_case& c, std::ostream* os) { *os << c.name; }

class changer_run : public ::testing::TestWithParam<run_case> {};

TEST_P(changer_run, copies_each_tape_exactly_and_records_the_run) {
    const run_case& c = GetParam();
    temp_dir dir;
    const std::string scsimgr = library(dir, c.changer_extra);
    std::vector<std::string> args = c.args;
    args.push_back("shelf");
    const outcome r = run(scsi2tap(args, scsimgr, dir.path), "Box 12, shelf 3\n.\n");
    ASSERT_EQ(r.status, exit_status::seen(c.status)) << r.out << r.err;

    const json run_record = read_json(dir / "shelf.json");
    std::vector<std::string> got;
    for (const json& s : run_record["slots"])
        got.push_back(std::to_string(s["slot"].get<unsigned>()) + " " + s["outcome"].get<std::string>());
    EXPECT_EQ(got, c.outcomes) << run_record.dump(2);
    EXPECT_EQ(run_record["exit_status"], exit_status::seen(c.status));
    EXPECT_EQ(run_record["comment"], "Box 12, shelf 3\n");
    EXPECT_EQ(run_record["changer"]["product"], "SIM CHANGER");
    EXPECT_EQ(run_record["changer"]["unit_serial"], "LIB0042");

    const std::map<std::string, std::pair<std::string, std::string>> tapes = {
        {"1", {"shelf-VOL001", kClean}}, {"3", {"shelf-___V3_x", kBad}}, {"4", {"shelf-SLOT004", kNoEnd}}};
    for (const json& s : run_record["slots"]) {
        const std::string slot = std::to_string(s["slot"].get<unsigned>());
        const std::string outcome = s["outcome"];
        if (outcome != "complete" && outcome != "copied") continue;
        const auto& [base, description] = tapes.at(slot);
        SCOPED_TRACE(base);
        EXPECT_TRUE(same_bytes(read_file(dir / (base + ".TAP")), copy_of(description)));
        EXPECT_EQ(s["files"]["image"], base.substr(0) + ".TAP");
        // The tape's own record and checksums agree with the run's.
        const json tape_record = read_json(dir / (base + ".json"));
        EXPECT_EQ(tape_record["image"]["sha256"], s["image_sha256"]);
        EXPECT_EQ(tape_record["complete"], outcome == "complete");
        EXPECT_EQ(std::system(shell_in(dir.path, "sha256sum --strict -c '" + base + ".sha256'").c_str()), 0);
        // One comment, asked once, in every log.
        EXPECT_NE(readable_log(read_file(dir / (base + ".LOG"))).find("Box 12, shelf 3\n"), std::string::npos);
    }
    EXPECT_EQ(count_of(r.out, "Enter comment for this tape"), 1u) << r.out;
    // Nothing reaches another directory or loses its suffix.
    EXPECT_FALSE(exists(dir / "../V3.TAP"));
    EXPECT_NE(r.err.find("Changer run: "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    runs, changer_run,
    ::testing::Values(
        run_case{"every_full_slot", {"--changer"}, "", exit_status::kShelfIncomplete,
                 {"1 complete", "3 copied", "4 complete"}},
        run_case{"clean_slots_only_is_status_0", {"--changer", "--slots", "1,4"}, "", exit_status::kDone,
                 {"1 complete", "4 complete"}},
        run_case{"an_empty_slot_named_is_recorded", {"--changer=1", "--slots", "1-2"}, "", exit_status::kDone,
                 {"1 complete", "2 empty"}},
        // The first move fails: that tape is recorded, the next ones copied.
        run_case{"a_move_that_fails", {"--changer"}, "  fail move-medium 1\n", exit_status::kShelfIncomplete,
                 {"1 failed", "3 copied", "4 complete"}}),
    support::case_name());

TEST(changer_run, a_failed_move_names_its_sense) {
    temp_dir dir;
    const outcome r = run(scsi2tap({"--changer", "--slots", "1", "shelf"}, library(dir, "  fail move-medium 1\n"), dir.path),
                          ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kShelfIncomplete)) << r.err;
    const json j = read_json(dir / "shelf.json");
    EXPECT_NE(j["slots"][0]["reason"].get<std::string>().find("could not be moved into the drive: HARDWARE ERROR"),
              std::string::npos)
        << j.dump(2);
    EXPECT_FALSE(exists(dir / "shelf-VOL001.TAP"));
}

struct refusal_case {
    const char* name;
    std::vector<std::string> args;
    bool with_changer;
    int status;
    const char* err_has;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class changer_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(changer_refusal, moves_nothing_and_writes_nothing) {
    const refusal_case& c = GetParam();
    temp_dir dir;
    std::string scsimgr = library(dir);
    if (!c.with_changer) {
        make_tape(dir / "plain.tap", kOther);
        scsimgr = "sim:" + (dir / "plain.tap");
    } else {
        // A second drive outside the changer.
        make_tape(dir / "plain.tap", kOther);
        write_file(dir / "lib.bus", read_file(dir / "lib.bus") + "tape 2 plain.tap\n");
    }
    std::vector<std::string> args = c.args;
    args.push_back("shelf");
    const outcome r = run(scsi2tap(args, scsimgr, dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "shelf.json"));
    EXPECT_FALSE(exists(dir / "shelf-VOL001.TAP"));
}

INSTANTIATE_TEST_SUITE_P(
    refusals, changer_refusal,
    ::testing::Values(
        refusal_case{"no_changer_on_the_bus", {"--changer"}, false, exit_status::kChangerUnusable,
                     "no medium changer was found"},
        refusal_case{"no_such_changer", {"--changer", "2", "--drive", "1"}, true, exit_status::kChangerUnusable,
                     "there is no changer 2"},
        refusal_case{"a_drive_outside_the_changer", {"--changer", "--drive", "2"}, true,
                     exit_status::kChangerUnusable, "cannot tell which of the changer's drives is drive 2"},
        refusal_case{"a_slot_the_changer_lacks", {"--changer", "--drive", "1", "--slots", "1,9"}, true,
                     exit_status::kChangerUnusable, "--slots names slot 9; the changer has 4"},
        refusal_case{"a_bad_slot_list", {"--changer", "--drive", "1", "--slots", "3-1"}, true,
                     exit_status::kChangerUnusable, "--slots \"3-1\""},
        refusal_case{"slots_without_changer", {"--slots", "1"}, true, exit_status::kUsage, "give --changer too"},
        refusal_case{"resume_without_a_run_record", {"--changer", "--drive", "1", "--resume"}, true,
                     exit_status::kChangerUnusable, "--resume needs shelf.json"}),
    support::case_name());

// An element status whose header does not arrive whole tells nothing of
// the library: the run says so, and what it could not read, rather than
// finding every element type empty and no drive that matches; --list says
// the same in its row.  tgt's changer is asked type by type.
struct unreadable_case {
    const char* name;
    std::string changer_extra;
    const char* what;  // the part of the message that names what did not arrive
};

void PrintTo(const unreadable_case& c, std::ostream* os) { *os << c.name; }

class changer_status_unreadable : public ::testing::TestWithParam<unreadable_case> {};

TEST_P(changer_status_unreadable, is_said_and_nothing_moves) {
    const unreadable_case& c = GetParam();
    temp_dir dir;
    const std::string scsimgr = library(dir, c.changer_extra);
    const outcome r = run(scsi2tap({"--changer", "shelf"}, scsimgr, dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kChangerUnusable)) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("\nError - --changer: the changer's element status is unreadable: ") + c.what +
                         ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("cannot tell which"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("moving it into the drive"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "shelf.json"));

    const outcome list = run(scsi2tap({"--list"}, scsimgr, dir.path));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(std::string("  element status unreadable: ") + c.what + "\n"), std::string::npos)
        << list.out;
}

INSTANTIATE_TEST_SUITE_P(
    headers, changer_status_unreadable,
    ::testing::Values(
        unreadable_case{"nothing_arrives", "  status-bytes 0\n",
                        "the element status header for all element types came with 0 of its 8 bytes"},
        unreadable_case{"half_the_header", "  status-bytes 4\n",
                        "the element status header for all element types came with 4 of its 8 bytes"},
        unreadable_case{"tgt_changer_nothing_arrives",
                        "  vendor IET\n  product VIRTUAL-CHANGER\n  status-bytes 0\n",
                        "the element status header for the medium transport elements came with 0 of its 8 bytes"},
        unreadable_case{"tgt_changer_seven_bytes", "  vendor IET\n  product VIRTUAL-CHANGER\n  status-bytes 7\n",
                        "the element status header for the medium transport elements came with 7 of its 8 bytes"}),
    support::case_name());

// A drive that holds a tape at the start (a run stopped half-way): the tape
// goes back to the slot it came from before the run begins, and is copied
// in its turn.
TEST(changer_run, a_tape_left_in_the_drive_goes_home_first) {
    temp_dir dir;
    std::string scsimgr = library(dir);
    std::string bus = read_file(dir / "lib.bus");
    bus.replace(bus.find("  drive 1\n"), 10, "  drive 1 holding 3\n");
    write_file(dir / "lib.bus", bus);
    const outcome r = run(scsi2tap({"--changer", "shelf"}, scsimgr, dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kShelfIncomplete)) << r.err;
    EXPECT_NE(r.err.find("The drive holds the medium of element 4098: putting it back first."), std::string::npos)
        << r.err;
    const json j = read_json(dir / "shelf.json");
    ASSERT_EQ(j["slots"].size(), 3u) << j.dump(2);
    EXPECT_EQ(j["slots"][1]["slot"], 3);
    EXPECT_EQ(j["slots"][1]["outcome"], "copied");
    EXPECT_TRUE(same_bytes(read_file(dir / "shelf-___V3_x.TAP"), copy_of(kBad)));

    // A run refused for its command line moves nothing, not even that tape.
    const outcome wrong = run(scsi2tap({"--changer", "--slots", "9", "other"}, scsimgr, dir.path), ".\n");
    EXPECT_EQ(wrong.status, exit_status::seen(exit_status::kChangerUnusable)) << wrong.err;
    EXPECT_EQ(wrong.err.find("putting it back"), std::string::npos) << wrong.err;

    // Where the changer cannot say where the tape came from, nothing moves.
    bus.replace(bus.find("holding 3\n"), 10, "holding 3 no-source\n");
    write_file(dir / "lib.bus", bus);
    const outcome refused = run(scsi2tap({"--changer", "again"}, scsimgr, dir.path), ".\n");
    EXPECT_EQ(refused.status, exit_status::seen(exit_status::kChangerUnusable)) << refused.err;
    EXPECT_NE(refused.err.find("does not say which slot it came from"), std::string::npos) << refused.err;
    EXPECT_FALSE(exists(dir / "again.json"));
}

// --no-clobber keeps an earlier run's record as it keeps images.
TEST(changer_run, no_clobber_keeps_the_run_record) {
    temp_dir dir;
    const std::string scsimgr = library(dir);
    write_file(dir / "shelf.json", "{}\n");
    const outcome r = run(scsi2tap({"--changer", "--no-clobber", "shelf"}, scsimgr, dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kChangerUnusable)) << r.err;
    EXPECT_NE(r.err.find("shelf.json exists; not replaced (--no-clobber)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "shelf.json"), "{}\n");
    EXPECT_FALSE(exists(dir / "shelf-VOL001.TAP"));
}

// The number behind --changer is the changer's, unless it is the last word.
TEST(changer_run, a_number_as_the_last_word_is_the_tape_file) {
    temp_dir dir;
    const outcome r = run(scsi2tap({"--changer", "--slots", "1", "2024"}, library(dir), dir.path), ".\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(dir / "2024-VOL001.TAP"));
    EXPECT_TRUE(exists(dir / "2024.json"));
}

TEST(changer_list, shows_the_changer_with_its_elements) {
    temp_dir dir;
    const outcome r = run(scsi2tap({"--list"}, library(dir), dir.path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Slots  Drives  Transports  Import/export\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1        0   4  SCSI2TAP  SIM CHANGER           4       1           1              0\n"),
              std::string::npos)
        << r.out;
    // The drive list stays the tape drives'.
    EXPECT_EQ(count_of(r.out, "SIM TAPE DRIVE"), 1u) << r.out;
}

// A run stopped while the second tape is read: by SIGINT, its copy
// finishes as usual, the tape goes back and the run ends; by kill -9 the
// run's record still says the tape is being copied.  Either way --resume
// finishes the run as an uninterrupted one would have, leaves the first
// tape's files alone and resumes the second one's copy.
class changer_stopped : public ::testing::TestWithParam<int> {};

TEST_P(changer_stopped, then_resumed_gives_the_uninterrupted_run) {
    const int sig = GetParam();
    temp_dir ref, dir;
    const std::string fast = library(ref);
    ASSERT_EQ(run(scsi2tap({"--changer", "--slots", "1,3,4", "shelf"}, fast, ref.path), ".\n").status,
              exit_status::seen(exit_status::kShelfIncomplete));

    // Slow enough that the stop comes long before the second tape ends.
    const std::string slow_drive = "  latency read 0.2\n";
    const std::string scsimgr = library(dir, "", slow_drive);
    {
        child p(scsi2tap({"--changer", "--slots", "1,3,4", "shelf"}, scsimgr, dir.path));
        p.send(".\n");
        ASSERT_TRUE(p.wait_until([&] { return p.out().find("5 x 80 bytes") != std::string::npos; }, 60)) << p.out();
        p.signal(sig);
        const outcome stopped = p.finish();
        ASSERT_EQ(stopped.status, exit_status::seen(exit_status::on_signal(sig))) << stopped.err;
    }
    json j = read_json(dir / "shelf.json");
    ASSERT_EQ(j["slots"].size(), 3u);
    EXPECT_EQ(j["slots"][0]["outcome"], "complete");
    EXPECT_EQ(j["slots"][1]["outcome"], sig == SIGKILL ? "in_progress" : "interrupted");
    EXPECT_EQ(j["slots"][2]["outcome"], "not_reached");
    EXPECT_FALSE(exists(dir / "shelf-SLOT004.TAP"));
    const std::string first = read_file(dir / "shelf-VOL001.LOG");

    // The same library, at full speed.
    const outcome resumed =
        run(scsi2tap({"--changer", "--slots", "1,3,4", "--resume", "shelf"}, library(dir), dir.path));
    ASSERT_EQ(resumed.status, exit_status::seen(exit_status::kShelfIncomplete)) << resumed.out << resumed.err;
    // The comment comes from the run's record: nothing is asked.
    EXPECT_EQ(count_of(resumed.out, "Enter comment"), 0u) << resumed.out;
    EXPECT_EQ(read_file(dir / "shelf-VOL001.LOG"), first);
    EXPECT_EQ(resumed.err.find("Slot 1 (VOL001): moving"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("Slot 3 (../V3.x): resuming its copy."), std::string::npos) << resumed.err;
    for (const char* base : {"shelf-VOL001", "shelf-___V3_x", "shelf-SLOT004"}) {
        SCOPED_TRACE(base);
        EXPECT_TRUE(
            same_bytes(read_file(dir / (std::string(base) + ".TAP")), read_file(ref / (std::string(base) + ".TAP"))));
    }
    j = read_json(dir / "shelf.json");
    EXPECT_EQ(j["slots"][0]["outcome"], "complete");
    EXPECT_EQ(j["slots"][1]["outcome"], "copied");
    EXPECT_EQ(j["slots"][1]["resumed"], true);
    EXPECT_EQ(j["slots"][2]["outcome"], "complete");
    EXPECT_EQ(j["comment"], "");
    // The resumed tape's record counts its unreadable block from before the stop.
    EXPECT_EQ(read_json(dir / "shelf-___V3_x.json")["totals"]["error_records"], 1);
}

INSTANTIATE_TEST_SUITE_P(signals, changer_stopped, ::testing::Values(SIGINT, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == SIGINT ? "sigint" : "kill");
                         });

// --resume leaves a tape the run's record calls complete alone only while
// its image is the one the record gives the SHA-256 of; a missing, cut or
// altered image is made again from the tape, and the run says why.
struct earlier_image_case {
    const char* name;
    std::function<void(const std::string& image)> spoil;  // nullptr: left as the earlier run wrote it
    std::string why;                                      // "": the tape is left alone
};

void PrintTo(const earlier_image_case& c, std::ostream* os) { *os << c.name; }

class changer_resumed : public ::testing::TestWithParam<earlier_image_case> {};

TEST_P(changer_resumed, copies_again_a_complete_tape_whose_image_is_not_the_recorded_one) {
    const earlier_image_case& c = GetParam();
    temp_dir dir;
    const std::string scsimgr = library(dir);
    ASSERT_EQ(run(scsi2tap({"--changer", "--slots", "1", "shelf"}, scsimgr, dir.path), ".\n").status, 0);
    ASSERT_EQ(read_json(dir / "shelf.json")["slots"][0]["outcome"], "complete");
    const std::string image = dir / "shelf-VOL001.TAP", log = read_file(dir / "shelf-VOL001.LOG");
    if (c.spoil) c.spoil(image);

    const outcome r = run(scsi2tap({"--changer", "--slots", "1", "--resume", "shelf"}, scsimgr, dir.path));
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = read_json(dir / "shelf.json");
    EXPECT_EQ(j["slots"][0]["outcome"], "complete");
    EXPECT_TRUE(same_bytes(read_file(image), copy_of(kClean)));
    EXPECT_EQ(std::system(shell_in(dir.path, "sha256sum --strict -c shelf-VOL001.sha256").c_str()), 0);
    EXPECT_EQ(j["slots"][0]["image_sha256"], read_json(dir / "shelf-VOL001.json")["image"]["sha256"]);
    if (c.why.empty()) {
        EXPECT_EQ(r.err.find("Slot 1 (VOL001): moving"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / "shelf-VOL001.LOG"), log);
        return;
    }
    EXPECT_NE(r.err.find("\nSlot 1 (VOL001): shelf-VOL001.TAP, complete in the earlier run, " + c.why +
                         ": the tape is copied again and its files replaced.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Slot 1 (VOL001): moving it into the drive."), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    earlier_images, changer_resumed,
    ::testing::Values(
        earlier_image_case{"as_recorded", nullptr, ""},
        earlier_image_case{"deleted", [](const std::string& image) { std::remove(image.c_str()); }, "is missing"},
        earlier_image_case{"cut_short",
                           [](const std::string& image) { write_file(image, read_file(image).substr(0, 200)); },
                           "is 200 bytes, not the recorded image"},
        earlier_image_case{"one_byte_flipped",
                           [](const std::string& image) {
                               std::string bytes = read_file(image);
                               bytes[4 + 50] ^= 0x01;  // in the first record's data
                               write_file(image, bytes);
                           },
                           "has changed: its SHA-256 differs from the run record's"}),
    support::case_name());

// A barcode that is no UTF-8 is kept in the run's record as its bytes, so
// that --resume knows the tape again by the changer's own bytes: the
// complete tape is left alone, the one not reached is copied.
TEST(changer_run, resume_knows_a_barcode_that_is_no_utf8) {
    temp_dir dir;
    make_tape(dir / "one.tap", kClean);
    make_tape(dir / "four.tap", kClean);
    write_file(dir / "lib.bus", "tape 1\nchanger 4\n  slot 1 one.tap barcode B\xe9\xff\n  slot 2 four.tap barcode V\xc3\xa4\n"
                                "  drive 1\n");
    const std::string scsimgr = "sim:" + (dir / "lib.bus");
    ASSERT_EQ(run(scsi2tap({"--changer", "--slots", "1", "shelf"}, scsimgr, dir.path), "Box \xe9\n.\n").status, 0);
    json j = read_json(dir / "shelf.json");
    EXPECT_EQ(j["slots"][0]["barcode"], "B\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(j["slots"][0]["barcode_bytes"], "42e9ff");
    EXPECT_EQ(j["comment_bytes"], "426f7820e90a");
    const std::string image = read_file(dir / "shelf-B__.TAP");
    ASSERT_FALSE(image.empty());

    const outcome resumed = run(scsi2tap({"--changer", "--slots", "1,2", "--resume", "shelf"}, scsimgr, dir.path));
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.err.find("Slot 1 (B\xe9\xff): moving"), std::string::npos) << resumed.err;
    j = read_json(dir / "shelf.json");
    EXPECT_EQ(j["slots"][0]["outcome"], "complete");
    EXPECT_EQ(j["slots"][1]["barcode"], "V\xc3\xa4");
    EXPECT_FALSE(j["slots"][1].contains("barcode_bytes"));
    EXPECT_EQ(j["comment_bytes"], "426f7820e90a");
    // The comment went into the second tape's log as it was typed.
    EXPECT_NE(read_file(dir / "shelf-V__.LOG").find("Box \xe9"), std::string::npos);
}

}  // namespace
