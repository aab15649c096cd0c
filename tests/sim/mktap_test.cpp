// mktap: its description language, the bytes it writes, its command line
// and the demo tape made with it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/tap_format.h"
#include "sim_fixture.h"
#include "tools/mktap/tap_description.h"

using namespace simtest;
using mktap::item;
using mktap::kind;

namespace {

struct parse_case {
    const char* name;
    const char* text;
    std::vector<item> items;  // expected, when error is empty
    const char* error;
};

void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

class MktapParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(MktapParse, Expands) {
    std::vector<item> got;
    std::string error;
    const bool ok = mktap::parse(GetParam().text, 7, got, error);
    if (*GetParam().error == '\0') {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(got, GetParam().items);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, GetParam().error);
    }
}

const item tm{kind::tapemark, 0}, eom{kind::end_of_medium, 0};
item data(std::uint32_t n) { return {kind::data, n}; }

INSTANTIATE_TEST_SUITE_P(
    Sim, MktapParse,
    ::testing::Values(
        parse_case{"RepeatsAndTapemarks", "3x10240 tm 2x512 tm tm", {data(10240), data(10240), data(10240), tm, data(512), data(512), tm, tm}, ""},
        parse_case{"BadHoleAndLargestRecords", "bad:512 bad:0 hole:7 81 16777215 eom",
                   {{kind::bad, 512}, {kind::bad, 0}, {kind::hole, 7}, data(81), data(16777215), eom}, ""},
        parse_case{"CommentsAndBlankLines", "# a comment line\n 80\t# behind a word\n2xtm\n\n", {data(80), tm, tm}, ""},
        parse_case{"Empty", "", {}, ""},
        parse_case{"ZeroLengthRecord", "80 0", {}, "word 2 (\"0\"): a record length must be from 1 to 16777215 (a data record of 0 "
                               "bytes reads as two tapemarks: write 2xtm)"},
        parse_case{"RecordTooLong", "16777216", {}, "word 1 (\"16777216\"): a record length must be from 1 to 16777215 (a data "
                                   "record of 0 bytes reads as two tapemarks: write 2xtm)"},
        parse_case{"HexRepeatCount", "0x5", {}, "word 1 (\"0x5\"): a repeat count must be from 1 to 100000000"},
        parse_case{"RepeatWithoutItem", "3x", {}, "word 1 (\"3x\"): expected a record length, rand:MIN-MAX, bad:..., hole:..., tm or eom"},
        parse_case{"UnknownWord", "tape", {}, "word 1 (\"tape\"): expected a record length, rand:MIN-MAX, bad:..., hole:..., tm or eom"},
        parse_case{"ReversedRange", "rand:9-3", {}, "word 1 (\"rand:9-3\"): rand: takes a range MIN-MAX of record lengths from 1 to 16777215"},
        parse_case{"NegativeBadLength", "bad:-1", {}, "word 1 (\"bad:-1\"): expected a record length, rand:MIN-MAX, bad:..., hole:..., tm or eom"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MktapParse, RandomLengthsFollowTheSeed) {
    std::vector<item> a, b, c;
    std::string error;
    ASSERT_TRUE(mktap::parse("50xrand:100-103", 1, a, error));
    ASSERT_TRUE(mktap::parse("50xrand:100-103", 1, b, error));
    ASSERT_TRUE(mktap::parse("50xrand:100-103", 2, c, error));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::set<std::uint32_t> seen;
    for (const item& i : a) {
        EXPECT_EQ(i.kind, kind::data);
        seen.insert(i.length);
    }
    EXPECT_EQ(seen, (std::set<std::uint32_t>{100, 101, 102, 103}));
}

std::string le(std::uint32_t v) {
    std::string s(4, '\0');
    tap::put_le32(reinterpret_cast<std::uint8_t*>(s.data()), v);
    return s;
}
std::string bytes_of(std::uint64_t seed, std::uint64_t index, std::size_t n) {
    std::string s(n, '\0');
    mktap::record_bytes(seed, index, reinterpret_cast<std::uint8_t*>(s.data()), n);
    return s;
}

TEST(MktapWrite, ExactBytesPaddedAndUnpadded) {
    auto dir = temp_dir();
    std::vector<item> items;
    std::string error;
    ASSERT_TRUE(mktap::parse("3 tm 2 bad:1 hole:3 eom", 9, items, error));
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "padded" : "unpadded");
        const std::string p = pad ? std::string(1, '\0') : "";
        ASSERT_TRUE(mktap::write_image(dir + "/x.tap", items, 9, pad, error)) << error;
        EXPECT_EQ(read_file(dir + "/x.tap"),
                  le(3) + bytes_of(9, 0, 3) + p + le(3) + le(0) + le(2) + bytes_of(9, 2, 2) + le(2) +
                      le(0x80000001) + bytes_of(9, 3, 1) + p + le(0x80000001) + le(3) + std::string(3, '\0') + p +
                      le(3) + le(0xFFFFFFFF));
    }
    EXPECT_NE(bytes_of(9, 0, 16), bytes_of(9, 1, 16));
    EXPECT_NE(bytes_of(9, 0, 16), bytes_of(8, 0, 16));
}

int run(const std::string& args) {
    return WEXITSTATUS(std::system((std::string(S2T_BINARY_DIR) + "/mktap " + args).c_str()));
}

TEST(MktapCommand, WritesReportsAndHelps) {
    auto dir = temp_dir();
    EXPECT_EQ(run("--help > " + dir + "/help"), 0);
    EXPECT_EQ(read_file(dir + "/help").rfind("usage: mktap", 0), 0u);
    EXPECT_EQ(run(dir + "/a.tap '2x5 tm' eom -s 3 -p"), 0);
    EXPECT_EQ(read_file(dir + "/a.tap"), le(5) + bytes_of(3, 0, 5) + std::string(1, '\0') + le(5) + le(5) +
                                             bytes_of(3, 1, 5) + std::string(1, '\0') + le(5) + le(0) +
                                             le(0xFFFFFFFF));
    EXPECT_EQ(run(dir + "/b.tap 80 tx 2> " + dir + "/err"), 1);
    EXPECT_EQ(read_file(dir + "/err"),
              "mktap: word 2 (\"tx\"): expected a record length, rand:MIN-MAX, bad:..., hole:..., tm or eom\n");
    EXPECT_EQ(run("2> /dev/null"), 2);
    EXPECT_EQ(run(dir + "/c.tap --size 3 2> /dev/null"), 2);
}

TEST(MktapCommand, DemoTapeMatchesItsDescription) {
    auto dir = temp_dir();
    const std::string src = S2T_SOURCE_DIR;
    ASSERT_EQ(run("-f " + src + "/demo/demo.tapdesc " + dir + "/demo.tap"), 0);
    EXPECT_EQ(read_file(dir + "/demo.tap"), read_file(src + "/demo/demo.tap"));
    EXPECT_EQ(read_file(dir + "/demo.tap"), read_file(std::string(S2T_BINARY_DIR) + "/demo.tap"));
}

}  // namespace
