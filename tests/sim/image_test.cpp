// SPDX-License-Identifier: MIT
// The image reader behind the emulated drive: what it accepts, what it
// refuses (with the file and byte offset), and that it streams.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "manager/manager.h"
#include "manager/sim/image_check.h"
#include "manager/sim/tape_image.h"
#include "common/tap_format.h"
#include "scsi/aspi.h"
#include "sim_fixture.h"
#include "tests/support/tap_oracle.h"
#include "tests/support/names.h"

using namespace simtest;

namespace {

using support::length_word;

// Builds tape images, mostly byte by byte with rec and length_word, and checks how they are read.
// Some tests call sim::tape_image directly, others send commands through a loaded bus or a drive
// on its own. Walking an image relies on two links: an item's next is the offset to pass to
// item_at for the following item, and its offset is what item_before takes to find the preceding
// one. rec puts the same word at both ends without comparing it with the bytes, so callers can set
// the error flag or make it disagree; damaged images are joined from single words.
std::string rec(std::uint32_t w, const std::string& bytes, const std::string& pad = "") {
    return length_word(w) + bytes + pad + length_word(w);
}

TEST(ImageReader, OddRecordsPaddedAndUnpaddedReadTheSame) {
    temp_dir dir;
    // Hand-made, so that each record's layout is certain: unpadded, padded
    // (with a non-zero pad byte), padded, even.
    const std::string image = rec(3, "abc") + rec(5, "vwxyz", std::string(1, '\x03')) + rec(3, "def", "\0") +
                              rec(2, "gh") + length_word(tap::kEndOfMedium);
    // The image is named directly after "sim:" here, with no bus file, so the drive has its
    // default settings.
    write_file(dir / "mixed.tap", image);
    bus b;
    ASSERT_TRUE(b.load("sim:" + dir / "mixed.tap"));
    // Each block is shorter than the 100 bytes asked for, so a correct READ ends with status 4 and
    // reports the difference.
    for (const std::string want : {"abc", "vwxyz", "def", "gh"}) {
        reply r = b.run(0, 0, read6(100), 100, 8);
        ASSERT_EQ(r.status, 4) << want;
        // For "abc" this is 100 - 3 = 97. A reader that took a wrong layout for the block would
        // get the length or the next block wrong.
        EXPECT_EQ(r.info(), 100 - want.size());
        EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + want.size()), want);
    }
    // Key 8 is BLANK CHECK: after the four records the drive must find the end-of-medium word and
    // no further block.
    EXPECT_EQ(b.run(0, 0, read6(100), 100, 8).key(), 8);
}

TEST(ImageReader, StandardPaddedImageFromMktap) {
    temp_dir dir;
    const std::string path = make_tape(dir / "p.tap", "81 tm 1 3 eom", true);
    // Adds up to 120: the 81-byte block takes 4 + 82 + 4 with its pad byte, the tapemark 4, the
    // 1-byte block 4 + 2 + 4, the 3-byte block 4 + 4 + 4, and the end-of-medium word 4.
    EXPECT_EQ(read_file(path).size(), 4u + 82 + 4 + 4 + 4 + 2 + 4 + 4 + 4 + 4 + 4);
    bus b;
    ASSERT_TRUE(b.load("sim:" + path));
    // The block fills 81 bytes and the other 19 must still be 0xEE, so a pad byte delivered as
    // data would be noticed at index 81.
    EXPECT_EQ(b.run(0, 0, read6(100), 100, 8).data, [] { auto d = record(0, 81); d.resize(100, 0xEE); return d; }());
    EXPECT_EQ(b.run(0, 0, read6(100), 100, 8).sense[2], 0x80);
    // The number is 2 although this is the second block, because the tapemark holds position 1.
    EXPECT_EQ(b.run(0, 0, read6(1), 1, 8).data, record(2, 1));
    EXPECT_EQ(b.run(0, 0, read6(3), 3, 8).data, record(3, 3));
    EXPECT_EQ(b.run(0, 0, read6(3), 3, 8).key(), 8);
}

