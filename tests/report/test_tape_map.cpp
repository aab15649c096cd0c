// SPDX-License-Identifier: MIT
// The map's and the report's pure parts: the widths by bytes and their
// minimum, where marks stand, escaping, sizes in words; and the values
// filled from an image and a record.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include <nlohmann/json.hpp>

#include "report/tape_facts.h"
#include "report/tape_map.h"
#include "report/tape_report.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tape.h"
#include "tests/support/tape_labels.h"

namespace {

// ------------------------------------------------------------ widths

struct widths_case {
    // Shown by PrintTo() in place of the raw bytes of the struct.
    const char* name;
    std::vector<std::uint64_t> bytes;
    // The width to share out and the least that one segment may get. The minimum wins when both
    // cannot hold: three files at 28 take 84 even in a room of 60.
    int room, minimum;
    std::vector<int> want;
};

// Must stay in the namespace of widths_case, where gtest looks it up by the argument's type.
void PrintTo(const widths_case& c, std::ostream* os) { *os << c.name; }

class SegmentWidths : public testing::TestWithParam<widths_case> {};

TEST_P(SegmentWidths, ShareTheRoomByBytesAboveTheMinimum) {
    const widths_case& c = GetParam();
    const std::vector<int> got = tape_map::segment_widths(c.bytes, c.room, c.minimum);
    EXPECT_EQ(got, c.want);
    // The exact sum is claimed only while the minimums together leave room to spare. An empty list
    // is left out because its widths add up to 0, and the product is taken in 64 bits so that the
    // check itself cannot overflow.
    if (!c.bytes.empty() && std::uint64_t(c.bytes.size()) * std::uint64_t(c.minimum) < std::uint64_t(c.room)) {
        EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0), c.room) << "the row is filled exactly";
    }
    // Holds for overfull rows too, which the sum above does not cover.
    for (int w : got) EXPECT_GE(w, c.minimum);
}

// In SmallFilesGetTheMinimum the two labels take 2 * 28 = 56 of 856, and the remaining 800 is
// split 1:3 into 200 and 600. In RemaindersToTheLargestFractions the exact shares of 101 are 20.2,
// 40.4 and 40.4; rounded down they make 100, and the one left over goes to the earlier of the two
// equal fractions, giving 20, 41, 40. In HugeFilesDoNotOverflow bytes times room would not fit in
// 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentWidths,
    testing::Values(
        widths_case{"Nothing", {}, 900, 28, {}},
        widths_case{"OneFileTakesTheRow", {12345}, 900, 28, {900}},
        widths_case{"EqualFilesEqualWidths", {100, 100, 100}, 900, 28, {300, 300, 300}},
        widths_case{"ByBytes", {100, 300}, 800, 28, {200, 600}},
        // 80-byte labels beside a big file: the labels keep the minimum and
        // the rest goes by bytes to the others.
        widths_case{"SmallFilesGetTheMinimum", {80, 1000000, 80, 3000000}, 856, 28, {28, 200, 28, 600}},
        // A file just above the minimum once the small ones are fixed is
        // looked at again.
        widths_case{"MinimumSettlesInRounds", {1, 30, 1000}, 300, 28, {28, 28, 244}},
        // 100 / 3 each: the remainders go to the earliest.
        widths_case{"RemaindersToTheEarlierFirst", {1, 1, 1}, 100, 28, {34, 33, 33}},
        widths_case{"RemaindersToTheLargestFractions", {1, 2, 2}, 101, 10, {20, 41, 40}},
        widths_case{"TooManyForTheRoomAllAtTheMinimum", {5, 500, 50000}, 60, 28, {28, 28, 28}},
        widths_case{"EmptyFilesShareAlike", {0, 0}, 101, 28, {51, 50}},
        widths_case{"HugeFilesDoNotOverflow", {~0ull / 2, ~0ull / 2}, 1000, 28, {500, 500}}),
    support::case_name());

// ------------------------------------------------------------ marks

struct mark_case {
    const char* name;
    // The mark's byte position in its file, and the size of that file.
    std::uint64_t at, bytes;
    // The width of the segment, the width of the mark, and the expected distance of the mark's
    // left edge from the segment's.
    int width, mark_width, want;
};

void PrintTo(const mark_case& c, std::ostream* os) { *os << c.name; }

