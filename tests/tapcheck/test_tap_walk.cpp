// SPDX-License-Identifier: MIT
// The image walk: tables of byte images and what the walk must say of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/names.h"
#include "tests/support/tape.h"
#include "tools/tapcheck/tap_walk.h"

using support::image_bytes;
using tapcheck::odd_records;
using tapcheck::walk_bytes;
using tapcheck::walk_result;

namespace {

// The pointer goes with an explicit size, so zero bytes inside an image do not end it early.
// Without `lines` the walk gets a null pointer and is judged by its result alone, as the damage
// and prefix tests do.
walk_result walk_of(const std::string& b, std::vector<std::string>* lines = nullptr) {
    return walk_bytes(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), lines);
}

// Each line gets its own "\n", so two lines run together or split differently compare unequal. No
// lines at all give "", which is what the case Empty expects.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// One image and all the walk must say of it. `lines` is the whole listing in the form joined()
// gives, every line ended by "\n", so an extra or missing line fails the case.
struct structure_case {
    const char* name;
    // A std::string rather than a char pointer, since length words and tapemarks are full of zero
    // bytes.
    std::string bytes;
    walk_result::status_t status;
    // Settled by odd-length records only: an image whose records are all even expects `none`.
    odd_records convention;
    const char* lines;
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const structure_case& c, std::ostream* os) { *os << c.name; }

class WalkStructure : public testing::TestWithParam<structure_case> {};

// Checks the status, the padding convention and the full listing of each image in the table below.
// A wrong status prints the walk's own message, which tells why it stopped.
TEST_P(WalkStructure, IsListedInTheLogsWords) {
    const structure_case& c = GetParam();
    std::vector<std::string> lines;
    const walk_result r = walk_of(c.bytes, &lines);
    EXPECT_EQ(r.status, c.status) << r.problem;
    EXPECT_EQ(r.convention, c.convention);
    EXPECT_EQ(joined(lines), c.lines);
    // In these two states every byte belongs to a whole item, so whole_end must reach the image's
    // size. The condition spares a second, misleading failure when the status itself is already
    // wrong.
    if (r.status == walk_result::sound || r.status == walk_result::unfinished) {
        EXPECT_EQ(r.whole_end, c.bytes.size());
    }
}

// Expected offsets count 4 + length + 4 bytes for a record and 4 for a tapemark or end-of-medium
// word. In RunsSplitByEvents that is 2 x 520 + 4 + 520 + 520 + 520 + 108 = 2712. Block numbers
// start at 1 and count tapemarks and error records too, so a tapemark behind two records is block
// 3. Error records and the log record can settle the convention alone: the 81-byte error record is
// the only odd one in its image, as is the 5-byte log record behind the repeated end-of-medium
// words.
INSTANTIATE_TEST_SUITE_P(
    Images, WalkStructure,
    testing::Values(
        structure_case{"Empty", "", walk_result::unfinished, odd_records::none, ""},
        structure_case{"EndOfMediumAlone", image_bytes("eom"), walk_result::sound, odd_records::none,
                       "End-of-medium word at byte 0\n"},
        // One 80-byte block, a tapemark, end of data: the program's 96-byte image.
        structure_case{"OneBlockAndTapemark", image_bytes("80 tm eom"), walk_result::sound,
                       odd_records::none,
                       "1 x 80 bytes\nTapemark hit at block 2\nEnd-of-medium word at byte 92\n"},
        // Runs of one size on both sides of a tapemark and of an error record
        // are two runs each, as the copy's log tells them.
        structure_case{"RunsSplitByEvents",
                       image_bytes("2x512 tm 512 bad:512 512 100 eom"),
                       walk_result::sound, odd_records::none,
                       "2 x 512 bytes\nTapemark hit at block 3\n1 x 512 bytes\n"
                       "Medium error hit at block 5 (error record of 512 bytes)\n1 x 512 bytes\n1 x 100 bytes\n"
                       "End-of-medium word at byte 2712\n"},
        structure_case{"ThreeByteRecordUnpadded", image_bytes("3 tm eom"), walk_result::sound,
                       odd_records::unpadded, "1 x 3 bytes\nTapemark hit at block 2\nEnd-of-medium word at byte 15\n"},
        structure_case{"ThreeByteRecordPadded", image_bytes("3 tm eom", true), walk_result::sound,
                       odd_records::padded, "1 x 3 bytes\nTapemark hit at block 2\nEnd-of-medium word at byte 16\n"},
        structure_case{"OddErrorRecordPadded", image_bytes("10 bad:81 eom", true), walk_result::sound,
                       odd_records::padded,
                       "1 x 10 bytes\nMedium error hit at block 2 (error record of 81 bytes)\n"
                       "End-of-medium word at byte 108\n"},
        structure_case{"EmptyErrorRecord", image_bytes("bad:0 eom"), walk_result::sound, odd_records::none,
                       "Medium error hit at block 1 (error record of 0 bytes)\nEnd-of-medium word at byte 8\n"},
        structure_case{"LogRecordBehindEndOfMedium", image_bytes("7 eom 41"), walk_result::sound,
                       odd_records::unpadded,
                       "1 x 7 bytes\nEnd-of-medium word at byte 15\nLog record of 41 bytes at byte 19\n"},
        // SIMH's own converter closes an image with two end-of-medium words.
        structure_case{"MoreEndOfMediumWords", image_bytes("4 eom eom eom 5"),
                       walk_result::sound, odd_records::unpadded,
                       "1 x 4 bytes\nEnd-of-medium word at byte 12\n"
                       "End-of-medium word at byte 16 again (not damage: SIMH's converter writes two)\n"
                       "End-of-medium word at byte 20 again (not damage: SIMH's converter writes two)\n"
                       "Log record of 5 bytes at byte 24\n"},
        // A copy cut short: whole items, no end-of-medium word.
        structure_case{"Unfinished", image_bytes("9 9 tm"), walk_result::unfinished,
                       odd_records::unpadded, "2 x 9 bytes\nTapemark hit at block 3\n"},
        structure_case{"LargestRecord", image_bytes("16777215 eom"), walk_result::sound, odd_records::unpadded,
                       "1 x 16777215 bytes\nEnd-of-medium word at byte 16777223\n"}),
    support::case_name());