TEST(ImageReader, NothingBehindTheEndOfMediumWordIsTape) {
    temp_dir dir;
    // What follows the end-of-medium word ends in text that is no valid record, so an open that
    // read on would have to refuse the file.
    write_file(dir / "log.tap", rec(2, "ab") + length_word(tap::kEndOfMedium) + rec(4, "log!") + "garbage");
    sim::tape_image img;
    std::string error;
    ASSERT_TRUE(img.open(dir / "log.tap", error)) << error;
    EXPECT_EQ(img.item_count(), 1u);
    // The record takes 4 + 2 + 4 bytes, so the end offset is where the end-of-medium word starts,
    // not where it stops.
    EXPECT_EQ(img.end_offset(), 10u);
}

// Reading backwards finds the items reading forwards finds, whatever the
// layout: odd records with and without the pad byte (a non-zero one too),
// unreadable records, tapemarks, and a record longer than the read window.
TEST(ImageReader, BackwardsMeetsTheItemsForwardsMeets) {
    const temp_dir dir;
    const std::string big(300001, 'b');
    const std::string image = rec(3, "abc") + length_word(0) + rec(5, "vwxyz", std::string(1, '\x05')) +
                              rec(0x80000003, "bad", "\0") + rec(0x80000000, "") + rec(1, "q") + length_word(0) + length_word(0) +
                              rec(300001, big, "\0") + rec(300001, big) + rec(2, "gh") + rec(0x80000001, "z") +
                              length_word(tap::kEndOfMedium) + rec(4, "log!");
    write_file(dir / "mixed.tap", image);
    sim::tape_image img;
    std::string error;
    ASSERT_TRUE(img.open(dir / "mixed.tap", error)) << error;
    std::vector<sim::tape_image::item> forwards;
    // Has no condition of its own: item_at reports the end as an item of kind end and still
    // returns true, and that is what leaves the loop.
    for (std::uint64_t at = 0;;) {
        sim::tape_image::item it;
        ASSERT_TRUE(img.item_at(at, it, error)) << error;
        if (it.kind == sim::tape_image::item_kind::end) break;
        forwards.push_back(it);
        at = it.next;
    }
    ASSERT_EQ(forwards.size(), 12u);
    // The last item must end exactly where the tape does, otherwise the backward walk would begin
    // at a wrong offset.
    ASSERT_EQ(img.end_offset(), forwards.back().next);
    std::uint64_t at = img.end_offset();
    // The test comes before the decrement, so i runs from 11 down to 0 and the unsigned index does
    // not wrap inside the body.
    for (std::size_t i = forwards.size(); i-- > 0;) {
        SCOPED_TRACE("item " + std::to_string(i));
        sim::tape_image::item it;
        ASSERT_TRUE(img.item_before(at, it, error)) << error;
        EXPECT_EQ(it.kind, forwards[i].kind);
        EXPECT_EQ(it.length, forwards[i].length);
        EXPECT_EQ(it.offset, forwards[i].offset);
        // Neighbours must touch: an item found from offset at has to end at that same offset, with
        // no gap or overlap.
        EXPECT_EQ(it.next, at);
        // What read_data delivers after stepping back is the record's own.
        if (it.kind == sim::tape_image::item_kind::data) {
            std::string got(it.length, '\0');
            ASSERT_TRUE(img.read_data(it, it.length, reinterpret_cast<std::uint8_t*>(got.data()), error));
            // Data starts 4 bytes behind the item's offset, after the leading length word.
            EXPECT_EQ(got, image.substr(it.offset + 4, it.length));
        }
        at = it.offset;
    }
    sim::tape_image::item it;
    // Stepping back from the start is no failure. It returns true with kind end, the same kind
    // that item_at gives at the other end.
    ASSERT_TRUE(img.item_before(0, it, error));
    EXPECT_EQ(it.kind, sim::tape_image::item_kind::end);
    // No item ends inside a record or behind the end of the tape.
    EXPECT_FALSE(img.item_before(forwards[0].next - 1, it, error));
    EXPECT_EQ(error, dir / "mixed.tap: byte offset 10: no record or tapemark ends here");
    EXPECT_FALSE(img.item_before(img.end_offset() + 4, it, error));
}