class MarkOffset : public testing::TestWithParam<mark_case> {};

TEST_P(MarkOffset, StandsWhereItsBytesAreInsideTheSegment) {
    const mark_case& c = GetParam();
    // The expected value is at * width / bytes rounded down, then held between 0 and width -
    // mark_width. So 999 of 10000 bytes in a width of 200 gives 19.98 and thus 19, while 999 of
    // 1000 gives 199 and is pulled back to 197 for a mark 3 wide.
    EXPECT_EQ(tape_map::mark_offset(c.at, c.bytes, c.width, c.mark_width), c.want);
}

// NarrowerThanTheMark has the limit 2 - 3 = -1, which must become 0 and not a place left of the
// segment. EmptyFile would divide by zero if its size were used unchecked. HugeFile needs a
// product beyond 64 bits to arrive at 499.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkOffset,
    testing::Values(mark_case{"First", 0, 1000, 200, 3, 0},
                    mark_case{"Middle", 500, 1000, 200, 3, 100},
                    mark_case{"RoundsDown", 999, 10000, 200, 3, 19},
                    mark_case{"LastStaysInside", 999, 1000, 200, 3, 197},
                    mark_case{"PastTheEndStaysInside", 5000, 1000, 200, 3, 197},
                    mark_case{"NarrowerThanTheMark", 1, 2, 2, 3, 0},
                    mark_case{"EmptyFile", 0, 0, 200, 3, 0},
                    mark_case{"HugeFile", ~0ull / 2, ~0ull, 1000, 3, 499}),
    support::case_name());

// ------------------------------------------------------------ text

struct escape_case {
    const char* name;
    // std::string rather than a C string, because one case holds a zero byte in its text.
    std::string text, want;
};

void PrintTo(const escape_case& c, std::ostream* os) { *os << c.name; }

class Escape : public testing::TestWithParam<escape_case> {};

TEST_P(Escape, GivesTextThatXmlAndHtmlHoldAsIs) {
    EXPECT_EQ(tape_map::escape(GetParam().text), GetParam().want);
}

// U+FFFD in UTF-8, the sign put in place of what XML or HTML cannot hold.
const std::string kReplacement = "\xEF\xBF\xBD";