// An image the walk must refuse, with the place and the reason. `offset` is where the item that
// cannot be accepted begins, not the byte at which the mismatch shows.
struct damage_case {
    const char* name;
    std::string bytes;
    std::uint64_t offset;
    const char* problem;  // a piece of the message
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class WalkDamage : public testing::TestWithParam<damage_case> {};

// No listing is asked for here, so this also runs the walk with a null `lines`. The status is
// asserted first because the offset and message are compared only for a damaged image.
TEST_P(WalkDamage, IsLocatedByItsByteOffset) {
    const damage_case& c = GetParam();
    const walk_result r = walk_of(c.bytes);
    ASSERT_EQ(r.status, walk_result::damaged);
    EXPECT_EQ(r.damage_offset, c.offset) << r.problem;
    // Only a piece is looked for, so the rest of the wording may change without touching the
    // table.
    EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
}

// Raw pieces with zero bytes are given with their length, as a plain literal would end at the
// first zero. In TrailingWordDiffers the record starts at 16 + 4 = 20, its data at 24 and its
// trailing word at 32; the damage is still reported at 20. OddRecordWithNoTrailingWord fails both
// readings: the word at byte 9 is 0x00000600 and the one at byte 10 is 6, neither of them 5. In
// MixedPadding the first odd record fixes the form, the even one of 4 bytes says nothing, and the
// record at 11 + 12 = 23 breaks it.
INSTANTIATE_TEST_SUITE_P(
    Images, WalkDamage,
    testing::Values(
        damage_case{"TornLengthWord", image_bytes("4").raw(std::string("\x10\x00", 2)), 12, "only 2 of its 4 bytes"},
        damage_case{"RecordCutShort", image_bytes("tm 100").cut(5), 4, "runs past the end of the file"},
        damage_case{"TrailingWordCutShort", image_bytes("2 6").cut(1), 10,
                    "runs past the end of the file"},
        damage_case{"TrailingWordDiffers", image_bytes("8 tm").raw(std::string("\x08\0\0\0abcdefgh\x09\0\0\0", 16)),
                    20, "trailing length word at byte 32 is 0x00000009, not 0x00000008"},
        damage_case{"OddRecordWithNoTrailingWord", image_bytes().raw(std::string("\x05\0\0\0abcde\0\x06\0\0\0", 14)), 0,
                    "at byte 9 (unpadded) or at byte 10 (padded)"},
        damage_case{"ErrorFlagOnOneWordOnly",
                    image_bytes().raw(std::string("\x02\0\0\x80xy\x02\0\0\0", 10)).add("eom"), 0,
                    "not 0x80000002"},
        damage_case{"MixedPadding", image_bytes("3 4").add("5", true).add("eom"), 23,
                    "is padded, but the one at byte 0 is unpadded"},
        damage_case{"MixedPaddingTheOtherWay", image_bytes("3", true).add("5 eom"), 12,
                    "is unpadded, but the one at byte 0 is padded"},
        damage_case{"EraseGapMarker", image_bytes("4").word(0xFFFFFFFE).add("eom"), 12, "0xFFFFFFFE"},
        damage_case{"LengthBeyondTwentyFourBits", image_bytes("tm").word(0x01000000), 4, "0x01000000"},
        damage_case{"ReservedClassWithErrorFlag", image_bytes().word(0xC0000010), 0, "0xC0000010"},
        damage_case{"ErrorRecordBehindEndOfMedium", image_bytes("eom bad:4"), 4, "not a log record"},
        damage_case{"TornWordBehindEndOfMedium", image_bytes("eom").raw("\x01"), 4, "only 1 of its 4 bytes"},
        damage_case{"LogRecordCutShort", image_bytes("eom 30").cut(2), 4, "log record: record of 30 bytes"},
        damage_case{"BytesBehindLogRecord", image_bytes("eom 6 tm"), 18, "4 bytes follow the log record"}),
    support::case_name());

// What a kill at any instant can leave: every prefix of a sound image that
// ends at an item boundary is unfinished or sound; every other prefix is
// damaged, and the damage is found exactly where the last whole item ends.
TEST(WalkPrefixes, AreWholeItemsExactlyAtItemBoundaries) {
    // Both forms are walked, because the pad byte moves every boundary behind the first odd
    // record: the 3-byte record ends at byte 10259 unpadded and at 10260 padded.
    for (bool pad : {false, true}) {
        image_bytes img;
        // Offset 0 counts as a boundary, since an empty prefix is unfinished and not damaged.
        // Entry k is then the end of the k-th item added; the checks below use entries 5 and 7 by
        // number, so adding or moving an item means changing those indexes.
        std::vector<std::size_t> boundaries{0};
        auto mark = [&] { boundaries.push_back(img.bytes().size()); };
        img.add("10240"), mark();
        img.add("3", pad), mark();
        img.add("tm"), mark();
        img.add("bad:81", pad), mark();
        img.word(0).word(0), mark();  // a record of 0 bytes: two zero words, read as two tapemarks
        img.add("1", pad), mark();
        // Its end becomes boundaries[7], the first prefix length at which the end-of-medium word
        // is whole.
        img.add("eom"), mark();
        img.add("33", pad), mark();
        // Holds the end of the last whole item seen so far. This works only because the prefixes
        // are tried in growing order.
        std::size_t last_whole = 0;
        // The upper bound is included, so the complete image is walked as well as every cut of it.
        for (std::size_t n = 0; n <= img.bytes().size(); ++n) {
            const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
            // The zero-length record's first word is a whole tapemark too.
            const bool inner_tapemark = n == boundaries[5] - 4;
            const walk_result r = walk_of(img.bytes().substr(0, n));
            SCOPED_TRACE("pad " + std::to_string(pad) + ", prefix of " + std::to_string(n) + " bytes: " + r.problem);
            if (boundary || inner_tapemark) {
                last_whole = n;
                EXPECT_TRUE(r.status == walk_result::unfinished || r.status == walk_result::sound);
                EXPECT_EQ(r.whole_end, n);
                // The status check above accepts either state; this one ties the end-of-medium
                // word to the exact prefix from which it is whole, and it must stay found when the
                // log record follows.
                EXPECT_EQ(r.end_of_medium, n >= boundaries[7]);
            } else {
                EXPECT_EQ(r.status, walk_result::damaged);
                // However far into an item the cut falls, the damage is placed at that item's
                // start, which is the length the file could be cut back to.
                EXPECT_EQ(r.damage_offset, last_whole);
            }
        }
        // The first odd record, of 3 bytes, sets the form, and the later odd ones agree with it,
        // the record behind the end-of-medium word included.
        EXPECT_EQ(walk_of(img.bytes()).convention, pad ? odd_records::padded : odd_records::unpadded);
    }
}

// The log record is built by hand from two length words around a known text, so its place can be
// compared with bytes the test holds itself.
TEST(WalkLogRecord, IsLocatedForPrinting) {
    const std::string log = "\r\nOUT.TAP created by SCSI2TAP\r\n";
    const std::string b = image_bytes("5 tm eom").word(31).raw(log).word(31);
    // Guards the 31 written into both length words: if the text is edited without them, the test
    // stops here and not with a puzzling damage report.
    ASSERT_EQ(log.size(), 31u);
    const walk_result r = walk_of(b);
    ASSERT_EQ(r.status, walk_result::sound) << r.problem;
    // The offset and length below are used to cut the string, so they are read only once a log
    // record is known to be there.
    ASSERT_TRUE(r.log_record);
    // log_offset points at the text, behind the leading length word: the end-of-medium word is at
    // 17, the length word at 21 and the text at 25.
    EXPECT_EQ(b.substr(r.log_offset, r.log_length), log);
    // The 5-byte record takes 13 bytes unpadded and the tapemark 4, which gives 17.
    EXPECT_EQ(r.end_of_medium_offset, 17u);
}

// Drives the walk through its reader callback, where a read can fail although the stated size says
// the bytes exist. The image is 108 + 4 = 112 bytes, so nothing in it is cut short.
TEST(WalkReading, AFailedReadIsNotCalledDamage) {
    const std::string b = image_bytes("100 eom");
    // The disk fails behind byte 100: the trailing word cannot be read.
    const walk_result r = tapcheck::walk(
        b.size(),
        [&](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
            // Refuses every read that reaches past byte 100, even one that starts before it. The
            // leading word at 0 to 3 passes; the trailing word at 104 to 107 does not.
            if (offset + n > 100) return false;
            std::memcpy(into, b.data() + offset, n);
            return true;
        },
        {});
    EXPECT_EQ(r.status, walk_result::unreadable);
    // For a failed read the offset is that of the read itself, 4 + 100 = 104, and not the start of
    // its record as it is for damage.
    EXPECT_EQ(r.damage_offset, 104u);
}

}  // namespace
