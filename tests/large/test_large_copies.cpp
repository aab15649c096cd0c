// SPDX-License-Identifier: MIT
// Copies by the real program of images whose items do not fit the internal
// windows and buffers: records that straddle the emulated drive's read-ahead
// window or are larger than it, and a log record (-c) larger than the image
// buffer, also when a write fails inside it.
#include <gtest/gtest.h>

#include <random>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"

namespace {

using namespace support;

constexpr std::uint32_t kRequest = 65000;

// A tape as its record lengths, 0 standing for a tapemark.
using lengths = std::vector<std::uint32_t>;

// The tape in mktap's words, closed by the end-of-medium word.
std::string description(const lengths& tape) {
    std::string s;
    for (std::uint32_t length : tape) s += length == 0 ? "tm " : std::to_string(length) + " ";
    return s + "eom";
}

// What a faithful copy of `tape` holds, item by item, and the data of its
// records: every block whole, also those longer than the usual request.
void expect_copy_of(const std::string& copy, const std::string& source, const lengths& tape) {
    std::string items;
    for (std::uint32_t length : tape) {
        if (length == 0) items += "tapemark\n";
        else items += "data " + std::to_string(length) + "\n";
    }
    items += "end of medium\n";
    EXPECT_EQ(item_list(copy), items);
    const std::vector<std::string> want = record_data(source);
    const std::vector<std::string> got = record_data(copy);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "record " << i;
}

struct image_case {
    const char* name;
    lengths tape;
    bool padded;
};

void PrintTo(const image_case& c, std::ostream* os) { *os << c.name; }

lengths odd_records(unsigned count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    lengths tape;
    for (unsigned i = 0; i < count; ++i) {
        if (rng() % 16 == 0) tape.push_back(0);
        tape.push_back(1 + 2 * std::uint32_t(rng() % 32500));
    }
    return tape;
}

lengths around_the_window() {
    // The window is 256 KiB: records of about its size, larger ones, and
    // short ones between them that start right behind a long one.
    return {100u, 262144u, 3u, 262137u, 262153u, 80u, 300001u, 65000u, 65001u, 2u, 1048576u, 512u, 0u};
}

class LargeImage : public ::testing::TestWithParam<image_case> {};

TEST_P(LargeImage, IsCopiedRecordForRecord) {
    const image_case& c = GetParam();
    temp_dir dir;
    const std::string source = read_file(make_tape(dir / "src.tap", description(c.tape), c.padded));
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    // The copy's records are unpadded whatever the source's were.
    expect_copy_of(read_file(dir / "T.TAP"), source, c.tape);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, LargeImage,
    ::testing::Values(image_case{"odd_records_padded", odd_records(300, 7), true},
                      image_case{"odd_records_unpadded", odd_records(300, 8), false},
                      image_case{"records_around_the_window_size", around_the_window(), false},
                      image_case{"records_around_the_window_size_padded", around_the_window(), true}),
    support::case_name());

// A tape whose log outgrows the 1 MiB image buffer: every block a run line of
// its own.  Long blocks first, so that the image is larger than the log.
lengths long_log_tape() {
    lengths tape(40, kRequest);
    for (int i = 0; i < 50000; ++i) {
        tape.push_back(2);
        tape.push_back(3);
    }
    return tape;
}

TEST(LongLog, RecordBehindTheEndOfMediumWordIsTheLogAsStored) {
    temp_dir dir;
    const std::string source = read_file(make_tape(dir / "src.tap", description(long_log_tape())));
    const outcome r = run(scsi2tap({"-c", "T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string log = read_file(dir / "T.LOG");
    ASSERT_GT(log.size(), 1024u * 1024u);
    const std::string image = read_file(dir / "T.TAP");
    ASSERT_EQ(image.size(), source.size() + 8 + log.size());
    EXPECT_TRUE(image.compare(0, source.size(), source) == 0);
    const std::string word = image_bytes().word(std::uint32_t(log.size()));
    EXPECT_TRUE(image.compare(source.size(), std::string::npos, word + log + word) == 0);
}

TEST(LongLog, WriteFailureInsideTheRecordLeavesTheImageEndingWithTheEndOfMediumWord) {
    temp_dir dir;
    const std::string source = read_file(make_tape(dir / "src.tap", description(long_log_tape())));
    const command copy = scsi2tap({"-c", "T"}, "sim:" + (dir / "src.tap"), dir.path);
    const outcome full = run(copy, ".\n");
    ASSERT_EQ(full.status, exit_status::seen(exit_status::kDone)) << full.err;
    const std::size_t log_size = read_file(dir / "T.LOG").size();
    ASSERT_GT(source.size(), log_size);  // the log never meets the limit
    // Into the record: its first word, the first piece of 1 MiB, a later
    // piece, the closing word.
    for (std::size_t into : {std::size_t(2), std::size_t(1024 * 1024), std::size_t(1024 * 1024 + 7),
                             log_size + 6}) {
        SCOPED_TRACE("limit " + std::to_string(into) + " bytes into the log record");
        command limited = copy;
        limited.file_size_limit = long(source.size() + into);
        const outcome r = run(limited, ".\n");
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kWriteFailed));
        EXPECT_NE(r.err.find("Error - could not write T.TAP: File too large."), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(dir / "T.TAP") == source);
    }
}

}  // namespace