// Bytes that form no valid UTF-8 give one replacement each, so the five bytes of the two overlong
// forms give five. A well-formed but unwanted character gives one for the whole character: the two
// bytes of C1Control become a single sign. Controls passes its length of 8, since the zero byte
// would otherwise end the text after "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, Escape,
    testing::Values(
        escape_case{"Plain", "HDR1 FILE.DAT", "HDR1 FILE.DAT"},
        escape_case{"Markup", "<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
        escape_case{"CdataEnd", "]]>", "]]&gt;"},
        escape_case{"TabAndLineEndsKept", "a\tb\r\nc", "a\tb\r\nc"},
        escape_case{"Controls", std::string("a\0b\x1b[1m\x7f", 8),
                    "a" + kReplacement + "b" + kReplacement + "[1m" + kReplacement},
        escape_case{"ValidUtf8Kept", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBC",
                    "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBC"},
        escape_case{"LoneByte", "Box \xE9 3", "Box " + kReplacement + " 3"},
        escape_case{"CutSequence", "a\xE2\x82", "a" + kReplacement + kReplacement},
        escape_case{"Overlong", "\xC0\xBC\xE0\x80\xBC",
                    kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},
        escape_case{"Surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        escape_case{"BeyondUnicode", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        escape_case{"C1Control", "\xC2\x85", kReplacement},
        escape_case{"Noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90",
                    kReplacement + kReplacement + kReplacement},
        // EBCDIC "HDR1": no UTF-8 at all.
        escape_case{"Ebcdic", "\xC8\xC4\xD9\xF1", kReplacement + kReplacement + kReplacement + kReplacement}),
    support::case_name());

struct size_case {
    const char* name;
    // 64 bits wide, as the largest case uses the whole range.
    std::uint64_t bytes;
    const char* want;
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

class SizeText : public testing::TestWithParam<size_case> {};

TEST_P(SizeText, ReadsAsBytesOrPowersOfAThousand) {
    EXPECT_EQ(tape_map::size_text(GetParam().bytes), GetParam().want);
}

// The unit is chosen after rounding: 999999 bytes would round to 1000 kB and so reads 1.0 MB. 1450
// is exactly half-way between 1.4 and 1.5 kB and goes up. From ten on the decimal is dropped, so
// 10240 reads 10 kB.
INSTANTIATE_TEST_SUITE_P(Cases, SizeText,
                         testing::Values(size_case{"Zero", 0, "0 B"}, size_case{"Bytes", 999, "999 B"},
                                         size_case{"OneDecimalBelowTen", 1500, "1.5 kB"},
                                         size_case{"RoundsHalfUp", 1450, "1.5 kB"},
                                         size_case{"WholeFromTen", 10240, "10 kB"},
                                         size_case{"NearlyTheNextUnit", 999999, "1.0 MB"},
                                         size_case{"Gigabytes", 40000000000ull, "40 GB"},
                                         size_case{"Largest", ~0ull, "18 EB"}),
                         support::case_name());

// ------------------------------------------------------------ the map

tape_map::tape three_files() {
    tape_map::tape t;
    t.name = "T.TAP";
    // This tapemark ends an empty first file, which is why the numbers below start at 2.
    t.leading_tapemarks = 1;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        tape_map::file f;
        f.number = n + 1;
        f.records = 10;
        // Only the middle file is big; the 800-byte ones beside it fall to the minimum width.
        f.bytes = n == 2 ? 1000000 : 800;
        f.tapemarks_after = n == 3 ? 6 : 1;
        t.files.push_back(f);
    }
    // A mark is its item, its byte position in the file and its length. The positions 500000 and
    // 750000 of 1000000 bytes are a half and three quarters, which the layout test expects as such
    // fractions of the segment.
    t.files[1].errors.push_back({20, 500000, 10240});
    t.files[1].recovered.push_back({25, 750000, 10240});
    // So near the end of the file that the mark could stick out of its segment if its place were
    // not limited.
    t.files[1].size_changes.push_back({30, 999000, 100});
    return t;
}

TEST(TapeMapLayout, MarksStandInsideTheirSegmentAtTheirBytes) {
    const tape_map::layout l = tape_map::lay_out(three_files());
    // Must stop the test on failure, since the segments are indexed from here on.
    ASSERT_EQ(l.segments.size(), 3u);
    EXPECT_EQ(l.width, tape_map::kMapWidth);
    const tape_map::box& big = l.segments[1].body;
    EXPECT_EQ(l.segments[0].body.w, tape_map::kMinimumSegment);
    EXPECT_EQ(l.segments[2].body.w, tape_map::kMinimumSegment);
    ASSERT_EQ(l.segments[1].errors.size(), 1u);
    // Both sides round down alike: 500000 * w / 1000000 is w / 2 in whole numbers, so the
    // comparison can be exact.
    EXPECT_EQ(l.segments[1].errors[0].x, big.x + big.w / 2);
    EXPECT_EQ(l.segments[1].recovered[0].x, big.x + big.w * 3 / 4);
    EXPECT_LE(l.segments[1].size_changes[0].x + l.segments[1].size_changes[0].w, big.x + big.w);
    // One leading tapemark; the last file's six are drawn as four.
    EXPECT_EQ(l.leading_tapemarks.size(), 1u);
    EXPECT_EQ(l.segments[0].tapemarks.size(), 1u);
    EXPECT_EQ(l.segments[2].tapemarks.size(), 4u);
    // In tape order, never overlapping: each segment behind the previous
    // one's tapemarks.
    EXPECT_GT(l.segments[0].body.x, l.leading_tapemarks[0].x);
    // Starts at 1 because each segment is compared with the one before it; the first was compared
    // with the leading tapemark above.
    for (std::size_t i = 1; i < l.segments.size(); ++i)
        EXPECT_GT(l.segments[i].body.x, l.segments[i - 1].tapemarks.back().x);
}

TEST(TapeMapLayout, ManyFilesWidenThePictureInsteadOfGoingBelowTheMinimum) {
    tape_map::tape t;
    for (std::uint32_t n = 1; n <= 100; ++n) {
        tape_map::file f;
        f.number = n;
        f.records = 1;
        // Sizes from 1000 to 100000 bytes: shared by bytes, the widths would differ widely, yet
        // all must come out at the minimum.
        f.bytes = n * 1000;
        f.tapemarks_after = 1;
        t.files.push_back(f);
    }
    const tape_map::layout l = tape_map::lay_out(t);
    for (const auto& s : l.segments) EXPECT_EQ(s.body.w, tape_map::kMinimumSegment);
    // The bodies alone need this much; tapemarks come on top, so the right edge of the last one is
    // checked as well.
    EXPECT_GE(l.width, 100 * tape_map::kMinimumSegment);
    EXPECT_LE(l.segments.back().tapemarks.back().x + l.segments.back().tapemarks.back().w, l.width);
}

TEST(TapeMapSvg, EscapesWhatTheTapeSaysAndIsTheSameEachTime) {
    tape_map::tape t = three_files();
    // Holds markup and a byte that is not UTF-8, so both kinds of escaping meet in one name.
    t.name = "a<b>&\xFF.tap";
    t.files[0].kind = "<script>alert(1)</script>";
    t.files[0].label_names = {"HDR1", "\"quoted\""};
    const std::string svg = tape_map::svg_document(t);
    // Drawing the same tape twice must give the same bytes, so nothing like the time of day may
    // enter the picture.
    EXPECT_EQ(svg, tape_map::svg_document(t));
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    // The caption is the kind followed by the label names, joined by spaces and escaped.
    EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt; HDR1 &quot;quoted&quot;"), std::string::npos);
    EXPECT_NE(svg.find("a&lt;b&gt;&amp;\xEF\xBF\xBD.tap"), std::string::npos);
    EXPECT_EQ(svg.find('\xFF'), std::string::npos);
    // Each mark in its colour.
    EXPECT_NE(svg.find(std::string("fill=\"") + tape_map::colour::error + "\" class=\"error\""), std::string::npos);
    EXPECT_NE(svg.find(std::string("fill=\"") + tape_map::colour::recovered + "\" class=\"recovered\""),
              std::string::npos);
}

TEST(TapeMapSvg, LongCaptionsAreCutAtACharacter) {
    tape_map::tape t = three_files();
    // 60 characters are over the limit: 47 are kept and an ellipsis makes the 48th. The "<" in the
    // expected text shows that the caption ends right there.
    t.files[0].kind = std::string(60, 'x');
    t.files[1].kind = std::string(30, 'a') + std::string(20, '\xC3');  // bytes that are no UTF-8
    t.files[2].kind = "";
    // 30 characters but 60 bytes. A limit counted in bytes would cut this caption; counted in
    // characters it fits whole.
    for (int i = 0; i < 30; ++i) t.files[2].kind += "\xC3\xA9";  // é
    const std::string svg = tape_map::svg_element(t);
    EXPECT_NE(svg.find(std::string(47, 'x') + "\xE2\x80\xA6<"), std::string::npos);
    std::string cut;
    for (int i = 0; i < 47; ++i) cut += "\xC3\xA9";
    EXPECT_EQ(svg.find(cut.substr(0, 31 * 2)), std::string::npos);
    // Two bytes to a character, so 30 * 2 bytes are the whole caption; the "<" behind it rules out
    // an ellipsis.
    EXPECT_NE(svg.find(cut.substr(0, 30 * 2) + "<"), std::string::npos) << "30 characters fit whole";
}

// ------------------------------------------------------------ filled from an image

tape_map::tape map_of(const std::string& image, const tape_report::record_facts& record = {}) {
    tape_map::tape t;
    std::string problem;
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.data());
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one. The reader works on the bytes of image, which outlives
    // this call.
    EXPECT_TRUE(tape_facts::fill_tape_map(image.size(), tap::memory(data, image.size()), "T.TAP", record, t, problem))
        << problem;
    return t;
}