// The offset of any item, found from the offsets noted by the check (one
// every 4096 items) or from a known item below it.
TEST(ImageReader, OffsetOfAnyItem) {
    const temp_dir dir;
    // Items 0-4999 take 9 bytes, 5000-9999 take 10, then a tapemark.
    const std::string path = make_tape(dir / "many.tap", "5000x1 5000x2 tm eom");
    sim::tape_image img;
    std::string error;
    ASSERT_TRUE(img.open(path, error)) << error;
    // Blocks 0 to 4999 start at 9 * i and the next 5000 at 45000 + 10 * (i - 5000). The tapemark,
    // item 10000, is at 95000, and larger indexes all give the end at 95004, so 20000 must be
    // answered like 10001.
    auto expected = [](std::uint64_t i) { return i < 5000 ? 9 * i : i <= 10000 ? 45000 + 10 * (i - 5000) : 95004; };
    // A known item and its offset, handed to offset_of as a place to start from.
    struct hint {
        std::uint64_t index;
        std::uint64_t offset;
    };
    // The hints also lie above some of the indexes asked for: item 0 sought from 9999 must still
    // give 0, so a hint may help but must not decide the result.
    const hint hints[] = {{0, 0}, {4000, expected(4000)}, {8191, expected(8191)}, {9999, expected(9999)}};
    // Chosen around multiples of 4096, where a noted offset begins to apply, and around the
    // tapemark and the end of the tape.
    for (std::uint64_t index : {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 9999, 10000, 10001, 20000}) {
        for (const hint& h : hints) {
            SCOPED_TRACE("item " + std::to_string(index) + " from " + std::to_string(h.index));
            // No expected offset is 1, so a call that returned true without setting it would be
            // caught, even for item 0.
            std::uint64_t offset = 1;
            ASSERT_TRUE(img.offset_of(index, offset, error, h.index, h.offset)) << error;
            EXPECT_EQ(offset, expected(index));
        }
    }
}

// A whole image file and the complaint it must cause. The path is left out of message because the
// directory is known only when the test runs.
struct damaged_case {
    const char* name;
    std::string bytes;
    std::string message;  // after "PATH: "
};

// Prints the name alone; bytes is binary and runs to about 70000 characters in some cases.
void PrintTo(const damaged_case& c, std::ostream* os) { *os << c.name; }

class Damaged : public ::testing::TestWithParam<damaged_case> {};

TEST_P(Damaged, IsRefusedWithFileAndOffset) {
    temp_dir dir;
    const std::string path = dir / "bad.tap";
    write_file(path, GetParam().bytes);
    sim::tape_image img;
    std::string error;
    EXPECT_FALSE(img.open(path, error));
    // Compares the complete text, so rewording a message or moving the reported offset means
    // changing the table.
    EXPECT_EQ(error, path + ": " + GetParam().message);
}

// The offset reported is where the faulty item starts. After rec(2, "ab") that is 4 + 2 + 4 = 10.
// In OddRecordWithNeitherLayout the closing word stands at 9, while an unpadded record would have
// it at 7 and a padded one at 8. The length in a message comes without the error flag: 0x80000002
// is called a record of 2 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sim, Damaged,
    ::testing::Values(
        damaged_case{"LengthsDiffer", rec(2, "ab") + length_word(4) + "abcd" + length_word(5),
                     "byte offset 10: record of 4 bytes: the closing length word does not match the leading one"},
        damaged_case{"OddRecordWithNeitherLayout", length_word(3) + "abc" + "xx" + length_word(3),
                     "byte offset 0: record of 3 bytes: the closing length word does not match the leading one"},
        damaged_case{"ErrorFlagOnOneSideOnly", length_word(0x80000002) + "ab" + length_word(2),
                     "byte offset 0: record of 2 bytes: the closing length word does not match the leading one"},
        damaged_case{"TruncatedRecord", length_word(0) + length_word(100) + std::string(50, 'x'),
                     "byte offset 4: record of 100 bytes is cut off by the end of the file"},
        damaged_case{"TruncatedLengthWord", rec(2, "ab") + "\x01\x00",
                     "byte offset 10: the file ends inside a length word"},
        damaged_case{"EraseGap", length_word(0) + length_word(0xFFFFFFFE),
                     "byte offset 4: reserved marker value 0xFFFFFFFE where a length word should stand"},
        damaged_case{"ReservedClass", length_word(0x7F000010), 
                     "byte offset 0: reserved marker value 0x7F000010 where a length word should stand"},
        // A long record's closing word is looked at without its data.
        damaged_case{"LongRecordLengthsDiffer", rec(2, "ab") + length_word(65000) + std::string(65000, 'x') + length_word(65001),
                     "byte offset 10: record of 65000 bytes: the closing length word does not match the leading one"},
        damaged_case{"LongRecordCutOff", rec(2, "ab") + length_word(70000) + std::string(69999, 'x'),
                     "byte offset 10: record of 70000 bytes is cut off by the end of the file"}),
    support::case_name());

