// The tapcheck program: exit status, listing, messages and the printed log.
#include <gtest/gtest.h>

#include "../reliability/child.h"
#include "image_bytes.h"

using tapcheck::image;

namespace {

const std::string kLog = "\r\nT.TAP created by SCSI2TAP 0.02\r\n\r\nFinished reading\r\n\r\n";

std::string with_log(image img) {
    img.eom().word(std::uint32_t(kLog.size())).raw(kLog).word(std::uint32_t(kLog.size()));
    return img.bytes;
}

struct tool_case {
    const char* name;
    std::string bytes;  // the image; absent file when "-"
    std::vector<std::string> args;
    int status;
    const char* out;    // a piece of standard output ("" : must be empty)
    const char* err;    // a piece of the error stream ("" : must be empty)
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const tool_case& c, std::ostream* os) { *os << c.name; }

class TapcheckTool : public testing::TestWithParam<tool_case> {};

TEST_P(TapcheckTool, ExitStatusAndMessages) {
    const tool_case& c = GetParam();
    rel::temp_dir dir;
    const std::string file = dir / "t.tap";
    if (c.bytes != "-") rel::write_file(file, c.bytes);
    rel::spawn_options o;
    o.argv = {std::string(S2T_BINARY_DIR) + "/tapcheck"};
    for (const auto& a : c.args) o.argv.push_back(a == "FILE" ? file : a == "FILE.d" ? file + ".d" : a);
    const rel::outcome r = rel::run(o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto has = [](const std::string& text, const char* piece) {
        return *piece ? text.find(piece) != std::string::npos : text.empty();
    };
    EXPECT_TRUE(has(r.out, c.out)) << "standard output:\n" << r.out;
    EXPECT_TRUE(has(r.err, c.err)) << "error stream:\n" << r.err;
}

const std::string kSound = image().record(512).record(512).tm().record(81).eom().bytes;
const std::string kTorn = image().record(512).record(512).cut(3).bytes;
const std::string kUnfinished = image().record(512).tm().bytes;

INSTANTIATE_TEST_SUITE_P(
    Images, TapcheckTool,
    testing::Values(
        tool_case{"Sound", kSound, {"FILE"}, 0,
                  "2 x 512 bytes\nTapemark hit at block 3\n1 x 81 bytes\nEnd-of-medium word at byte 1133\n", ""},
        tool_case{"SoundSummary", kSound, {"FILE"}, 0,
                  "sound: 3 data records, 0 error records, 1 tapemark, end-of-medium word; odd-length records "
                  "unpadded",
                  ""},
        tool_case{"SoundQuiet", kSound, {"-q", "FILE"}, 0, "", ""},
        tool_case{"Damaged", kTorn, {"FILE"}, 1, "1 x 512 bytes\n",
                  "damaged at byte 520: record of 512 bytes runs past the end of the file (1037 bytes)"},
        tool_case{"DamagedQuietStillSaysWhere", kTorn, {"--quiet", "FILE"}, 1, "", "damaged at byte 520"},
        tool_case{"DamagedIsDamagedWhenUnfinishedAccepted", kTorn, {"-u", "-q", "FILE"}, 1, "", "damaged at byte 520"},
        tool_case{"Unfinished", kUnfinished, {"FILE"}, 2, "Tapemark hit at block 2",
                  "unfinished: whole items up to byte 524 but no end-of-medium word"},
        tool_case{"UnfinishedAccepted", kUnfinished, {"--unfinished", "FILE"}, 0, "whole items up to byte 524", ""},
        tool_case{"UnfinishedAcceptedQuiet", kUnfinished, {"-q", "-u", "FILE"}, 0, "", ""},
        tool_case{"NoLogRecord", kSound, {"-l", "FILE"}, 3, "", "no log record"},
        tool_case{"LogOfDamagedImage", kTorn, {"-l", "FILE"}, 1, "", "damaged at byte 520"},
        tool_case{"MissingFile", "-", {"FILE"}, 4, "", "cannot open"},
        tool_case{"NoArgument", "", {}, 4, "", "no image named"},
        tool_case{"UnknownOption", "", {"-z", "FILE"}, 4, "", "unknown option -z"},
        tool_case{"TwoImages", "", {"FILE", "FILE"}, 4, "", "one image at a time"},
        // The summary names the error records with their blocks and offsets.
        tool_case{"ErrorRecordsNamed", image().record(512).bad(100).tm().bad(7).eom().bytes, {"FILE"}, 0,
                  "2 error records (unreadable blocks): block 2 at byte 520, block 4 at byte 632", ""},
        tool_case{"ErrorRecordsNamedWhenUnfinished", image().bad(10).bytes, {"-u", "FILE"}, 0,
                  "1 error record (unreadable block): block 1 at byte 0", ""},
        tool_case{"FormE11", kSound, {"FILE"}, 0, "odd-length records unpadded: E11 form", ""},
        tool_case{"FormStandardSimh", image().padded(3).eom().bytes, {"FILE"}, 0,
                  "odd-length records padded: standard SIMH form", ""},
        tool_case{"FormWithoutOddRecords", image().record(4).eom().bytes, {"FILE"}, 0,
                  "no odd-length records: standard SIMH and E11 form alike", ""},
        tool_case{"MoreEndOfMediumWordsAreANote", image().record(4).eom().eom().bytes, {"FILE"}, 0,
                  "end-of-medium word and 1 more (as SIMH's converter writes them, not damage)", ""},
        tool_case{"Version", "", {"--version"}, 0, "tapcheck (scsi2tap) ", ""},
        tool_case{"ExtractNeedsAFolder", kSound, {"FILE", "-x"}, 4, "", "-x needs the folder"},
        tool_case{"ExtractAndLogTogether", kSound, {"-x", "FILE.d", "-l", "FILE"}, 4, "", "do not go together"}),
    [](const testing::TestParamInfo<tool_case>& i) { return std::string(i.param.name); });

// The printed log is the record's bytes exactly, nothing before or after.
TEST(TapcheckTool, LogIsPrintedByteForByte) {
    rel::temp_dir dir;
    rel::write_file(dir / "t.tap", with_log(image().record(3).bad(4)));
    rel::spawn_options o;
    o.argv = {std::string(S2T_BINARY_DIR) + "/tapcheck", "--log", dir / "t.tap"};
    const rel::outcome r = rel::run(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kLog);
}

// -x writes each tape file: its records' data in order, an error record as
// zeros of its length, an empty file between two tapemarks; records behind
// the last tapemark make a file of their own.
TEST(TapcheckTool, ExtractWritesEachTapeFile) {
    rel::temp_dir dir;
    const image img = image().record(5).bad(3).record(2).tm().tm().record(4).eom();
    rel::write_file(dir / "t.tap", img.bytes);
    rel::spawn_options o;
    o.argv = {std::string(S2T_BINARY_DIR) + "/tapcheck", "-x", dir / "files", dir / "t.tap"};
    const rel::outcome r = rel::run(o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rel::read_file(dir / "files/file0001.bin"), std::string("ABCDE") + std::string(3, '\0') + "AB");
    EXPECT_EQ(rel::read_file(dir / "files/file0002.bin"), "");
    EXPECT_EQ(rel::read_file(dir / "files/file0003.bin"), "ABCD");
    EXPECT_FALSE(e2e::file_exists(dir / "files/file0004.bin"));
    EXPECT_NE(r.out.find(dir / "files/file0001.bin: 3 records (1 error record as zeros), 10 bytes\n" + dir /
                         "files/file0002.bin: 0 records, 0 bytes\n" + dir / "files/file0003.bin: 1 record, 4 bytes\n"),
              std::string::npos)
        << r.out;
}

// A damaged image gives the files whole up to the damage, and status 1.
TEST(TapcheckTool, ExtractStopsAtTheDamage) {
    rel::temp_dir dir;
    rel::write_file(dir / "t.tap", image().record(6).tm().record(8).record(9).cut(1).bytes);
    rel::spawn_options o;
    o.argv = {std::string(S2T_BINARY_DIR) + "/tapcheck", "-q", "-x", dir.path, dir / "t.tap"};
    const rel::outcome r = rel::run(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rel::read_file(dir / "file0001.bin"), "ABCDEF");
    EXPECT_EQ(rel::read_file(dir / "file0002.bin"), "ABCDEFGH");
}

}  // namespace