TEST(TapeFacts, FilesTapemarksSizesAndErrorsFromTheImage) {
    // Items: 1 tm, 2-3 labels, 4 tm, 5-9 data with an error record at 7 and
    // a short last block, 10-11 tm tm, 12 label, 13-14 tm tm.
    const tape_map::tape t = map_of(support::tape_image("tm 2x80 tm 2x10240 bad:10240 10240 500 2xtm 80 2xtm eom"));
    EXPECT_EQ(t.state, "");
    EXPECT_EQ(t.leading_tapemarks, 1u);
    EXPECT_EQ(t.tapemarks, 6u);
    // 2 labels, 5 data blocks and 1 last label: the error record counts as a record too.
    EXPECT_EQ(t.records, 8u);
    EXPECT_EQ(t.error_records, 1u);
    ASSERT_EQ(t.files.size(), 3u);
    const tape_map::file& labels = t.files[0];
    // The leading tapemark ends file 1, which is empty, so the first file listed is number 2.
    EXPECT_EQ(labels.number, 2u);
    EXPECT_EQ(labels.first_item, 2u);
    EXPECT_EQ(labels.bytes, 160u);
    EXPECT_EQ(labels.tapemarks_after, 1u);
    const tape_map::file& data = t.files[1];
    EXPECT_EQ(data.number, 3u);
    EXPECT_EQ(data.first_item, 5u);
    EXPECT_EQ(data.records, 5u);
    // The error record counts with its full length: four blocks of 10240 and the short one make
    // 41460 bytes.
    EXPECT_EQ(data.bytes, 4 * 10240u + 500);
    EXPECT_EQ(data.smallest, 500u);
    EXPECT_EQ(data.largest, 10240u);
    EXPECT_EQ(data.tapemarks_after, 2u);
    ASSERT_EQ(data.errors.size(), 1u);
    EXPECT_EQ(data.errors[0].item, 7u);
    // Position within the file, not the image: the two blocks before it hold 20480 bytes, with
    // length words left out.
    EXPECT_EQ(data.errors[0].at, 2 * 10240u);
    // Only the short last block is a change; the error record has the same length as its
    // neighbours.
    ASSERT_EQ(data.size_changes.size(), 1u);
    EXPECT_EQ(data.size_changes[0].item, 9u);
    EXPECT_EQ(data.size_changes[0].length, 500u);
    EXPECT_EQ(t.files[2].number, 5u) << "the empty file between the double tapemark counts";
    EXPECT_EQ(t.files[2].tapemarks_after, 2u);
    for (const auto& f : t.files) EXPECT_TRUE(f.label_names.empty()) << "no labels on this tape";
}

