// SPDX-License-Identifier: MIT
// scsi2tap --report: the page beside the image at the finish, and what a
// page that cannot be written does (nothing to the copy's outcome).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"

using namespace support;

namespace {

// Runs scsi2tap against a simulated drive in a fresh temporary directory, then judges the copy by
// its exit status, its error stream and the files it leaves. The copies are named T, so
// record_of() finds the JSON record at T.json and the page, when asked for, is at T.html. One test
// compares that page with the one tapcheck makes from the finished image. A table of cases then
// drives tapcheck itself, checking its status, its message and whether the map was written.
nlohmann::json record_of(const temp_dir& dir) { return nlohmann::json::parse(read_file(dir / "T.json")); }

TEST(ReportRun, WritesThePageBesideTheImageFromItsRecord) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("tm 2x80 tm 3x10240 bad:10240 500 tm tm eom"));
    const outcome r = run(scsi2tap({"--report", "-t", "T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    // Stops here on failure, since the record and page read next exist only after a finished copy.
    ASSERT_EQ(r.status, exit_status::kDone) << r.err;
    EXPECT_EQ(r.err.find("could not write"), std::string::npos) << r.err;
    const nlohmann::json record = record_of(dir);
    EXPECT_EQ(record["options"]["report"], true);
    const std::string page = read_file(dir / "T.html");
    ASSERT_FALSE(page.empty());
    EXPECT_NE(page.find("<title>Tape report: T.TAP</title>"), std::string::npos);
    EXPECT_NE(page.find(record["image"]["sha256"].get<std::string>()), std::string::npos);
    EXPECT_NE(page.find(record["drive"]["serial"].get<std::string>()), std::string::npos);
    EXPECT_NE(page.find("<td>error_record</td>"), std::string::npos);
    // The one "bad:10240" item gives the count of 1. The copy still ends with kDone: an unreadable
    // block shows in the page's verdict, not in this status.
    EXPECT_NE(page.find("Not complete: 1 error record(s)"), std::string::npos);
    // The same page as tapcheck makes from the same files, but for the
    // program that names itself.
    const outcome t = run(tool("tapcheck", {"-q", "--report", dir / "again.html", dir / "T.TAP"}));
    ASSERT_EQ(t.status, tapcheck_status::kSound) << t.err;
    const std::string again = read_file(dir / "again.html");
    // Each search starts again from the front and ends because every erase shortens the text. The
    // two names do not disturb each other: in the longer one "scsi2tap" is followed by ")", so the
    // first pass leaves it whole for the second.
    auto without_generator = [](std::string text) {
        for (const char* name : {"scsi2tap ", "tapcheck (scsi2tap) "})
            for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, std::strlen(name));
        return text;
    };
    EXPECT_EQ(without_generator(page), without_generator(again));
}

TEST(ReportRun, NoPageWithoutTheOption) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::kDone) << r.err;
    EXPECT_FALSE(exists(dir / "T.html"));
    // The record notes the option as false rather than leaving it out.
    EXPECT_EQ(record_of(dir)["options"]["report"], false);
}

