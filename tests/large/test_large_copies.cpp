// Copies by the real program of images whose items do not fit the internal
// windows and buffers: records that straddle the emulated drive's read-ahead
// window or are larger than it, and a log record (-c) larger than the image
// buffer, also when a write fails inside it.
#include <gtest/gtest.h>

#include <random>

#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr std::uint32_t kRequest = 65000;

// What a faithful copy of `tape` holds, item by item, and the data of its
// records: a block longer than the request keeps its first 65,000 bytes.
void expect_copy_of(const std::string& copy, const std::string& source, const std::vector<item>& tape) {
    std::string description;
    for (const item& it : tape) {
        if (it.kind == item::tapemark) description += "tapemark\n";
        else description += "data " + std::to_string(it.length) + "\n";
    }
    description += "end of medium\n";
    EXPECT_EQ(describe_image(copy), description);
    std::vector<std::string> want = record_data(source);
    const std::vector<std::string> got = record_data(copy);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "record " << i;
}

struct image_case {
    const char* name;
    std::vector<item> tape;
    bool padded;
};

std::vector<item> odd_records(unsigned count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<item> tape;
    for (unsigned i = 0; i < count; ++i) {
        if (rng() % 16 == 0) tape.push_back(mark());
        tape.push_back(item{item::data, 1 + 2 * std::uint32_t(rng() % 32500)});
    }
    return tape;
}

std::vector<item> around_the_window() {
    // The window is 256 KiB: records of about its size, larger ones, and
    // short ones between them that start right behind a long one.
    std::vector<item> tape;
    for (std::uint32_t length : {100u, 262144u, 3u, 262137u, 262153u, 80u, 300001u, 65000u, 65001u, 2u, 1048576u, 512u})
        tape.push_back(item{item::data, length});
    tape.push_back(mark());
    return tape;
}

class LargeImage : public ::testing::TestWithParam<image_case> {};

TEST_P(LargeImage, IsCopiedRecordForRecord) {
    const image_case& c = GetParam();
    temp_dir dir;
    const std::string source = make_image(c.tape, true, c.padded);
    write_file(dir / "src.tap", source);
    run_result r = run_program({{"T"}, "sim:" + (dir / "src.tap"), ".\n", dir.path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The copy's records are unpadded whatever the source's were.
    expect_copy_of(read_file(dir / "T.TAP"), make_image(c.tape, true, false), c.tape);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, LargeImage,
    ::testing::Values(image_case{"odd_records_padded", odd_records(300, 7), true},
                      image_case{"odd_records_unpadded", odd_records(300, 8), false},
                      image_case{"records_around_the_window_size", around_the_window(), false},
                      image_case{"records_around_the_window_size_padded", around_the_window(), true}),
    [](const ::testing::TestParamInfo<image_case>& info) { return std::string(info.param.name); });

// A tape whose log outgrows the 1 MiB image buffer: every block a run line of
// its own.  Long blocks first, so that the image is larger than the log.
std::vector<item> long_log_tape() {
    std::vector<item> tape = blocks(40, kRequest);
    for (int i = 0; i < 50000; ++i) {
        tape.push_back(item{item::data, 2});
        tape.push_back(item{item::data, 3});
    }
    return tape;
}

TEST(LongLog, RecordBehindTheEndOfMediumWordIsTheLogAsStored) {
    temp_dir dir;
    const std::vector<item> tape = long_log_tape();
    const std::string source = make_image(tape);
    write_file(dir / "src.tap", source);
    run_result r = run_program({{"-c", "T"}, "sim:" + (dir / "src.tap"), ".\n", dir.path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir / "T.LOG");
    ASSERT_GT(log.size(), 1024u * 1024u);
    const std::string image = read_file(dir / "T.TAP");
    ASSERT_EQ(image.size(), source.size() + 8 + log.size());
    EXPECT_TRUE(image.compare(0, source.size(), source) == 0);
    std::string word(4, '\0');
    for (int i = 0; i < 4; ++i) word[i] = char(log.size() >> (8 * i));
    EXPECT_TRUE(image.compare(source.size(), std::string::npos, word + log + word) == 0);
}

TEST(LongLog, WriteFailureInsideTheRecordLeavesTheImageEndingWithTheEndOfMediumWord) {
    temp_dir dir;
    const std::string source = make_image(long_log_tape());
    write_file(dir / "src.tap", source);
    run_result full = run_program({{"-c", "T"}, "sim:" + (dir / "src.tap"), ".\n", dir.path});
    ASSERT_EQ(full.status, 0) << full.err;
    const std::size_t log_size = read_file(dir / "T.LOG").size();
    ASSERT_GT(source.size(), log_size);  // the log never meets the limit
    // Into the record: its first word, the first piece of 1 MiB, a later
    // piece, the closing word.
    for (std::size_t into : {std::size_t(2), std::size_t(1024 * 1024), std::size_t(1024 * 1024 + 7),
                             log_size + 6}) {
        SCOPED_TRACE("limit " + std::to_string(into) + " bytes into the log record");
        run_options o{{"-c", "T"}, "sim:" + (dir / "src.tap"), ".\n", dir.path};
        o.file_size_limit = long(source.size() + into);
        run_result r = run_program(o);
        EXPECT_EQ(r.status, 253);
        EXPECT_NE(r.err.find("Error - could not write T.TAP: File too large."), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(dir / "T.TAP") == source);
    }
}

}  // namespace
