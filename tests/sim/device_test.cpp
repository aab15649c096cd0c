// SPDX-License-Identifier: MIT
// The emulated tape drive driven directly, with data buffers of any size:
// the count of bytes each command reports is the count it delivered, blocks
// of the largest length are read and spaced over whole, and the position
// stays with the tape through any sequence of moves, a SPACE that stops
// short telling why and how much of its count is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "sim_fixture.h"

using namespace simtest;
using kind = scsimgr::result::kind;

namespace {

struct transfer_case {
    const char* name;
    const char* tape;      // mktap description; nullptr: no tape loaded
    const char* settings;
    std::vector<std::vector<std::uint8_t>> before;  // commands run first
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_len;
    std::uint32_t transferred;
};

void PrintTo(const transfer_case& c, std::ostream* os) { *os << c.name; }

class Transferred : public ::testing::TestWithParam<transfer_case> {};

// The same command on two drives in the same state, into buffers filled with
// different bytes: what the command wrote is what both buffers agree on, and
// it must be exactly the first `transferred` bytes.
TEST_P(Transferred, IsExactlyWhatWasPutIntoTheBuffer) {
    const transfer_case& c = GetParam();
    const temp_dir dir;
    const std::string image = c.tape ? make_tape(dir / "t.tap", c.tape) : "";
    drive zeros(image, c.settings), ones(image, c.settings);
    for (const auto& cdb : c.before) {
        zeros.run(cdb, 0);
        ones.run(cdb, 0);
    }
    auto a = zeros.run(c.cdb, c.data_len, 0x00);
    auto b = ones.run(c.cdb, c.data_len, 0xFF);
    EXPECT_EQ(a.result.transferred, c.transferred);
    EXPECT_EQ(b.result.transferred, c.transferred);
    std::uint32_t written = 0;
    while (written < c.data_len && a.data[written] == b.data[written]) ++written;
    EXPECT_EQ(written, a.result.transferred) << "bytes written before the first untouched one";
    for (std::uint32_t i = written; i < c.data_len; ++i) {
        ASSERT_EQ(a.data[i], 0x00) << "byte " << i << " written behind the first untouched one";
        ASSERT_EQ(b.data[i], 0xFF) << "byte " << i << " written behind the first untouched one";
    }
}

const std::vector<std::uint8_t> kBackOne = space(0, -1);

INSTANTIATE_TEST_SUITE_P(
    Sim, Transferred,
    ::testing::Values(
        transfer_case{"WholeBlock", "100", "", {}, read6(100), 100, 100},
        transfer_case{"ShortBlock", "100", "", {}, read6(200), 200, 100},
        transfer_case{"LongBlock", "300", "", {}, read6(200), 200, 200},
        transfer_case{"BufferSmallerThanTheRequest", "300", "", {}, read6(300), 64, 64},
        transfer_case{"Filemark", "tm", "", {}, read6(100), 100, 0},
        transfer_case{"UnreadableBlock", "bad:100", "", {}, read6(100), 100, 0},
        transfer_case{"EndOfData", "", "", {}, read6(100), 100, 0},
        transfer_case{"FixedBit", "100", "", {}, read6(1, 0x01), 100, 0},
        transfer_case{"ZeroLength", "100", "", {}, read6(0), 100, 0},
        transfer_case{"NoTape", nullptr, "", {}, read6(100), 100, 0},
        transfer_case{"SenseFault", "100", "sense at 0 4", {}, read6(100), 100, 0},
        transfer_case{"MarginalFailure", "100", "marginal at 0 1", {}, read6(100), 100, 0},
        transfer_case{"MarginalAfterItsFailure", "100", "marginal at 0 1", {read6(100), kBackOne}, read6(100), 100,
                      100},
        transfer_case{"ShortFault", "100", "short at 0 30", {}, read6(100), 100, 30},
        transfer_case{"ShortFaultOfNothing", "100", "short at 0 0", {}, read6(100), 100, 0},
        transfer_case{"ShortFaultAboveTheBlock", "100", "short at 0 500", {}, read6(200), 200, 100},
        transfer_case{"ShortFaultOnceThenWhole", "100", "short at 0 30 once", {read6(100), kBackOne}, read6(100),
                      100, 100},
        transfer_case{"ShortFaultEveryTime", "100", "short at 0 30", {read6(100), kBackOne}, read6(100), 100, 30},
        transfer_case{"UnstableReread", "100", "unstable at 0", {read6(100), kBackOne}, read6(100), 100, 100},
        transfer_case{"ChosenSenseWithData", "100", "read-sense at 0 ili 5 3", {}, read6(60), 100, 60},
        transfer_case{"ChosenSenseAtAFilemark", "tm", "read-sense at 0 none 0", {}, read6(60), 100, 0},
        transfer_case{"RecoveredShortBlock", "80", "recovered at 0", {}, read6(100), 100, 80},
        transfer_case{"UnitAttention", "80", "unit-attention load", {}, read6(100), 100, 0},
        transfer_case{"Inquiry", "80", "", {}, inquiry(148), 148, 56},
        transfer_case{"InquiryShortAllocation", "80", "", {}, inquiry(5), 148, 5},
        transfer_case{"VpdSerial", "80", "", {}, inquiry_page(0x80), 255, 12},
        transfer_case{"VpdPagesIntoASmallBuffer", "80", "", {}, inquiry_page(0x00), 3, 3},
        transfer_case{"VpdUnknownPage", "80", "", {}, inquiry_page(0x83), 255, 0},
        transfer_case{"BlockLimits", "80", "", {}, read_block_limits(), 16, 6},
        transfer_case{"BlockLimitsIntoASmallBuffer", "80", "", {}, read_block_limits(), 4, 4},
        transfer_case{"ReadPosition", "80", "", {}, read_position(), 32, 20},
        transfer_case{"PositionUnknown", "80", "read-position bpu", {}, read_position(), 32, 20},
        transfer_case{"RequestSense", "80", "", {read6(100)}, request_sense(), 32, 18},
        transfer_case{"Space", "80", "", {}, space(0, 1), 16, 0},
        transfer_case{"Locate", "80", "", {}, locate(1), 16, 0},
        transfer_case{"UnknownCommand", "80", "", {}, {0x19, 0, 0, 0, 0, 0}, 16, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest blocks a .tap image holds (2^24 - 1 bytes, odd: with and
// without the pad byte) arrive whole into a buffer that large, and spacing
// over them works both ways.
class LargestBlock : public ::testing::TestWithParam<bool> {};

TEST_P(LargestBlock, IsReadWholeAndSpacedOverBothWays) {
    constexpr std::uint32_t kMax = 0xFFFFFF;
    const temp_dir dir;
    drive d(make_tape(dir / "big.tap", "16777215 tm 100 16777215 eom", GetParam()));
    const auto first = record(0, kMax), last = record(3, kMax);
    auto is_block = [](const drive::outcome& o, const std::vector<std::uint8_t>& want) {
        return o.result.outcome == kind::good && o.result.transferred == want.size() &&
               std::memcmp(o.data.data(), want.data(), want.size()) == 0;
    };

    EXPECT_TRUE(is_block(d.run(read6(kMax), kMax), first));
    EXPECT_EQ(d.run(space(0, -1), 0).result.outcome, kind::good);
    EXPECT_EQ(d.position(), 0u);
    EXPECT_TRUE(is_block(d.run(read6(kMax), kMax), first));
    EXPECT_EQ(d.run(read6(kMax), kMax).result.sense[2], 0x80);

    // A request for the most bytes meets a short block.
    auto o = d.run(read6(kMax), kMax);
    EXPECT_EQ(o.result.sense[2], 0x20);
    EXPECT_EQ(o.info(), kMax - 100);
    EXPECT_EQ(o.result.transferred, 100u);
    EXPECT_EQ(std::vector<std::uint8_t>(o.data.begin(), o.data.begin() + 100), record(2, 100));

    EXPECT_TRUE(is_block(d.run(read6(kMax), kMax), last));
    EXPECT_EQ(d.run(read6(kMax), kMax).key(), 0x08);
    EXPECT_EQ(d.run(space(0, -2), 0).result.outcome, kind::good);
    EXPECT_EQ(d.position(), 2u);
    EXPECT_EQ(d.run(space(1, -1), 0).result.outcome, kind::good);
    EXPECT_EQ(d.run(space(0, -1), 0).result.outcome, kind::good);
    EXPECT_EQ(d.position(), 0u);
    EXPECT_EQ(d.run(space(1, 1), 0).result.outcome, kind::good);
    EXPECT_EQ(d.run(space(0, 1), 0).result.outcome, kind::good);
    EXPECT_TRUE(is_block(d.run(read6(kMax), kMax), last));
    EXPECT_EQ(d.run(locate(0), 0).result.outcome, kind::good);
    EXPECT_TRUE(is_block(d.run(read6(kMax), kMax), first));
}

INSTANTIATE_TEST_SUITE_P(Sim, LargestBlock, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Padded" : "Unpadded"); });

// Any sequence of spacing, locating, rewinding and reading leaves READ
// POSITION's number and the item under the head in agreement: a READ at
// position p always meets item p of the tape.  A SPACE that stops short
// says why (a filemark for blocks, the beginning of the tape, the end of
// data) and leaves the rest of its count, signed, in the information field.
class DrivePosition : public ::testing::TestWithParam<bool> {};

// A SPACE that ended with CHECK CONDITION: its sense says `byte2`, `ascq`
// (ASC 0) and the residue `rest`.
testing::AssertionResult stopped(const drive::outcome& o, std::uint8_t byte2, std::uint8_t ascq, std::int64_t rest) {
    const std::uint8_t* sense = o.result.sense;
    if (o.result.outcome == kind::good) return testing::AssertionFailure() << "GOOD, not a stop";
    if (sense[2] != byte2 || sense[12] != 0 || sense[13] != ascq || (sense[0] & 0x80) == 0 ||
        std::int32_t(o.info()) != rest)
        return testing::AssertionFailure() << "sense byte 2 " << int(sense[2]) << ", " << int(sense[12]) << "/"
                                           << int(sense[13]) << ", VALID " << ((sense[0] & 0x80) != 0) << ", residue "
                                           << std::int32_t(o.info()) << "; expected byte 2 " << int(byte2) << ", 0/"
                                           << int(ascq) << ", residue " << rest;
    return testing::AssertionSuccess();
}

TEST_P(DrivePosition, StaysWithTheTapeThroughAnyMoves) {
    enum class item { data, bad, mark };
    std::vector<item> tape;
    std::vector<std::uint32_t> lengths;
    std::string description;
    for (unsigned i = 0; i < 300; ++i) {
        const std::uint32_t length = 1 + i * 37 % 500;
        const item k = i % 13 == 5 || i % 29 == 0 || i % 29 == 1 ? item::mark : i % 17 == 3 ? item::bad : item::data;
        tape.push_back(k);
        lengths.push_back(length);
        description += k == item::mark ? "tm " : (k == item::bad ? "bad:" : "") + std::to_string(length) + " ";
    }
    const std::uint32_t end = std::uint32_t(tape.size());
    // Marks among the items [a, b).
    auto marks = [&](std::uint32_t a, std::uint32_t b) {
        return std::int64_t(std::count(tape.begin() + a, tape.begin() + b, item::mark));
    };
    const temp_dir dir;
    drive d(make_tape(dir / "t.tap", description, GetParam()));

    std::mt19937 random(20240601);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    std::uint32_t p = 0;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " from position " + std::to_string(p));
        const int what = pick(0, 9);
        if (what <= 3) {
            const int count = pick(-8, 8);
            auto o = d.run(space(0, count), 0);
            const std::uint32_t q = d.position();
            // A plain success moves by exactly the count; a stop passes no
            // filemark and keeps the blocks not spaced over.
            if (o.result.outcome == kind::good) {
                ASSERT_EQ(std::int64_t(q), std::int64_t(p) + count);
            } else if (count > 0 && q == end && marks(p, q) == 0) {
                ASSERT_TRUE(stopped(o, 0x48, 0x05, count - std::int64_t(q - p)));
            } else if (count > 0) {
                // Past the mark it met, which is no block spaced over.
                ASSERT_TRUE(q > p && tape[q - 1] == item::mark && marks(p, q - 1) == 0);
                ASSERT_TRUE(stopped(o, 0x80, 0x01, count - std::int64_t(q - 1 - p)));
            } else if (q == 0 && marks(0, p) == 0) {
                ASSERT_TRUE(stopped(o, 0x40, 0x04, count + std::int64_t(p)));
            } else {
                // Before the mark it met, on its beginning side.
                ASSERT_TRUE(q < p && tape[q] == item::mark && marks(q + 1, p) == 0);
                ASSERT_TRUE(stopped(o, 0x80, 0x01, count + std::int64_t(p - q - 1)));
            }
            p = q;
        } else if (what <= 5) {
            const int count = pick(-3, 3);
            auto o = d.run(space(1, count), 0);
            const std::uint32_t q = d.position();
            // A successful filemark space passes `count` marks and ends
            // beside the last: just past it going forward, just before it
            // going backward.  One that runs out of tape keeps the marks it
            // did not pass.
            if (o.result.outcome == kind::good && count == 0) {
                ASSERT_EQ(q, p);
            } else if (o.result.outcome == kind::good && count > 0) {
                ASSERT_TRUE(q > 0 && tape[q - 1] == item::mark && marks(p, q) == count);
            } else if (o.result.outcome == kind::good) {
                ASSERT_TRUE(q < end && tape[q] == item::mark && marks(q, p) == -count);
            } else if (count > 0) {
                ASSERT_EQ(q, end);
                ASSERT_TRUE(stopped(o, 0x48, 0x05, count - marks(p, end)));
            } else {
                ASSERT_EQ(q, 0u);
                ASSERT_TRUE(stopped(o, 0x40, 0x04, count + marks(0, p)));
            }
            p = q;
        } else if (what == 6) {
            const std::uint32_t target = std::uint32_t(pick(0, int(end) + 2));
            d.run(locate(target), 0);
            p = d.position();
            ASSERT_EQ(p, std::min(target, end));
        } else if (what == 7) {
            d.run(pick(0, 1) ? rewind() : space(3, 0), 0);
            p = d.position();
        } else {
            auto o = d.run(read6(600), 600);
            if (p == end) {
                ASSERT_EQ(o.key(), 0x08);
            } else if (tape[p] == item::mark) {
                ASSERT_EQ(o.result.sense[2], 0x80);
            } else if (tape[p] == item::bad) {
                ASSERT_EQ(o.key(), 0x03);
            } else {
                ASSERT_EQ(o.result.transferred, lengths[p]);
                ASSERT_EQ(std::vector<std::uint8_t>(o.data.begin(), o.data.begin() + lengths[p]), record(p, lengths[p]));
            }
            p = std::min(p + 1, end);
            ASSERT_EQ(d.position(), p);
        }
        ASSERT_LE(p, end);
    }
}

INSTANTIATE_TEST_SUITE_P(Sim, DrivePosition, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Padded" : "Unpadded"); });

}  // namespace