// Each 80-byte label its own record, as a labelled tape holds them.
support::image_bytes& add_labels(support::image_bytes& image, const std::string& group) {
    // Steps through the group one label at a time; a rest shorter than 80 bytes is not added.
    for (std::size_t at = 0; at + 80 <= group.size(); at += 80)
        image.word(80).raw(group.substr(at, 80)).word(80);
    // Returned so that the caller can go on with add() for the tapemarks and data behind the
    // labels.
    return image;
}

TEST(TapeFacts, WhatTheFilesHoldComesFromTheRecogniser) {
    support::image_bytes image;
    // The header group forms a tape file of its own, ended by the first tapemark; the data is the
    // second file and the trailer group the third.
    add_labels(image, labels::ansi_header("VOL001", "PAYROLL.DAT", 1)).add("tm 3x2048 tm");
    add_labels(image, labels::ansi_trailer("PAYROLL.DAT", 1, 3)).add("tm tm eom");
    const tape_map::tape t = map_of(image);
    ASSERT_EQ(t.files.size(), 3u);
    EXPECT_EQ(t.files[0].kind, "ANSI labels");
    EXPECT_EQ(t.files[0].label_names, (std::vector<std::string>{"VOL1", "HDR1", "HDR2"}));
    // The data itself carries no name: it is taken from the header labels in the file before.
    EXPECT_EQ(t.files[1].label_names, std::vector<std::string>{"PAYROLL.DAT"}) << "named by the labels before it";
    EXPECT_EQ(t.files[2].label_names, (std::vector<std::string>{"EOF1", "EOF2"}));
    const std::string svg = tape_map::svg_document(t);
    EXPECT_NE(svg.find("PAYROLL.DAT"), std::string::npos);
    EXPECT_NE(svg.find("ANSI labels"), std::string::npos);
}