// Long records (their words are read without their data) among short ones,
// at window edges, padded or not, whole or damaged: the emulator takes
// exactly the images the plain reading finds whole, with the same items and
// data, forwards and backwards.
struct walk_case {
    const char* name;
    std::string bytes;
};

void PrintTo(const walk_case& c, std::ostream* os) { *os << c.name; }

class LongRecords : public ::testing::TestWithParam<walk_case> {};

// Reads the same bytes twice, once with oracle::read from memory and once with tape_image from the
// file, and compares the verdicts, the items and their data. The expectation is worked out from
// the bytes, so a new image needs no list of items.
TEST_P(LongRecords, AgreeWithThePlainReading) {
    temp_dir dir;
    const std::string& bytes = GetParam().bytes;
    write_file(dir / "t.tap", bytes);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const oracle::tape want = oracle::read(data, bytes.size());
    sim::tape_image img;
    std::string error;
    ASSERT_EQ(img.open(dir / "t.tap", error), want.whole) << error;
    // For a damaged image the shared refusal is the whole result, as there are no items to
    // compare.
    if (!want.whole) return;
    ASSERT_EQ(img.item_count(), want.items.size());
    ASSERT_EQ(img.end_offset(), want.end);
    // Compares one item and its data. An ASSERT that fails in here leaves only the lambda, so the
    // walk goes on to the next item.
    auto same = [&](const sim::tape_image::item& it, const oracle::item& o) {
        using k = sim::tape_image::item_kind;
        EXPECT_EQ(it.kind, o.what == oracle::kind::data ? k::data : o.what == oracle::kind::error ? k::bad : k::tapemark);
        EXPECT_EQ(it.offset, o.offset);
        EXPECT_EQ(it.next, o.next);
        EXPECT_EQ(it.length, o.length);
        // A tapemark has no data. Unreadable records go on, since their bytes are in the file and
        // read_data must deliver them too.
        if (it.kind == k::tapemark) return;
        std::string got(it.length, '\0');
        std::uint32_t copied = 0;
        ASSERT_TRUE(img.read_data(it, it.length, reinterpret_cast<std::uint8_t*>(got.data()), error, &copied)) << error;
        EXPECT_EQ(copied, it.length);
        // EXPECT_TRUE on the comparison keeps a mismatch from printing both strings, which can be
        // 300000 bytes long.
        EXPECT_TRUE(got == bytes.substr(o.offset + 4, o.length)) << "data of the item at " << o.offset;
    };
    std::uint64_t at = 0;
    for (const oracle::item& o : want.items) {
        sim::tape_image::item it;
        ASSERT_TRUE(img.item_at(at, it, error)) << error;
        same(it, o);
        at = it.next;
    }
    // Goes on from at as the forward loop left it, behind the last item, so the way back covers
    // the same ground.
    for (std::size_t i = want.items.size(); i-- > 0;) {
        sim::tape_image::item it;
        ASSERT_TRUE(img.item_before(at, it, error)) << error;
        same(it, want.items[i]);
        at = it.offset;
    }
    // Holds only if the backward steps added up to the whole tape, with nothing skipped at the
    // front.
    EXPECT_EQ(at, 0u);
}

