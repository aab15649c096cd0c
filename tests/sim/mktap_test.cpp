// SPDX-License-Identifier: MIT
// mktap: its description language, the bytes it writes, its command line
// and the demo tape made with it.
#include <gtest/gtest.h>

#include <set>

#include "sim_fixture.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tools/mktap/tap_description.h"

using namespace simtest;
using mktap::item;
using mktap::kind;

namespace {

// Checks the tape description parser, the image writer and the built mktap program, following a
// description from text through items to bytes on disk. A parse case carries either the items its
// text must expand to or the whole error message, and an empty message selects the first kind. The
// writer test compares an image with bytes assembled from length words and record contents. The
// command tests run the program in a temporary directory and look at its exit status, output and
// files.
struct parse_case {
    const char* name;
    const char* text;
    std::vector<item> items;  // expected, when error is empty
    std::string error;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing parameter by
// its name; without it the struct would be shown as raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

class MktapParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(MktapParse, Expands) {
    std::vector<item> got;
    std::string error;
    // No case that expands uses rand:, so the expected items do not depend on the seed 7.
    const bool ok = mktap::parse(GetParam().text, 7, got, error);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(got, GetParam().items);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, GetParam().error);
    }
}

const item tm{kind::tapemark, 0}, eom{kind::end_of_medium, 0};
item data(std::uint32_t n) { return {kind::data, n}; }

// The tail of the message for a word of no known form. The cases put the word's number, counted
// from 1, and the quoted word in front of it.
const char kExpected[] = "expected a record length, rand:MIN-MAX, bad:..., hole:..., file:N:PATH, tm or eom";

// The lengths stand on both sides of the limit: 16777215 (0xFFFFFF) expands and 16777216 is
// refused. A plain 0 is refused while bad:0 is accepted. A repeat count gives that many separate
// items, so 2xtm becomes tm, tm.
INSTANTIATE_TEST_SUITE_P(
    Sim, MktapParse,
    ::testing::Values(
        parse_case{"repeats_and_tapemarks", "3x10240 tm 2x512 tm tm",
                   {data(10240), data(10240), data(10240), tm, data(512), data(512), tm, tm}, ""},
        parse_case{"bad_hole_and_end_of_medium", "bad:512 bad:0 hole:7 81 16777215 eom",
                   {{kind::bad, 512}, {kind::bad, 0}, {kind::hole, 7}, data(81), data(16777215), eom}, ""},
        parse_case{"comments_and_line_ends", "# a comment line\n 80\t# behind a word\n2xtm\n\n",
                   {data(80), tm, tm}, ""},
        parse_case{"empty", "", {}, ""},
        parse_case{"zero_length_record", "80 0", {},
                   "word 2 (\"0\"): a record length must be from 1 to 16777215 (a data record of 0 bytes reads as "
                   "two tapemarks: write 2xtm)"},
        parse_case{"record_too_long", "16777216", {},
                   "word 1 (\"16777216\"): a record length must be from 1 to 16777215 (a data record of 0 bytes "
                   "reads as two tapemarks: write 2xtm)"},
        parse_case{"zero_repeat_count", "0x5", {}, "word 1 (\"0x5\"): a repeat count must be from 1 to 100000000"},
        parse_case{"repeat_without_a_word", "3x", {}, std::string("word 1 (\"3x\"): ") + kExpected},
        parse_case{"unknown_word", "tape", {}, std::string("word 1 (\"tape\"): ") + kExpected},
        parse_case{"random_range_reversed", "rand:9-3", {},
                   "word 1 (\"rand:9-3\"): rand: takes a range MIN-MAX of record lengths from 1 to 16777215"},
        parse_case{"negative_bad_length", "bad:-1", {}, std::string("word 1 (\"bad:-1\"): ") + kExpected}),
    support::case_name());

TEST(MktapParse, RandomLengthsFollowTheSeed) {
    std::vector<item> a, b, c;
    std::string error;
    ASSERT_TRUE(mktap::parse("50xrand:100-103", 1, a, error));
    ASSERT_TRUE(mktap::parse("50xrand:100-103", 1, b, error));
    ASSERT_TRUE(mktap::parse("50xrand:100-103", 2, c, error));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Fifty draws from four values must yield exactly 100 to 103, which shows that both ends of
    // the range are included and nothing outside it turns up.
    std::set<std::uint32_t> seen;
    for (const item& i : a) {
        EXPECT_EQ(i.kind, kind::data);
        seen.insert(i.length);
    }
    EXPECT_EQ(seen, (std::set<std::uint32_t>{100, 101, 102, 103}));
}