TEST(TapeFacts, RecoveredBlocksAndDigestsFromTheRecord) {
    tape_report::record_facts r;
    // Set by hand, as these facts are built directly and not read from JSON.
    r.present = true;
    // Items 3 and 4 one range of the record's.
    r.events = {{"recovered", 3, 3, 2, 1, 512, 512, false}, {"read_on_retry", 7, 7, 1, 2, 512, 512, false},
                {"reread", 2, 2, 1, 1, 512, 512, false}};
    // Digests are matched by tape file number. File 1 has none here, so its digest must stay
    // empty.
    r.file_sha256 = {{2, std::string(64, 'a')}};
    const tape_map::tape t = map_of(support::tape_image("4x512 tm 2x512 eom"), r);
    ASSERT_EQ(t.files.size(), 2u);
    // The range of 2 beginning at item 3 becomes two marks, one for each block, while the "reread"
    // event on item 2 gives none.
    ASSERT_EQ(t.files[0].recovered.size(), 2u) << "a block read again whole is no trouble of the drive's";
    // Item 3 is the third block of 512 bytes, so 1024 bytes lie before it; item 4 follows at 1536.
    EXPECT_EQ(t.files[0].recovered[0].at, 1024u);
    EXPECT_EQ(t.files[0].recovered[1].at, 1536u);
    ASSERT_EQ(t.files[1].recovered.size(), 1u);
    // Positions start again in each file: item 5 is the tapemark, item 6 the first block of file 2
    // and item 7 the second, at 512.
    EXPECT_EQ(t.files[1].recovered[0].at, 512u);
    EXPECT_EQ(t.files[0].sha256, "");
    EXPECT_EQ(t.files[1].sha256, std::string(64, 'a'));
}

TEST(TapeFacts, DamageAndAMissingEndAreSaid) {
    // rfind() with position 0 tests only the start of the text, so the words that follow are free
    // to change.
    EXPECT_EQ(map_of(support::tape_image("2x512 tm")).state.rfind("unfinished", 0), 0u);
    const tape_map::tape damaged = map_of(support::image_bytes("2x512 tm 512").cut(3));
    // Each 512-byte record takes 4 + 512 + 4 = 520 bytes, so two records and a 4-byte tapemark end
    // at 1044, where the cut record begins.
    EXPECT_EQ(damaged.state.rfind("damaged at byte 1044", 0), 0u) << damaged.state;
    // The record that was cut does not open a second file; what stood whole before the damage is
    // kept.
    ASSERT_EQ(damaged.files.size(), 1u);
    EXPECT_EQ(damaged.files[0].records, 2u);
}

TEST(TapeFacts, ManyChangesKeepTheirCountAndAFewMarks) {
    std::string description;
    // Lengths go 100, 101, 100 and so on, so every block but the first is a change: 599 for 600
    // blocks.
    for (int i = 0; i < 600; ++i) description += std::to_string(100 + i % 2) + " ";
    const tape_map::tape t = map_of(support::tape_image(description + "eom"));
    ASSERT_EQ(t.files.size(), 1u);
    EXPECT_EQ(t.files[0].size_change_count, 599u);
    // The count stays exact while the list of marks stops at its limit, which keeps the picture of
    // such a tape small.
    EXPECT_EQ(t.files[0].size_changes.size(), tape_map::kMostMarks);
}

// ------------------------------------------------------------ the record

std::string golden_record() {
    // S2T_SOURCE_DIR comes from the build, so the test finds the file whatever directory it is run
    // from.
    return support::read_file(std::string(S2T_SOURCE_DIR) + "/tests/unit/golden/tape_record_retries.json");
}

std::string value_of(const std::vector<tape_report::row>& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r.name == name) return r.value;
    // A text of its own, so that a row that is absent differs from one that is there with an empty
    // value.
    return "(missing)";
}

TEST(RecordFacts, ReadsWhatThePageShows) {
    const tape_report::record_facts r = tape_facts::record_from_json(golden_record(), "T.json");
    ASSERT_TRUE(r.present) << r.problem;
    EXPECT_FALSE(r.complete);
    EXPECT_NE(r.verdict.find("error record"), std::string::npos) << r.verdict;
    EXPECT_NE(value_of(r.drive, "serial"), "(missing)");
    // Rows hold text: the number 2 becomes "2", and a true value becomes "yes".
    EXPECT_EQ(value_of(r.options, "retries"), "2");
    EXPECT_EQ(value_of(r.options, "verify"), "yes");
    // A nested field is named by its path, the keys joined with dots.
    EXPECT_EQ(value_of(r.copy, "block_mode.mode"), "fixed");
    EXPECT_FALSE(r.events.empty());
    // This group takes the fields the reader does not know, so a field added to the golden record
    // without teaching the reader fails here.
    EXPECT_TRUE(r.more.empty());
    // A text's _bytes sibling is not shown beside it.
    for (const auto& row : r.copy) EXPECT_EQ(row.name.find("_bytes"), std::string::npos) << row.name;
}

