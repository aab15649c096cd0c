// The image walk: tables of byte images and what the walk must say of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image_bytes.h"
#include "tools/tapcheck/tap_walk.h"

using tapcheck::image;
using tapcheck::odd_records;
using tapcheck::walk_bytes;
using tapcheck::walk_result;

namespace {

walk_result walk_of(const std::string& b, std::vector<std::string>* lines = nullptr) {
    return walk_bytes(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), lines);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

struct structure_case {
    const char* name;
    std::string bytes;
    walk_result::status_t status;
    odd_records convention;
    const char* lines;
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const structure_case& c, std::ostream* os) { *os << c.name; }

class WalkStructure : public testing::TestWithParam<structure_case> {};

TEST_P(WalkStructure, IsListedInTheLogsWords) {
    const structure_case& c = GetParam();
    std::vector<std::string> lines;
    const walk_result r = walk_of(c.bytes, &lines);
    EXPECT_EQ(r.status, c.status) << r.problem;
    EXPECT_EQ(r.convention, c.convention);
    EXPECT_EQ(joined(lines), c.lines);
    if (r.status == walk_result::sound || r.status == walk_result::unfinished) {
        EXPECT_EQ(r.whole_end, c.bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, WalkStructure,
    testing::Values(
        structure_case{"Empty", "", walk_result::unfinished, odd_records::none, ""},
        structure_case{"EndOfMediumAlone", image().eom().bytes, walk_result::sound, odd_records::none,
                       "End-of-medium word at byte 0\n"},
        // One 80-byte block, a tapemark, end of data: the program's 96-byte image.
        structure_case{"OneBlockAndTapemark", image().record(80).tm().eom().bytes, walk_result::sound,
                       odd_records::none,
                       "1 x 80 bytes\nTapemark hit at block 2\nEnd-of-medium word at byte 92\n"},
        // Runs of one size on both sides of a tapemark and of an error record
        // are two runs each, as the copy's log tells them.
        structure_case{"RunsSplitByEvents",
                       image().record(512).record(512).tm().record(512).bad(512).record(512).record(100).eom().bytes,
                       walk_result::sound, odd_records::none,
                       "2 x 512 bytes\nTapemark hit at block 3\n1 x 512 bytes\n"
                       "Medium error hit at block 5 (error record of 512 bytes)\n1 x 512 bytes\n1 x 100 bytes\n"
                       "End-of-medium word at byte 2712\n"},
        structure_case{"ThreeByteRecordUnpadded", image().record(3).tm().eom().bytes, walk_result::sound,
                       odd_records::unpadded, "1 x 3 bytes\nTapemark hit at block 2\nEnd-of-medium word at byte 15\n"},
        structure_case{"ThreeByteRecordPadded", image().padded(3).tm().eom().bytes, walk_result::sound,
                       odd_records::padded, "1 x 3 bytes\nTapemark hit at block 2\nEnd-of-medium word at byte 16\n"},
        structure_case{"OddErrorRecordPadded", image().record(10).bad(81, true).eom().bytes, walk_result::sound,
                       odd_records::padded,
                       "1 x 10 bytes\nMedium error hit at block 2 (error record of 81 bytes)\n"
                       "End-of-medium word at byte 108\n"},
        structure_case{"EmptyErrorRecord", image().bad(0).eom().bytes, walk_result::sound, odd_records::none,
                       "Medium error hit at block 1 (error record of 0 bytes)\nEnd-of-medium word at byte 8\n"},
        structure_case{"LogRecordBehindEndOfMedium", image().record(7).eom().record(41).bytes, walk_result::sound,
                       odd_records::unpadded,
                       "1 x 7 bytes\nEnd-of-medium word at byte 15\nLog record of 41 bytes at byte 19\n"},
        // SIMH's own converter closes an image with two end-of-medium words.
        structure_case{"MoreEndOfMediumWords", image().record(4).eom().eom().eom().record(5).bytes,
                       walk_result::sound, odd_records::unpadded,
                       "1 x 4 bytes\nEnd-of-medium word at byte 12\n"
                       "End-of-medium word at byte 16 again (not damage: SIMH's converter writes two)\n"
                       "End-of-medium word at byte 20 again (not damage: SIMH's converter writes two)\n"
                       "Log record of 5 bytes at byte 24\n"},
        // A copy cut short: whole items, no end-of-medium word.
        structure_case{"Unfinished", image().record(9).record(9).tm().bytes, walk_result::unfinished,
                       odd_records::unpadded, "2 x 9 bytes\nTapemark hit at block 3\n"},
        structure_case{"LargestRecord", image().record(0xFFFFFF).eom().bytes, walk_result::sound, odd_records::unpadded,
                       "1 x 16777215 bytes\nEnd-of-medium word at byte 16777223\n"}),
    [](const testing::TestParamInfo<structure_case>& i) { return std::string(i.param.name); });

struct damage_case {
    const char* name;
    std::string bytes;
    std::uint64_t offset;
    const char* problem;  // a piece of the message
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class WalkDamage : public testing::TestWithParam<damage_case> {};

TEST_P(WalkDamage, IsLocatedByItsByteOffset) {
    const damage_case& c = GetParam();
    const walk_result r = walk_of(c.bytes);
    ASSERT_EQ(r.status, walk_result::damaged);
    EXPECT_EQ(r.damage_offset, c.offset) << r.problem;
    EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
}

INSTANTIATE_TEST_SUITE_P(
    Images, WalkDamage,
    testing::Values(
        damage_case{"TornLengthWord", image().record(4).raw(std::string("\x10\x00", 2)).bytes, 12, "only 2 of its 4 bytes"},
        damage_case{"RecordCutShort", image().tm().record(100).cut(5).bytes, 4, "runs past the end of the file"},
        damage_case{"TrailingWordCutShort", image().record(2).record(6).cut(1).bytes, 10,
                    "runs past the end of the file"},
        damage_case{"TrailingWordDiffers", image().record(8).tm().raw(std::string("\x08\0\0\0abcdefgh\x09\0\0\0", 16)).bytes,
                    20, "trailing length word at byte 32 is 0x00000009, not 0x00000008"},
        damage_case{"OddRecordWithNoTrailingWord", image().raw(std::string("\x05\0\0\0abcde\0\x06\0\0\0", 14)).bytes, 0,
                    "at byte 9 (unpadded) or at byte 10 (padded)"},
        damage_case{"ErrorFlagOnOneWordOnly", image().raw(std::string("\x02\0\0\x80xy\x02\0\0\0", 10)).eom().bytes, 0,
                    "not 0x80000002"},
        damage_case{"MixedPadding", image().record(3).record(4).padded(5).eom().bytes, 23,
                    "is padded, but the one at byte 0 is unpadded"},
        damage_case{"MixedPaddingTheOtherWay", image().padded(3).record(5).eom().bytes, 12,
                    "is unpadded, but the one at byte 0 is padded"},
        damage_case{"EraseGapMarker", image().record(4).word(0xFFFFFFFE).eom().bytes, 12, "0xFFFFFFFE"},
        damage_case{"LengthBeyondTwentyFourBits", image().tm().word(0x01000000).bytes, 4, "0x01000000"},
        damage_case{"ReservedClassWithErrorFlag", image().word(0xC0000010).bytes, 0, "0xC0000010"},
        damage_case{"ErrorRecordBehindEndOfMedium", image().eom().bad(4).bytes, 4, "not a log record"},
        damage_case{"TornWordBehindEndOfMedium", image().eom().raw("\x01").bytes, 4, "only 1 of its 4 bytes"},
        damage_case{"LogRecordCutShort", image().eom().record(30).cut(2).bytes, 4, "log record: record of 30 bytes"},
        damage_case{"BytesBehindLogRecord", image().eom().record(6).tm().bytes, 18, "4 bytes follow the log record"}),
    [](const testing::TestParamInfo<damage_case>& i) { return std::string(i.param.name); });

// What a kill at any instant can leave: every prefix of a sound image that
// ends at an item boundary is unfinished or sound; every other prefix is
// damaged, and the damage is found exactly where the last whole item ends.
TEST(WalkPrefixes, AreWholeItemsExactlyAtItemBoundaries) {
    for (bool pad : {false, true}) {
        image img;
        std::vector<std::size_t> boundaries{0};
        auto mark = [&] { boundaries.push_back(img.bytes.size()); };
        img.record(10240), mark();
        img.record(3, 0, pad), mark();
        img.tm(), mark();
        img.bad(81, pad), mark();
        img.record(0), mark();  // two zero words: reads as two tapemarks
        img.record(1, 0, pad), mark();
        img.eom(), mark();
        img.record(33, 0, pad), mark();
        std::size_t last_whole = 0;
        for (std::size_t n = 0; n <= img.bytes.size(); ++n) {
            const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
            // The zero-length record's first word is a whole tapemark too.
            const bool inner_tapemark = n == boundaries[5] - 4;
            const walk_result r = walk_of(img.bytes.substr(0, n));
            SCOPED_TRACE("pad " + std::to_string(pad) + ", prefix of " + std::to_string(n) + " bytes: " + r.problem);
            if (boundary || inner_tapemark) {
                last_whole = n;
                EXPECT_TRUE(r.status == walk_result::unfinished || r.status == walk_result::sound);
                EXPECT_EQ(r.whole_end, n);
                EXPECT_EQ(r.end_of_medium, n >= boundaries[7]);
            } else {
                EXPECT_EQ(r.status, walk_result::damaged);
                EXPECT_EQ(r.damage_offset, last_whole);
            }
        }
        EXPECT_EQ(walk_of(img.bytes).convention, pad ? odd_records::padded : odd_records::unpadded);
    }
}

TEST(WalkLogRecord, IsLocatedForPrinting) {
    const std::string log = "\r\nOUT.TAP created by SCSI2TAP\r\n";
    const std::string b = image().record(5).tm().eom().raw(std::string("\x1f\0\0\0", 4)).raw(log).raw(std::string("\x1f\0\0\0", 4)).bytes;
    ASSERT_EQ(log.size(), 31u);
    const walk_result r = walk_of(b);
    ASSERT_EQ(r.status, walk_result::sound) << r.problem;
    ASSERT_TRUE(r.log_record);
    EXPECT_EQ(b.substr(r.log_offset, r.log_length), log);
    EXPECT_EQ(r.end_of_medium_offset, 17u);
}

TEST(WalkReading, AFailedReadIsNotCalledDamage) {
    const std::string b = image().record(100).eom().bytes;
    // The disk fails behind byte 100: the trailing word cannot be read.
    const walk_result r = tapcheck::walk(
        b.size(),
        [&](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
            if (offset + n > 100) return false;
            std::memcpy(into, b.data() + offset, n);
            return true;
        },
        {});
    EXPECT_EQ(r.status, walk_result::unreadable);
    EXPECT_EQ(r.damage_offset, 104u);
}

}  // namespace