using support::length_word;
using support::record_contents;

TEST(MktapWrite, ExactBytesPaddedAndUnpadded) {
    temp_dir dir;
    std::vector<item> items;
    std::string error;
    ASSERT_TRUE(mktap::parse("3 tm 2 bad:1 hole:3 eom", 9, items, error));
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "padded" : "unpadded");
        // Built with a count because the literal "\0" would convert to an empty string. The pad
        // byte follows only the odd lengths 3, 1 and 3; the record of 2 bytes gets none, and the
        // length words never count it.
        const std::string p = pad ? std::string(1, '\0') : "";
        ASSERT_TRUE(mktap::write_image(dir / "x.tap", items, 9, pad, error)) << error;
        // The first argument of record_contents is the item number, and tapemarks take a number
        // too: tm is item 1, so the second record is item 2 and bad:1 is item 3. A bad record sets
        // the top bit in both of its length words, and a hole is filled with zeros.
        EXPECT_EQ(read_file(dir / "x.tap"),
                  length_word(3) + record_contents(0, 3, 9) + p + length_word(3) +                          // 3
                      length_word(0) +                                                                      // tm
                      length_word(2) + record_contents(2, 2, 9) + length_word(2) +                          // 2
                      length_word(0x80000001) + record_contents(3, 1, 9) + p + length_word(0x80000001) +    // bad:1
                      length_word(3) + std::string(3, '\0') + p + length_word(3) +                          // hole:3
                      length_word(0xFFFFFFFF));                                                             // eom
    }
    // The expected bytes above come from record_contents, so it must itself tell item numbers and
    // seeds apart. Sixteen bytes make a chance match unlikely.
    EXPECT_NE(record_contents(0, 16, 9), record_contents(1, 16, 9));
    EXPECT_NE(record_contents(0, 16, 9), record_contents(0, 16, 8));
}

support::outcome mktap(std::vector<std::string> args) { return support::run(support::tool("mktap", args)); }

TEST(MktapCommand, WritesReportsAndHelps) {
    temp_dir dir;
    const support::outcome help = mktap({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with start position 0 can match only at the beginning, so this tests a prefix.
    EXPECT_EQ(help.out.rfind("usage: mktap", 0), 0u);
    // The description is spread over two arguments and read as one: 2x5 gives items 0 and 1, tm is
    // item 2. The 3 after -s is the seed in the expected contents, and -p brings the zero byte
    // after each record of 5 bytes.
    EXPECT_EQ(mktap({dir / "a.tap", "2x5 tm", "eom", "-s", "3", "-p"}).status, 0);
    EXPECT_EQ(read_file(dir / "a.tap"), length_word(5) + record_contents(0, 5, 3) + std::string(1, '\0') +
                                            length_word(5) + length_word(5) + record_contents(1, 5, 3) +
                                            std::string(1, '\0') + length_word(5) + length_word(0) +
                                            length_word(0xFFFFFFFF));
    const support::outcome refused = mktap({dir / "b.tap", "80", "tx"});
    // A refused description ends with status 1, a command line the program cannot use with status
    // 2. Words are counted across arguments, which makes tx word 2.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "mktap: word 2 (\"tx\"): expected a record length, rand:MIN-MAX, bad:..., hole:..., file:N:PATH, tm or eom\n");
    EXPECT_EQ(mktap({}).status, 2);
    EXPECT_EQ(mktap({dir / "c.tap", "--size", "3"}).status, 2);
}

TEST(MktapCommand, DemoTapeMatchesItsDescription) {
    temp_dir dir;
    const std::string src = S2T_SOURCE_DIR;
    // Stops here on failure, since read_file gives an empty string for an image that was never
    // written.
    ASSERT_EQ(mktap({"-f", src + "/demo/demo.tapdesc", dir / "demo.tap"}).status, 0);
    EXPECT_EQ(read_file(dir / "demo.tap"), read_file(src + "/demo/demo.tap"));
    EXPECT_EQ(read_file(dir / "demo.tap"), read_file(std::string(S2T_BINARY_DIR) + "/demo.tap"));
}

}  // namespace
