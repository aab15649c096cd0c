// SPDX-License-Identifier: MIT
// A labelled tape on the emulated bus whose middle file is empty (HDR1 HDR2,
// tapemark, tapemark, EOF1 EOF2, tapemark): -t stops at its two tapemarks
// as ever, but says that the labels go on and calls the copy incomplete;
// --follow-labels reads to the double tapemark behind the last trailer
// labels.  The record tells every file's contents, a changer run's record
// each tape's volume serial.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/tape_labels.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"

using json = nlohmann::json;
using support::outcome;
using support::temp_dir;

namespace {

// VOL1 HDR1 HDR2 | 3 blocks | EOF1 EOF2 | HDR1 HDR2 | (empty) | EOF1 EOF2 |
// HDR1 HDR2 | 2 blocks | EOF1 EOF2, each group and file closed by a
// tapemark, the last by two: 20 records, 10 tapemarks.
std::string labelled_tape(const std::string& dir) {
    support::write_file(dir + "/h1", labels::ansi_header("ABC123", "FIRST", 1));
    support::write_file(dir + "/t1", labels::ansi_trailer("FIRST", 1, 3));
    support::write_file(dir + "/h2", labels::ansi_header("", "EMPTY", 2));
    support::write_file(dir + "/t2", labels::ansi_trailer("EMPTY", 2, 0));
    support::write_file(dir + "/h3", labels::ansi_header("", "LAST", 3));
    support::write_file(dir + "/t3", labels::ansi_trailer("LAST", 3, 2));
    const std::string image = dir + "/src.tap";
    const outcome mk = support::run(support::tool(
        "mktap", {image, "file:80:" + dir + "/h1", "tm", "3x2048", "tm", "file:80:" + dir + "/t1", "tm",
                  "file:80:" + dir + "/h2", "tm", "tm", "file:80:" + dir + "/t2", "tm", "file:80:" + dir + "/h3",
                  "tm", "2x2048", "tm", "file:80:" + dir + "/t3", "tm", "tm", "eom"}));
    EXPECT_EQ(mk.status, 0) << mk.err;
    return image;
}

outcome copy(const std::string& dir, std::vector<std::string> args) {
    const std::string image = labelled_tape(dir);
    args.push_back("T");
    return support::run(support::scsi2tap(args, "sim:" + image, dir), "Box 3\n.\n");
}

TEST(labelled_tape, double_tapemark_behind_header_labels_is_no_complete_copy) {
    temp_dir dir;
    const outcome r = copy(dir.path, {"-t", "--strict"});
    EXPECT_EQ(r.status, 5) << r.err;
    // The stop as it always was.
    EXPECT_NE(r.out.find("Double tapemark -- stopping."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("where the labels say the volume goes on (--follow-labels reads on"), std::string::npos)
        << r.err;
    const json j = json::parse(support::read_file(dir / "T.json"));
    EXPECT_EQ(j["stop"]["reason"], "double_tapemark");
    EXPECT_EQ(j["stop"]["volume_goes_on"], true);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["exit_status"], 5);
    EXPECT_EQ(j["totals"]["blocks"], 10);  // 3 labels, 3 blocks, 2 labels, 2 labels
    EXPECT_EQ(j["contents"]["volume_serial"], "ABC123");
}

TEST(labelled_tape, without_strict_the_status_stays_and_the_record_says_incomplete) {
    temp_dir dir;
    const outcome r = copy(dir.path, {"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Incomplete copy: read to a double tapemark behind a file's header labels"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--strict makes it 5"), std::string::npos) << r.err;
    EXPECT_EQ(json::parse(support::read_file(dir / "T.json"))["complete"], false);
}

TEST(labelled_tape, follow_labels_copies_the_whole_volume) {
    temp_dir dir;
    const outcome r = copy(dir.path, {"-t", "--follow-labels", "--strict"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Incomplete"), std::string::npos) << r.err;
    // Every record and tapemark of the source, in order.
    EXPECT_EQ(support::record_data(support::read_file(dir / "T.TAP")),
              support::record_data(support::read_file(dir / "src.tap")));
    const json j = json::parse(support::read_file(dir / "T.json"));
    EXPECT_EQ(j["options"]["follow_labels"], true);
    EXPECT_EQ(j["stop"]["volume_goes_on"], false);
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["totals"]["tapemarks"], 10);
    const json& files = j["contents"]["files"];
    ASSERT_EQ(files.size(), 8u);  // the empty file has no entry
    const std::vector<std::string> kinds = {"ansi_labels", "unknown",     "ansi_labels", "ansi_labels",
                                            "ansi_labels", "ansi_labels", "unknown",     "ansi_labels"};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(files[i]["kind"], kinds[i]) << i;
    EXPECT_EQ(files[1]["number"], 2);
    EXPECT_EQ(files[1]["label_name"], "FIRST");
    EXPECT_EQ(files[0]["labels"][1]["fields"]["file_identifier"], "FIRST");
    EXPECT_EQ(files[6]["label_name"], "LAST");
}

// A copy the drive stopped behind the empty file's header labels, then
// resumed: the labels the image already holds still say that the volume
// goes on at the double tapemark.
TEST(labelled_tape, a_resumed_copy_knows_the_labels_it_already_holds) {
    temp_dir dir;
    const std::string image = labelled_tape(dir.path);
    // Items 0-13: the first file with its labels, and the second's header
    // labels with their tapemark.
    support::write_file(dir / "bus", "tape 0 src.tap\nnot-ready at 14\n");
    const outcome first = support::run(support::scsi2tap({"-t", "T"}, "sim:" + (dir / "bus"), dir.path), "Box 3\n.\n");
    ASSERT_NE(first.out.find("Tapemark hit at block 14"), std::string::npos) << first.out << first.err;
    const outcome resumed =
        support::run(support::scsi2tap({"-t", "--resume", "--strict", "T"}, "sim:" + image, dir.path), "");
    EXPECT_EQ(resumed.status, 5) << resumed.out << resumed.err;
    EXPECT_NE(resumed.err.find("where the labels say the volume goes on"), std::string::npos) << resumed.err;
    const json j = json::parse(support::read_file(dir / "T.json"));
    EXPECT_EQ(j["stop"]["volume_goes_on"], true);
    EXPECT_EQ(j["recovery"]["resumed"], true);
}

// A changer run puts each tape's volume serial beside its barcode, and says
// whether the two name the same volume.
TEST(labelled_library, the_run_record_holds_volume_serials_beside_barcodes) {
    temp_dir dir;
    const std::string image = labelled_tape(dir.path);
    support::write_file(dir / "plain.tap", support::tape_image("3x512 tm tm eom"));
    support::write_file(dir / "lib.bus", "tape 1\nchanger 4\n"
                                         "  slot 1 src.tap barcode ABC123L6\n"
                                         "  slot 2 src.tap barcode OTHER1\n"
                                         "  slot 3 plain.tap barcode VOL003\n"
                                         "  drive 1\n");
    const outcome r = support::run(
        support::scsi2tap({"--changer", "-t", "--follow-labels", "shelf"}, "sim:" + (dir / "lib.bus"), dir.path),
        "Box 3\n.\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = json::parse(support::read_file(dir / "shelf.json"));
    ASSERT_EQ(j["slots"].size(), 3u);
    EXPECT_EQ(j["slots"][0]["volume_serial"], "ABC123");
    EXPECT_EQ(j["slots"][0]["volume_serial_agrees"], true);
    EXPECT_EQ(j["slots"][1]["volume_serial"], "ABC123");
    EXPECT_EQ(j["slots"][1]["volume_serial_agrees"], false);
    EXPECT_EQ(j["slots"][2]["volume_serial"], nullptr);
    EXPECT_EQ(j["slots"][2]["volume_serial_agrees"], nullptr);
}

}  // namespace