// i * 7 alone would repeat after 256 bytes; i / 251 adds a drift, so data taken from 256 bytes
// further on does not match. With seed 'l' (108), bytes 0 and 1 are 108 and 115, and byte 251 is
// 108 + 1757 + 1 = 1866, cut to 74.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + i / 251);
    return s;
}

// Each record has its own seed, so neighbours differ even at equal lengths; after 256 records the
// seeds repeat. The result is count * (length + 8) bytes: many(9, 65000) makes 585072.
std::string many(int count, std::uint32_t length) {
    std::string s;
    for (int i = 0; i < count; ++i) s += rec(length, pattern(length, char(i)));
    return s;
}

// The sizes lie on both sides of 32768 and just above 262144, and the long run of zero bytes is
// 3000 tapemarks. Three images are damaged: one stops after 64000 of 65000 data bytes, one closes
// 65000 with 65002, and one ends after the two low bytes (0xE8, 0xFD) of its closing word.
INSTANTIATE_TEST_SUITE_P(
    Sim, LongRecords,
    ::testing::Values(
        walk_case{"LongOnly", many(9, 65000) + length_word(0) + length_word(tap::kEndOfMedium)},
        walk_case{"LongBetweenShort", many(3, 80) + many(2, 40000) + many(5000, 80) + rec(32768, pattern(32768, 'l')) +
                                          many(2, 100) + length_word(0) + length_word(tap::kEndOfMedium)},
        walk_case{"LongOddPaddedAndNot", rec(65001, pattern(65001, 'p'), "\0") + rec(65001, pattern(65001, 'u')) +
                                             rec(0x80000000 | 99999, pattern(99999, 'e'), "\0") + length_word(0)},
        walk_case{"JustBelowTheLongKind", many(20, 32767) + many(20, 32768)},
        walk_case{"LongerThanTheWindow", many(2, 300000) + many(100, 1) + many(2, 262145)},
        walk_case{"LongRecordCutOffAtTheEnd", many(3, 65000) + length_word(65000) + pattern(64000, 'c')},
        walk_case{"LongRecordClosingWordDiffers",
                  many(3, 65000) + length_word(65000) + pattern(65000, 'd') + length_word(65002) + many(2, 80)},
        walk_case{"ClosingWordTornAtTheEnd", many(2, 65000) + length_word(65000) + pattern(65000, 't') + "\xe8\xfd"},
        walk_case{"TapemarksBehindLongRecords", many(4, 50000) + std::string(4 * 3000, '\0') + many(4, 50000)}),
    support::case_name());

TEST(ImageReader, DamagedImageMeansNoManager) {
    temp_dir dir;
    const std::string good = make_tape(dir / "good.tap", "80 eom");
    write_file(dir / "bad.tap", length_word(8) + "1234");
    scsimgr::adapter_list list;
    std::string error;
    // Two images are given, separated by a comma. The good one comes first, so this also shows
    // that a later failure discards what was already loaded.
    EXPECT_FALSE(scsimgr::load("sim:" + good + "," + dir / "bad.tap", list, error));
    EXPECT_NE(error.find(dir / "bad.tap: byte offset 0: record of 8 bytes is cut off"), std::string::npos) << error;
    EXPECT_TRUE(list.empty());

    static std::string config;  // install() keeps the pointer
    // Set before install() takes the pointer; changing the string afterwards could leave that
    // pointer dangling.
    config = "sim:" + dir / "bad.tap";
    aspi_reset_state();
    scsimgr::install(config.c_str());
    // The complaint is written during aspi_open(), so capturing has to start before that call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(aspi_open(), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("byte offset 0"), std::string::npos) << said;
    // Removes the installed configuration and then the request layer's state, so that later tests
    // in this process do not meet the damaged image.
    scsimgr::shutdown();
    aspi_reset_state();
}