TEST(RecordFacts, TakesEachFilesDigestInTheRecordsOrder) {
    // Taken entry by entry as the record is read, as the events are.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(golden_record());
    // Without this field in the golden record the loop at the end of the test would prove nothing.
    ASSERT_TRUE(j.contains("contents"));
    const nlohmann::ordered_json first = j["files"][0];
    j["files"] = nlohmann::ordered_json::array();
    // Out of order on purpose, so that a reader which sorts by number is noticed.
    for (std::uint32_t number : {1u, 3u, 2u}) {
        nlohmann::ordered_json f = first;
        f["number"] = number;
        // A different digest for each file: 'a' + 1 gives 'b' for file 1, and files 2 and 3 get
        // 'c' and 'd'.
        f["sha256"] = std::string(64, char('a' + number));
        j["files"].push_back(f);
    }
    const tape_report::record_facts r = tape_facts::record_from_json(j.dump(2), "T.json");
    ASSERT_TRUE(r.present) << r.problem;
    const std::vector<std::pair<std::uint32_t, std::string>> want = {
        {1, std::string(64, 'b')}, {3, std::string(64, 'd')}, {2, std::string(64, 'c')}};
    EXPECT_EQ(r.file_sha256, want);
    for (const auto& row : r.more) EXPECT_EQ(row.name.find("contents"), std::string::npos) << row.name;
}

TEST(RecordFacts, ManyEventsAreCountedAndTheFirstListed) {
    // A damaged tape's record: more entries than a page lists, every one
    // of them still counted for the verdict.
    std::string text = golden_record();
    const std::size_t from = text.find("\"events\": [");
    // The first "]," behind the start is taken as the end of the list, which holds as long as no
    // event in the golden record contains a list of its own.
    const std::size_t to = text.find("],", from);
    ASSERT_NE(from, std::string::npos);
    std::string events = "\"events\": [\n";
    // Five over the limit, the number that must be reported as left out.
    const std::size_t n = tape_report::kEventsShown + 5;
    for (std::size_t i = 0; i < n; ++i)
        events += std::string(i == 0 ? "" : ",\n") + "{\"kind\":\"truncated\",\"item\":" + std::to_string(2 * i + 1) +
                  ",\"block\":" + std::to_string(2 * i + 1) + ",\"last_item\":" + std::to_string(2 * i + 1) +
                  ",\"last_block\":" + std::to_string(2 * i + 1) +
                  ",\"count\":1,\"file\":1,\"expected\":100,\"delivered\":50,\"loss\":true}";
    // The replaced part stops before "],", so the closing bracket of the old list closes the new
    // one.
    text.replace(from, to - from, events + "\n  ");
    const tape_report::record_facts r = tape_facts::record_from_json(text, "T.json");
    ASSERT_TRUE(r.present) << r.problem;
    EXPECT_EQ(r.events.size(), tape_report::kEventsShown);
    EXPECT_EQ(r.events_left_out, 5u);
    // The verdict counts all n entries, including the five that are not kept in the list.
    EXPECT_NE(r.verdict.find(std::to_string(n) + " block(s) not whole"), std::string::npos) << r.verdict;
    const std::string page = tape_report::html_page({}, r, "test");
    EXPECT_NE(page.find("names 5 more entries"), std::string::npos);
}

TEST(RecordFacts, FieldsItDoesNotKnowAreShownToo) {
    std::string text = golden_record();
    // A density the drive reported, and a field of the record's own.
    text = std::regex_replace(text, std::regex("\"density_code\": 16"), "\"density_code\": 66");
    text = std::regex_replace(text, std::regex("\"density_name\": \"QIC-150\""), "\"density_name\": \"DLT <IV>\"");
    // A length of 0 makes this an insertion, just before the last brace, which closes the whole
    // record; the leading comma joins it to the field before.
    text.replace(text.rfind('}'), 0, ", \"volume\": {\"serial\": \"ABC123\"}\n");
    const tape_report::record_facts r = tape_facts::record_from_json(text, "T.json");
    ASSERT_TRUE(r.present) << r.problem;
    EXPECT_EQ(value_of(r.drive, "density_code"), "66");
    EXPECT_EQ(value_of(r.drive, "density_name"), "DLT <IV>");
    EXPECT_EQ(value_of(r.more, "volume.serial"), "ABC123");
    const std::string page = tape_report::html_page({}, r, "test");
    // The facts keep the name as the record gives it; escaping happens when the page is made.
    EXPECT_NE(page.find("DLT &lt;IV&gt;"), std::string::npos);
}

