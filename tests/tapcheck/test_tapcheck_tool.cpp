// SPDX-License-Identifier: MIT
// The tapcheck program: exit status, listing, messages and the printed log.
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"

using support::image_bytes;
namespace tapcheck_status = support::tapcheck_status;

namespace {

// Holds 56 bytes, an even count, so a record of it needs no pad byte in either form.
const std::string kLog = "\r\nT.TAP created by SCSI2TAP 0.02\r\n\r\nFinished reading\r\n\r\n";

// Closes an image and puts the log behind the end-of-medium word, the place where a record counts
// as the log. Both length words come from kLog itself, so its text can change freely. The image is
// taken by value, so the caller's own is not extended.
std::string with_log(image_bytes img) {
    return img.add("eom").word(std::uint32_t(kLog.size())).raw(kLog).word(std::uint32_t(kLog.size()));
}

// One run of the program. An empty `out` or `err` is a demand for silence on that stream, so a
// case that does not care what is printed there still has to name a piece of it.
struct tool_case {
    const char* name;
    // "" is not the same as "-": it writes a file of no bytes, so the cases with wrong arguments
    // fail for their arguments and not for a missing image.
    std::string bytes;  // the image; absent file when "-"
    // "FILE" stands for the image's path and "FILE.d" for a folder name beside it, as the
    // temporary folder is known only when the case runs.
    std::vector<std::string> args;
    int status;         // a tapcheck_status
    const char* out;    // a piece of standard output ("" : must be empty)
    const char* err;    // a piece of the error stream ("" : must be empty)
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const tool_case& c, std::ostream* os) { *os << c.name; }

class TapcheckTool : public testing::TestWithParam<tool_case> {};

// Each case gets its own temporary folder, runs the program once and checks the exit status and
// both streams, so a message that moves from one stream to the other is noticed.
TEST_P(TapcheckTool, ExitStatusAndMessages) {
    const tool_case& c = GetParam();
    support::temp_dir dir;
    const std::string file = dir / "t.tap";
    if (c.bytes != "-") support::write_file(file, c.bytes);
    std::vector<std::string> args;
    // Only whole arguments are replaced; options pass through as they stand.
    for (const auto& a : c.args) args.push_back(a == "FILE" ? file : a == "FILE.d" ? file + ".d" : a);
    const support::outcome r = support::run(support::tool("tapcheck", args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The empty piece needs its own branch: find("") succeeds in every text, so without it the
    // quiet cases would pass whatever was printed.
    auto has = [](const std::string& text, const char* piece) {
        return *piece ? text.find(piece) != std::string::npos : text.empty();
    };
    EXPECT_TRUE(has(r.out, c.out)) << "standard output:\n" << r.out;
    EXPECT_TRUE(has(r.err, c.err)) << "error stream:\n" << r.err;
}

// Two records of 520 bytes, a tapemark up to 1044 and an unpadded 81-byte record of 89 bytes put
// the end-of-medium word at 1133.
const std::string kSound = image_bytes("2x512 tm 81 eom");
// Leaves 1040 - 3 = 1037 bytes. The first record is whole, and the second, starting at 520, lacks
// part of its trailing word.
const std::string kTorn = image_bytes("2x512").cut(3);
// Ends cleanly at 520 + 4 = 524, with no end-of-medium word.
const std::string kUnfinished = image_bytes("512 tm");

// The quiet option empties standard output but leaves damage on the error stream. Accepting
// unfinished images turns that status into kSound and moves its message to standard output; it
// does not excuse damage. In ErrorRecordsNamed the first error record starts at 520, and the
// second at 520 + 108 + 4 = 632, as block 4 because the tapemark counts. In FilesRows the second
// tape file starts at 3, counted from 0: two records and the tapemark come before it.
INSTANTIATE_TEST_SUITE_P(
    Images, TapcheckTool,
    testing::Values(
        tool_case{"Sound", kSound, {"FILE"}, tapcheck_status::kSound,
                  "2 x 512 bytes\nTapemark hit at block 3\n1 x 81 bytes\nEnd-of-medium word at byte 1133\n", ""},
        tool_case{"SoundSummary", kSound, {"FILE"}, tapcheck_status::kSound,
                  "sound: 3 data records, 0 error records, 1 tapemark, end-of-medium word; odd-length records "
                  "unpadded",
                  ""},
        tool_case{"SoundQuiet", kSound, {"-q", "FILE"}, tapcheck_status::kSound, "", ""},
        tool_case{"Damaged", kTorn, {"FILE"}, tapcheck_status::kDamaged, "1 x 512 bytes\n",
                  "damaged at byte 520: record of 512 bytes runs past the end of the file (1037 bytes)"},
        tool_case{"DamagedQuietStillSaysWhere", kTorn, {"--quiet", "FILE"}, tapcheck_status::kDamaged, "",
                  "damaged at byte 520"},
        tool_case{"DamagedIsDamagedWhenUnfinishedAccepted", kTorn, {"-u", "-q", "FILE"}, tapcheck_status::kDamaged, "",
                  "damaged at byte 520"},
        tool_case{"Unfinished", kUnfinished, {"FILE"}, tapcheck_status::kUnfinished, "Tapemark hit at block 2",
                  "unfinished: ends after whole items at byte 524, without the end-of-medium word (a copy cut "
                  "short, or one whose last writes failed)"},
        tool_case{"UnfinishedAccepted", kUnfinished, {"--unfinished", "FILE"}, tapcheck_status::kSound,
                  "ends after whole items at byte 524, without the end-of-medium word", ""},
        tool_case{"UnfinishedAcceptedQuiet", kUnfinished, {"-q", "-u", "FILE"}, tapcheck_status::kSound, "", ""},
        tool_case{"NoLogRecord", kSound, {"-l", "FILE"}, tapcheck_status::kNoLog, "", "no log record"},
        tool_case{"LogOfDamagedImage", kTorn, {"-l", "FILE"}, tapcheck_status::kDamaged, "", "damaged at byte 520"},
        tool_case{"MissingFile", "-", {"FILE"}, tapcheck_status::kTrouble, "", "cannot open"},
        tool_case{"NoArgument", "", {}, tapcheck_status::kTrouble, "", "no image named"},
        tool_case{"UnknownOption", "", {"-z", "FILE"}, tapcheck_status::kTrouble, "", "unknown option -z"},
        tool_case{"TwoImages", "", {"FILE", "FILE"}, tapcheck_status::kTrouble, "", "one image at a time"},
        // The summary names the error records with their blocks and offsets.
        tool_case{"ErrorRecordsNamed", image_bytes("512 bad:100 tm bad:7 eom"), {"FILE"}, tapcheck_status::kSound,
                  "2 error records (unreadable blocks): block 2 at byte 520, block 4 at byte 632", ""},
        tool_case{"ErrorRecordsNamedWhenUnfinished", image_bytes("bad:10"), {"-u", "FILE"}, tapcheck_status::kSound,
                  "1 error record (unreadable block): block 1 at byte 0", ""},
        tool_case{"FormE11", kSound, {"FILE"}, tapcheck_status::kSound, "odd-length records unpadded: E11 form", ""},
        tool_case{"FormStandardSimh", image_bytes("3 eom", true), {"FILE"}, tapcheck_status::kSound,
                  "odd-length records padded: standard SIMH form", ""},
        tool_case{"FormWithoutOddRecords", image_bytes("4 eom"), {"FILE"}, tapcheck_status::kSound,
                  "no odd-length records: standard SIMH and E11 form alike", ""},
        tool_case{"MoreEndOfMediumWordsAreANote", image_bytes("4 eom eom"), {"FILE"}, tapcheck_status::kSound,
                  "end-of-medium word and 1 more (as SIMH's converter writes them, not damage)", ""},
        tool_case{"Version", "", {"--version"}, tapcheck_status::kSound, "tapcheck (scsi2tap) ", ""},
        tool_case{"ExtractNeedsAFolder", kSound, {"FILE", "-x"}, tapcheck_status::kTrouble, "", "-x needs the folder"},
        tool_case{"ExtractAndLogTogether", kSound, {"-x", "FILE.d", "-l", "FILE"}, tapcheck_status::kTrouble, "",
                  "do not go together"},
        // --files: the rows instead of the listing, the verdict as ever.
        tool_case{"FilesRows", kSound, {"--files", "FILE"}, tapcheck_status::kSound,
                  "   1           0         2       0           1024  2 x 512                  unknown (2 x 512 bytes)\n"
                  "   2           3         1       0             81  1 x 81                   unknown (1 x 81 bytes)\n",
                  ""},
        tool_case{"FilesOfADamagedImage", kTorn, {"--files", "FILE"}, tapcheck_status::kDamaged,
                  "   1           0         1       0            512  1 x 512", "damaged at byte 520"},
        tool_case{"FilesJsonOfAnUnfinishedImage", kUnfinished, {"--json", "-u", "FILE"}, tapcheck_status::kSound,
                  "\"status\": \"unfinished\"", ""},
        tool_case{"FilesAndExtractTogether", kSound, {"--files", "-x", "FILE.d", "FILE"}, tapcheck_status::kTrouble,
                  "", "--files and --json go with neither -l nor -x"}),
    support::case_name());

// The printed log is the record's bytes exactly, nothing before or after.
TEST(TapcheckTool, LogIsPrintedByteForByte) {
    // The log sits behind a data record, an error record and the end-of-medium word, so printing
    // it means walking past all of them first.
    support::temp_dir dir;
    support::write_file(dir / "t.tap", with_log(image_bytes("3 bad:4")));
    const support::outcome r = support::run(support::tool("tapcheck", {"--log", dir / "t.tap"}));
    EXPECT_EQ(r.status, tapcheck_status::kSound);
    // Compared whole, unlike the table's pieces, so a listing, a summary or changed CR LF line
    // ends would fail.
    EXPECT_EQ(r.out, kLog);
}

// -x writes each tape file: its records' data in order, an error record as
// zeros of its length, an empty file between two tapemarks; records behind
// the last tapemark make a file of their own.
TEST(TapcheckTool, ExtractWritesEachTapeFile) {
    support::temp_dir dir;
    // Items are numbered from 0 with tapemarks and error records included. That is why the last
    // record's contents are asked for as number 5: it follows three records and two tapemarks.
    support::write_file(dir / "t.tap", image_bytes("5 bad:3 2 tm tm 4 eom"));
    // The folder "files" is not made beforehand, so the program has to create it.
    const support::outcome r = support::run(support::tool("tapcheck", {"-x", dir / "files", dir / "t.tap"}));
    ASSERT_EQ(r.status, tapcheck_status::kSound) << r.err;
    using support::record_contents;
    EXPECT_EQ(support::read_file(dir / "files/file0001.bin"),
              record_contents(0, 5) + std::string(3, '\0') + record_contents(2, 2));
    EXPECT_EQ(support::read_file(dir / "files/file0002.bin"), "");
    EXPECT_EQ(support::read_file(dir / "files/file0003.bin"), record_contents(5, 4));
    // The end-of-medium word behind the last record must not open one more, empty file.
    EXPECT_FALSE(support::exists(dir / "files/file0004.bin"));
    // One joined piece is searched for, so the lines must follow each other in tape order. The 10
    // bytes are 5 + 3 + 2, the error record's zeros counted in, and a single record is written in
    // the singular.
    EXPECT_NE(r.out.find(dir / "files/file0001.bin: 3 records (1 error record as zeros), 10 bytes\n" + dir /
                         "files/file0002.bin: 0 records, 0 bytes\n" + dir / "files/file0003.bin: 1 record, 4 bytes\n"),
              std::string::npos)
        << r.out;
}

// A damaged image gives the files whole up to the damage, and status 1.
TEST(TapcheckTool, ExtractStopsAtTheDamage) {
    // The 9-byte record starts at 14 + 4 + 16 = 34 and lacks only the last byte of its trailing
    // word.
    support::temp_dir dir;
    support::write_file(dir / "t.tap", image_bytes("6 tm 8 9").cut(1));
    const support::outcome r = support::run(support::tool("tapcheck", {"-q", "-x", dir.path, dir / "t.tap"}));
    EXPECT_EQ(r.status, tapcheck_status::kDamaged);
    // The quiet option silences the line for each written file as well.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(support::read_file(dir / "file0001.bin"), support::record_contents(0, 6));
    // Holds the 8-byte record alone. All 9 data bytes of the next one are in the image, but a
    // record whose trailing word is not whole must not be written.
    EXPECT_EQ(support::read_file(dir / "file0002.bin"), support::record_contents(2, 8));
}

}  // namespace