TEST(ReportRun, APageThatCannotBeWrittenIsSaidAndChangesNothingElse) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 tm tm eom"));
    // A folder where the page would go: the rename over it fails.
    ASSERT_EQ(::mkdir((dir / "T.html").c_str(), 0777), 0);
    const outcome r = run(scsi2tap({"--report", "--strict", "-t", "T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::kDone) << r.err;
    // Compared whole, not searched, so any further message would fail the test.
    EXPECT_EQ(r.err, "\nError - could not write T.html: Is a directory.\n");
    const nlohmann::json record = record_of(dir);
    EXPECT_EQ(record["exit_status"], 0);
    EXPECT_EQ(record["complete"], true);
    EXPECT_NE(r.out.find("All Done - T.TAP and T.LOG written!"), std::string::npos) << r.out;
    // The page is first written under this name; a failed rename must not leave it behind.
    EXPECT_FALSE(exists(dir / "T.html.tmp"));
}

TEST(ReportRun, ThePageIsNoFileOfTheTapeBeingRead) {
    temp_dir dir;
    // The drive reads T.html: the copy must not write over it.
    write_file(dir / "T.html", tape_image("2x100 eom"));
    write_file(dir / "bus", "tape 0 T.html\n");
    // Taken before the run, as the drive's tape and the page would share this path.
    const std::string before = read_file(dir / "T.html");
    const outcome r = run(scsi2tap({"--report", "T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kSourceImage)) << r.err;
    EXPECT_EQ(read_file(dir / "T.html"), before);
}

// tapcheck's options for them: what it refuses, and what it writes for an
// image that is not sound.
struct tool_case {
    // Printed by PrintTo() when a case fails.
    const char* name;
    std::string image;               // the image's bytes
    std::vector<std::string> args;   // DIR/ stands for the test's directory
    int status;
    const char* err;                 // a piece of the error stream ("": empty)
    // When false, t.svg must be absent, so a refused call may not leave a file either.
    bool map_written;
};

// gtest finds this by the argument's namespace; without it a failure would dump the bytes of the
// struct.
void PrintTo(const tool_case& c, std::ostream* os) { *os << c.name; }

class TapcheckDrawings : public testing::TestWithParam<tool_case> {};

TEST_P(TapcheckDrawings, StatusMessagesAndFiles) {
    const tool_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "t.tap", c.image);
    std::vector<std::string> args;
    // The table is written without knowing the temporary directory, so the prefix is swapped here:
    // "DIR/t.tap" loses its first 4 characters and "t.tap" is joined to the directory. Options
    // such as "-q" pass unchanged.
    for (const std::string& a : c.args) args.push_back(a.rfind("DIR/", 0) == 0 ? dir / a.substr(4) : a);
    const outcome r = run(tool("tapcheck", args));
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty err is a demand of its own: the error stream must be silent.
    EXPECT_TRUE(*c.err ? r.err.find(c.err) != std::string::npos : r.err.empty()) << r.err;
    EXPECT_EQ(exists(dir / "t.svg"), c.map_written);
    if (c.map_written) {
        // The closing tag shows that the drawing was written to its end, also for a damaged image.
        EXPECT_NE(read_file(dir / "t.svg").find("</svg>"), std::string::npos);
    }
}

// The image most cases share; the status of the same name is tapcheck_status::kSound.
const std::string kSound = tape_image("2x512 tm 80 eom");

// The first three cases are refused for their options alone, although the image is sound.
// "Unfinished" lacks the end-of-medium word and still counts as sound with -u.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapcheckDrawings,
    testing::Values(
        tool_case{"MapNeedsItsFile", kSound, {"DIR/t.tap", "--map"}, tapcheck_status::kTrouble,
                  "--map needs the file to write", false},
        tool_case{"NotWithTheLog", kSound, {"-l", "--map", "DIR/t.svg", "DIR/t.tap"}, tapcheck_status::kTrouble,
                  "--map and --report do not go with -l", false},
        tool_case{"RecordAlone", kSound, {"--record", "DIR/t.json", "DIR/t.tap"}, tapcheck_status::kTrouble,
                  "--record is read for --map or --report", false},
        tool_case{"NamedRecordMissing", kSound, {"-q", "--map", "DIR/t.svg", "--record", "DIR/none.json", "DIR/t.tap"},
                  tapcheck_status::kTrouble, "none.json: No such file or directory", false},
        tool_case{"UnwritableMap", kSound, {"-q", "--map", "DIR/no/such/t.svg", "DIR/t.tap"},
                  tapcheck_status::kTrouble, "cannot write", false},
        tool_case{"Sound", kSound, {"-q", "--map", "DIR/t.svg", "DIR/t.tap"}, tapcheck_status::kSound, "", true},
        // The map of what stands before the damage; the status stays the
        // walk's.
        tool_case{"Damaged", image_bytes("2x512 tm 512").cut(3), {"-q", "--map", "DIR/t.svg", "DIR/t.tap"},
                  tapcheck_status::kDamaged, "damaged at byte", true},
        tool_case{"Unfinished", tape_image("2x512 tm"), {"-q", "-u", "--map", "DIR/t.svg", "DIR/t.tap"},
                  tapcheck_status::kSound, "", true}),
    support::case_name());

}  // namespace
