// SPDX-License-Identifier: MIT
// The record's events as ranges: which events join a range, the same
// ranges whether they wait in memory or in the temporary file, and the
// cut to the items the image holds after a failed write.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "app/record/event_ranges.h"
#include "tests/support/files.h"
#include "tests/support/names.h"

using namespace support;

namespace {

using k = event_kind;

event_range one(event_kind kind, std::uint32_t item, std::uint64_t block, std::uint32_t expected = 512,
                std::uint32_t delivered = 0, std::uint32_t file = 1) {
    return event_range{kind, file, item, expected, delivered, block, 1};
}

// A range as "KIND ITEM+COUNT@BLOCK fFILE EXPECTED/DELIVERED".
std::string text(const event_range& r) {
    return std::string(event_kind_name(r.kind)) + " " + std::to_string(r.item) + "+" + std::to_string(r.count) +
           "@" + std::to_string(r.block) + " f" + std::to_string(r.file) + " " + std::to_string(r.expected) + "/" +
           std::to_string(r.delivered);
}

std::vector<std::string> listed(const event_ranges& all) {
    std::vector<std::string> out;
    EXPECT_TRUE(all.each([&out](const event_range& r) {
        out.push_back(text(r));
        return true;
    }));
    return out;
}

struct ranges_case {
    const char* name;
    std::vector<event_range> events;
    std::vector<std::string> ranges;
};

class joining : public ::testing::TestWithParam<ranges_case> {};

TEST_P(joining, consecutive_events_with_the_same_facts_make_one_range) {
    event_ranges all;
    for (const event_range& e : GetParam().events) all.add(e);
    EXPECT_EQ(listed(all), GetParam().ranges);
}

INSTANTIATE_TEST_SUITE_P(
    cases, joining,
    ::testing::Values(
        ranges_case{"a_stretch", {one(k::error_record, 3, 3), one(k::error_record, 4, 4), one(k::error_record, 5, 5)},
                    {"error_record 3+3@3 f1 512/0"}},
        ranges_case{"every_second_block",
                    {one(k::error_record, 2, 2), one(k::error_record, 4, 4), one(k::error_record, 6, 6)},
                    {"error_record 2+1@2 f1 512/0", "error_record 4+1@4 f1 512/0", "error_record 6+1@6 f1 512/0"}},
        // Where the drive's position jumps, the items alone do not join.
        ranges_case{"positions_apart", {one(k::error_record, 3, 3), one(k::error_record, 4, 9)},
                    {"error_record 3+1@3 f1 512/0", "error_record 4+1@9 f1 512/0"}},
        ranges_case{"other_bytes_delivered",
                    {one(k::incomplete, 3, 3, 512, 100), one(k::incomplete, 4, 4, 512, 100),
                     one(k::incomplete, 5, 5, 512, 200)},
                    {"incomplete 3+2@3 f1 512/100", "incomplete 5+1@5 f1 512/200"}},
        ranges_case{"other_length", {one(k::error_record, 3, 3, 512), one(k::error_record, 4, 4, 80)},
                    {"error_record 3+1@3 f1 512/0", "error_record 4+1@4 f1 80/0"}},
        ranges_case{"other_kind", {one(k::error_record, 3, 3), one(k::incomplete, 4, 4)},
                    {"error_record 3+1@3 f1 512/0", "incomplete 4+1@4 f1 512/0"}},
        ranges_case{"other_file", {one(k::error_record, 3, 3), one(k::error_record, 4, 4, 512, 0, 2)},
                    {"error_record 3+1@3 f1 512/0", "error_record 4+1@4 f2 512/0"}},
        // A retried block names two events: the range of the first ends.
        ranges_case{"another_event_between",
                    {one(k::read_on_retry, 3, 3, 512, 512), one(k::read_on_retry, 4, 4, 512, 512),
                     one(k::recovered, 4, 4, 512, 512), one(k::read_on_retry, 5, 5, 512, 512)},
                    {"read_on_retry 3+2@3 f1 512/512", "recovered 4+1@4 f1 512/512",
                     "read_on_retry 5+1@5 f1 512/512"}},
        // An interrupted copy's events told again have no place: each alone.
        ranges_case{"told_again", {one(k::truncated, 0, 0, 0, 0), one(k::truncated, 0, 0, 0, 0)},
                    {"truncated 0+1@0 f1 0/0", "truncated 0+1@0 f1 0/0"}}),
    support::case_name());

TEST(event_ranges, count_the_blocks_of_their_losses) {
    event_ranges all;
    for (std::uint32_t i = 1; i <= 5; ++i) all.add(one(k::error_record, i, i));
    all.add(one(k::incomplete, 6, 6, 512, 10));
    all.add(one(k::incomplete, 7, 7, 512, 10));
    all.add(one(k::reread, 8, 8, 512, 512));
    EXPECT_EQ(all.losses(), 7u);
    EXPECT_EQ(all.not_whole(), 2u);
    EXPECT_EQ(all.ranges(), 3u);
}

std::size_t entries(const std::string& dir) {
    std::size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    ::closedir(d);
    return n;
}

// Far more ranges than a batch: in the file they are the ranges memory
// would hold, in order, and the folder shows no file for them.
TEST(event_ranges, kept_in_a_file_are_the_ranges_kept_in_memory) {
    temp_dir dir;
    event_ranges in_file, in_memory;
    in_file.keep_in(dir.path);
    for (std::uint32_t i = 1; i <= 10000; ++i) {
        const event_range e = one(i % 7 == 0 ? k::incomplete : k::error_record, 2 * i, 2 * i, 512, i % 3);
        in_file.add(e);
        in_memory.add(e);
    }
    EXPECT_EQ(entries(dir.path), 0u);
    const std::vector<std::string> want = listed(in_memory);
    EXPECT_EQ(want.size(), 10000u);
    EXPECT_EQ(listed(in_file), want);
    // Read back twice: a record that fails to close is written again.
    EXPECT_EQ(listed(in_file), want);
    EXPECT_EQ(in_file.losses(), in_memory.losses());
    event_ranges moved = std::move(in_file);
    EXPECT_EQ(listed(moved), want);
}

TEST(event_ranges, a_folder_that_cannot_hold_them_keeps_them_in_memory) {
    event_ranges all;
    all.keep_in("/nonexistent/folder");
    for (std::uint32_t i = 1; i <= 3000; ++i) all.add(one(k::error_record, 2 * i, 2 * i));
    EXPECT_EQ(listed(all).size(), 3000u);
}

// After a failed write the image holds the first items: a range across
// the cut is cut with them, those behind it go, those told again stay.
TEST(event_ranges, keep_only_the_items_the_image_holds) {
    for (const bool spilled : {false, true}) {
        temp_dir dir;
        event_ranges all;
        if (spilled) all.keep_in(dir.path);
        all.add(one(k::truncated, 0, 0, 0, 0));
        for (std::uint32_t i = 0; i < 2000; ++i) all.add(one(k::error_record, 2 * i + 1, 2 * i + 1));
        for (std::uint32_t i = 5000; i < 5010; ++i) all.add(one(k::error_record, i, i));
        all.add(one(k::incomplete, 6000, 6000, 512, 7));
        ASSERT_TRUE(all.keep_items(5003));
        const std::vector<std::string> kept = listed(all);
        ASSERT_EQ(kept.size(), 2002u) << spilled;
        EXPECT_EQ(kept.front(), "truncated 0+1@0 f1 0/0");
        EXPECT_EQ(kept.back(), "error_record 5000+4@5000 f1 512/0");
        EXPECT_EQ(all.losses(), 2005u);
        EXPECT_EQ(all.not_whole(), 1u);
    }
}

}  // namespace