// An image large enough to be read ahead: every way a drive moves over it
// (reading on, spacing back, a rewind and a second pass, a locate far
// ahead and back) gives the blocks where they stand.
TEST(ImageReader, ReadAheadKeepsEveryBlockWhereItStands) {
    temp_dir dir;
    constexpr int kBlocks = 20000;
    const std::string path = make_tape(dir / "big.tap", std::to_string(kBlocks) + "x512 tm eom");
    // The file is 20000 * 520 + 8 = 10400008 bytes. Should the threshold grow beyond that, the
    // test stops here instead of passing without any reading ahead.
    ASSERT_GE(read_file(path).size(), sim::kReadAheadFrom);
    drive d(path);
    // The expected data depends on the index, so a block delivered from a neighbouring place does
    // not pass.
    auto read_at = [&](std::uint64_t index) {
        const drive::outcome o = d.run(read6(512), 512);
        EXPECT_EQ(o.result.outcome, scsimgr::result::kind::good) << index;
        EXPECT_EQ(o.data, record(index, 512)) << index;
    };
    for (int i = 0; i < 3000; ++i) read_at(std::uint64_t(i));
    // From position 3000 back to 2000, which is where the next loop starts counting.
    ASSERT_EQ(d.run(space(0, -1000), 0).result.outcome, scsimgr::result::kind::good);
    for (int i = 2000; i < 2100; ++i) read_at(std::uint64_t(i));
    ASSERT_EQ(d.run(locate(15000), 0).result.outcome, scsimgr::result::kind::good);
    for (int i = 15000; i < 15100; ++i) read_at(std::uint64_t(i));
    ASSERT_EQ(d.run(locate(100), 0).result.outcome, scsimgr::result::kind::good);
    for (int i = 100; i < 200; ++i) read_at(std::uint64_t(i));
    ASSERT_EQ(d.run(rewind(), 0).result.outcome, scsimgr::result::kind::good);
    for (int i = 0; i < kBlocks; ++i) read_at(std::uint64_t(i));
    // FILEMARK is a flag outside the key bits, so meeting a tapemark leaves the key at 0.
    EXPECT_EQ(d.run(read6(512), 512).key(), 0) << "the tapemark";
    // 20000 blocks and the tapemark just passed make 20001.
    EXPECT_EQ(d.position(), std::uint32_t(kBlocks + 1));
}

TEST(ImageReader, MultiGigabyteSparseImageIsStreamed) {
    temp_dir dir;
    // 300 holes of 16 MiB - 1 (odd, unpadded) put the last record 5 GB into
    // the file, past every 32-bit offset.
    const std::string path = make_tape(dir / "big.tap", "300xhole:16777215 100 tm eom");
    struct rusage before;
    // Taken before the load, so memory used for checking the image counts as well.
    getrusage(RUSAGE_SELF, &before);
    bus b;
    ASSERT_TRUE(b.load("sim:" + path));
    for (int i = 0; i < 300; ++i) {
        reply r = b.run(0, 0, read6(512), 512, 8);
        ASSERT_EQ(r.sense[2], 0x20) << "block " << i;
        // The block is longer than the request, so the residue is negative: 512 - 16777215 is
        // 0xFF000201 in 32 bits.
        ASSERT_EQ(r.info(), std::uint32_t(512 - 16777215));
        // Holes in a sparse file read as zero bytes. ASSERT ends the loop at the first wrong block
        // instead of reporting up to 300.
        ASSERT_EQ(r.data, std::vector<std::uint8_t>(512, 0));
    }
    reply r = b.run(0, 0, read6(100), 100, 8);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.data, record(300, 100));
    EXPECT_EQ(b.run(0, 0, read6(100), 100, 8).sense[2], 0x80);
    r = b.run(0, 0, read_position(), 20, 8);
    // 300 holes, one block and one tapemark give position 302, or 0x012E: 0x2E in byte 7 and 0x01
    // in byte 6.
    EXPECT_EQ(r.data[7], 302 & 0xFF);
    EXPECT_EQ(r.data[6], 302 >> 8);
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    // Holding the image (5 GB) or even one whole record (16 MiB) per read
    // would show here; streaming costs next to nothing.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

}  // namespace
