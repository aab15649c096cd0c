// SPDX-License-Identifier: MIT
// What --resume reads again of the tape before it goes on, and how a block
// read again is held against the image's item.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/resume/resume_check.h"
#include "tests/support/names.h"

namespace {

// Items from a short text: "d512" a data record, "b512" an error record,
// "m" a tapemark.
std::vector<resumed_item> items_of(const std::vector<std::string>& words) {
    std::vector<resumed_item> out;
    for (const std::string& w : words) {
        const std::uint32_t length = w.size() > 1 ? std::uint32_t(std::stoul(w.substr(1))) : 0;
        const resumed_item::kind_t kind =
            w[0] == 'd' ? resumed_item::data : w[0] == 'b' ? resumed_item::bad : resumed_item::tapemark;
        out.push_back({kind, length, 0, 0});
    }
    return out;
}

struct span_case {
    const char* name;
    std::vector<std::string> items;
    std::uint64_t kept;
    std::uint64_t first;
    unsigned data_records;
};

class checked_items_are : public ::testing::TestWithParam<span_case> {};

TEST_P(checked_items_are, the_last_data_records_and_what_follows) {
    const span_case& c = GetParam();
    const resume_check got = checked_items(items_of(c.items), c.kept);
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.data_records, c.data_records);
}

const std::vector<std::string> kSmall = {"d80", "d80", "d80", "d80", "d80", "d80", "d80", "d80", "d80", "d80", "m"};

INSTANTIATE_TEST_SUITE_P(
    resume, checked_items_are,
    ::testing::Values(
        span_case{"nothing_kept", {"d512"}, 0, 0, 0},
        // Two long records are enough; the tapemark and the error record behind them are read too.
        span_case{"two_long_records_behind_a_tapemark", {"d32000", "d32000", "d32000", "m", "b512", "m"}, 6, 1, 2},
        // Short records: more of them, up to eight.
        span_case{"short_records_up_to_eight", kSmall, 11, 2, 8},
        span_case{"records_up_to_the_byte_budget",
                  {"d512", "d4096", "d8192", "d4096", "d2048", "d2048", "m"},
                  7,
                  2,
                  4},
        span_case{"fewer_records_than_asked_for", {"m", "d100", "m", "m"}, 4, 1, 1},
        span_case{"the_kept_part_only", {"d100", "d100", "d100", "m"}, 2, 0, 2},
        // No data record: only the last item is read again, for the position.
        span_case{"tapemarks_only", {"m", "m", "m"}, 3, 2, 0},
        span_case{"error_records_only", {"b512", "b512", "m"}, 3, 2, 0}),
    support::case_name());

struct difference_case {
    const char* name;
    resumed_item::kind_t kind;
    std::uint32_t length;
    read_result read;
    std::string tape;  // the data read, beside the image's "abcd"
    std::string want;
};

read_result read_of(std::uint8_t outcome, std::uint32_t length, block_note note = {block_note::none, 0, 0}) {
    read_result r;
    r.outcome = outcome;
    r.length = length;
    r.note = note;
    return r;
}

class block_read_again : public ::testing::TestWithParam<difference_case> {};

TEST_P(block_read_again, is_held_against_the_image) {
    const difference_case& c = GetParam();
    const std::string image = "abcd";
    const resumed_item it{c.kind, c.length, 0, 0};
    EXPECT_EQ(item_difference(it, c.read, reinterpret_cast<const std::uint8_t*>(c.tape.data()),
                              reinterpret_cast<const std::uint8_t*>(image.data())),
              c.want);
}

INSTANTIATE_TEST_SUITE_P(
    resume, block_read_again,
    ::testing::Values(
        difference_case{"same_record", resumed_item::data, 4, read_of(kOutcomeData, 4), "abcd", ""},
        difference_case{"one_byte_differs", resumed_item::data, 4, read_of(kOutcomeData, 4), "abXd",
                        "its byte 3 of 4 is 0x58, the image's 0x63"},
        difference_case{"longer_record", resumed_item::data, 4, read_of(kOutcomeData, 5), "abcde",
                        "it reads as a data record of 5 bytes, the image holds a data record of 4 bytes"},
        difference_case{"tapemark_for_a_record", resumed_item::data, 4, read_of(kOutcomeTapemark, 0), "",
                        "it reads as a tapemark, the image holds a data record of 4 bytes"},
        difference_case{"incomplete_record", resumed_item::data, 4,
                        read_of(kOutcomeData, 2, {block_note::incomplete, 4, 2}), "ab",
                        "only 2 of its 4 bytes arrived, the image holds a data record of 4 bytes"},
        difference_case{"tapemark", resumed_item::tapemark, 0, read_of(kOutcomeTapemark, 0), "", ""},
        difference_case{"record_for_a_tapemark", resumed_item::tapemark, 0, read_of(kOutcomeData, 4), "abcd",
                        "it reads as a data record of 4 bytes, the image holds a tapemark"},
        difference_case{"end_of_data_for_a_tapemark", resumed_item::tapemark, 0, read_of(kOutcomeEndOfData, 0), "",
                        "it reads as the end of the recorded data, the image holds a tapemark"},
        // An unreadable block may read now: neither tells another tape.
        difference_case{"unreadable_still", resumed_item::bad, 4, read_of(kOutcomeMediumError, 0), "", ""},
        difference_case{"unreadable_reads_now", resumed_item::bad, 4, read_of(kOutcomeData, 4), "wxyz", ""},
        difference_case{"tapemark_for_an_unreadable_block", resumed_item::bad, 4, read_of(kOutcomeTapemark, 0), "",
                        "it reads as a tapemark, the image holds an unreadable block"},
        difference_case{"record_unreadable_now", resumed_item::data, 4, read_of(kOutcomeMediumError, 0), "", ""},
        difference_case{"drive_not_ready", resumed_item::data, 4, read_of(kOutcomeNotReady, 0), "",
                        "it reads as nothing: the drive is not ready, the image holds a data record of 4 bytes"}),
    support::case_name());

}  // namespace
