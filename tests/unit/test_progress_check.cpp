// SPDX-License-Identifier: MIT
// Whether a read moved the drive: by the positions before and after it
// where the drive reports them, by the same empty answer in a row where it
// does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/copy/progress_check.h"
#include "tests/support/names.h"

namespace {

read_result answer(std::uint8_t outcome, std::uint32_t transferred = 0, bool short_mark = false) {
    read_result r;
    r.outcome = outcome;
    r.transferred = transferred;
    r.short_mark = short_mark;
    if (outcome == kOutcomeTapemark && !short_mark) r.ascq = 1;
    if (outcome == kOutcomeMediumError) r.key = 3, r.asc = 0x11;
    return r;
}
const read_result kFilemark = answer(kOutcomeTapemark);
const read_result kBare = answer(kOutcomeTapemark, 0, true);  // no FILEMARK, no byte
const read_result kUnreadable = answer(kOutcomeMediumError);
const read_result kUnreadableWithBytes = answer(kOutcomeMediumError, 100);
read_result kept_empty() {
    read_result r = answer(kOutcomeData);
    r.length = 65000;
    r.note = block_note{block_note::incomplete, 65000, 0};
    return r;
}

tape_position at(std::uint32_t block) { return {block, true, true}; }
const tape_position kBpu{0, false, true};
const tape_position kNoAnswer{};

// One event of the copy: a data block taken without a position, or a read
// recorded with the position asked after it, and whether it moved.
struct event {
    bool block = false;
    read_result r{};
    tape_position after{};
    bool moved = true;
};
event data_block() { return {true, {}, {}, true}; }
event read(const read_result& r, tape_position after, bool moved = true) { return {false, r, after, moved}; }
std::vector<event> times(std::size_t n, const event& e) { return std::vector<event>(n, e); }
std::vector<event> operator+(std::vector<event> a, const std::vector<event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct progress_case {
    const char* name;
    std::uint32_t start;  // kPositionUnknown: not rewound
    std::vector<event> events;
};

class progress : public ::testing::TestWithParam<progress_case> {};

TEST_P(progress, moved_or_stood_still) {
    const progress_case& c = GetParam();
    progress_check p;
    if (c.start != kPositionUnknown) p.stands_at(c.start);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        const event& e = c.events[i];
        if (e.block) {
            p.block_passed();
            continue;
        }
        EXPECT_EQ(p.moved(e.r, e.after), e.moved) << "event " << i;
    }
}

const std::size_t kBound = progress_check::kSameEmptyAnswers;

INSTANTIATE_TEST_SUITE_P(
    unit, progress,
    ::testing::Values(
        progress_case{"tapemarks_moving_on", 0,
                      times(3, data_block()) + std::vector{read(kFilemark, at(4)), read(kFilemark, at(5)),
                                                           read(kFilemark, at(6))}},
        progress_case{"empty_answer_where_the_blocks_left_it", 0,
                      times(3, data_block()) + std::vector{read(kBare, at(3), false)}},
        progress_case{"medium_error_where_the_last_mark_left_it", 0,
                      times(2, data_block()) +
                          std::vector{read(kFilemark, at(3)), read(kUnreadable, at(3), false)}},
        progress_case{"behind_where_it_stood", 0, times(5, data_block()) + std::vector{read(kept_empty(), at(4), false)}},
        progress_case{"first_read_unknown_then_the_same_place", kPositionUnknown,
                      std::vector{read(kUnreadable, at(12)), read(kUnreadable, at(12), false)}},
        // Without positions: the same empty answer, bounded.
        progress_case{"filemarks_without_positions", kPositionUnknown,
                      times(kBound - 1, read(kFilemark, kBpu)) + std::vector{read(kFilemark, kBpu, false)}},
        progress_case{"no_read_position", kPositionUnknown,
                      times(kBound - 1, read(kUnreadable, kNoAnswer)) + std::vector{read(kUnreadable, kNoAnswer, false)}},
        progress_case{"bare_answer_twice", kPositionUnknown,
                      std::vector{read(kBare, kBpu), read(kBare, kBpu, false)}},
        progress_case{"a_block_between_resets_the_count", kPositionUnknown,
                      std::vector{read(kBare, kBpu), data_block(), read(kBare, kBpu), data_block(),
                                  read(kBare, kBpu)}},
        progress_case{"another_answer_between_resets_the_count", kPositionUnknown,
                      std::vector{read(kBare, kBpu), read(kFilemark, kBpu), read(kBare, kBpu)}},
        progress_case{"bytes_are_no_empty_answer", kPositionUnknown, times(kBound + 5, read(kUnreadableWithBytes, kBpu))},
        progress_case{"empty_error_records_without_positions", kPositionUnknown,
                      times(kBound - 1, read(kept_empty(), kBpu)) + std::vector{read(kept_empty(), kBpu, false)}}),
    support::case_name());

}  // namespace