TEST(RecordFacts, WhatIsNoRecordSaysWhy) {
    // In turn: nothing at all, JSON that breaks off, JSON that is no object, a record of another
    // program, and one that names the right program but lacks the rest of its fields.
    for (const std::string text :
         {"", "{", "[1, 2]", "{\"program\": \"other\"}", "{\"program\": \"scsi2tap\", \"events\": []}"}) {
        const tape_report::record_facts r = tape_facts::record_from_json(text, "T.json");
        EXPECT_FALSE(r.present) << text;
        // A refusal must give a reason, so that the page or the message has something to say.
        EXPECT_FALSE(r.problem.empty()) << text;
    }
}

TEST(RecordFacts, BesideTheImage) {
    EXPECT_EQ(tape_facts::record_beside("dir/T.TAP"), "dir/T.json");
    // A dot in a folder's name is no extension, and neither is the leading dot of a hidden file in
    // the next case. Only the last extension is replaced, so T.tar.tap keeps its ".tar".
    EXPECT_EQ(tape_facts::record_beside("a.b/T"), "a.b/T.json");
    EXPECT_EQ(tape_facts::record_beside("a/.hidden"), "a/.hidden.json");
    EXPECT_EQ(tape_facts::record_beside("T.tar.tap"), "T.tar.json");
}

// ------------------------------------------------------------ the page

TEST(ReportPage, HoldsTheRecordTheMapAndTheTablesEscaped) {
    tape_report::record_facts r = tape_facts::record_from_json(golden_record(), "T.json");
    // A value that would close its table cell and start a script if it were put into the page as
    // it is.
    r.drive.push_back({"vendor note", "</td><script>x</script>"});
    tape_map::tape t = three_files();
    t.files[1].kind = "tar & <ustar>";
    const std::string page = tape_report::html_page(t, r, "tapcheck 9");
    // The same facts must give the same page, which the comparison of scsi2tap's page with
    // tapcheck's relies on.
    EXPECT_EQ(page, tape_report::html_page(t, r, "tapcheck 9"));
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;/td&gt;&lt;script&gt;"), std::string::npos);
    EXPECT_NE(page.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_EQ(page.find("<?xml"), std::string::npos) << "the map goes inline without its declaration";
    EXPECT_NE(page.find("tar &amp; &lt;ustar&gt;"), std::string::npos);
    EXPECT_NE(page.find("@media print"), std::string::npos);
    // Nothing to fetch: no link, no source, no url() (the SVG namespace
    // is a name, not an address to load).
    const std::string rest = std::regex_replace(page, std::regex("xmlns=\"http://www.w3.org/2000/svg\""), "");
    for (const char* outside : {"<link", "src=", "url(", "http://", "https://"})
        EXPECT_EQ(rest.find(outside), std::string::npos) << outside;
}

TEST(ReportPage, ARecordOfAnotherCopyIsSaid) {
    tape_report::record_facts r = tape_facts::record_from_json(golden_record(), "T.json");
    ASSERT_TRUE(r.present);
    tape_map::tape t;
    // With the counts of blocks and tapemarks equal to the record's, the page must not raise the
    // doubt; one tapemark more is enough to raise it.
    t.records = r.blocks;
    t.tapemarks = r.tapemarks;
    EXPECT_EQ(tape_report::html_page(t, r, "x").find("another copy"), std::string::npos);
    ++t.tapemarks;
    EXPECT_NE(tape_report::html_page(t, r, "x").find("the record may be of another copy"), std::string::npos);
}

TEST(ReportPage, WithoutARecordSaysSo) {
    // Default facts are not marked present. The events come from the record and their heading must
    // go, while the table of tape files is filled from the image and stays.
    const std::string page = tape_report::html_page(three_files(), {}, "tapcheck 9");
    EXPECT_NE(page.find("No record of the copy"), std::string::npos);
    EXPECT_EQ(page.find("<h2>Events</h2>"), std::string::npos);
    EXPECT_NE(page.find("<h2>Tape files</h2>"), std::string::npos);
}

}  // namespace
