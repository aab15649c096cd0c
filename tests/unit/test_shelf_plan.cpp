// SPDX-License-Identifier: MIT
// A changer run's pure rules: the --slots list, the names a barcode gives a
// tape's files, and how outcomes make the exit status.
#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "app/changer/shelf_plan.h"
#include "tests/support/names.h"

namespace {

// Checks the rules of a changer run that need no changer: reading the --slots list, naming a
// tape's files from its barcode, and turning copy results into outcomes and outcomes into the exit
// status. Each table feeds one function, and the last test covers outcome_of_copy, whose results
// are the kind of value shelf_status sums up. In a slots_case, `slots` counts only when `ok` is
// true and `error_has` only when it is false.
struct slots_case {
    const char* name;
    const char* text;
    bool ok;
    std::vector<unsigned> slots;
    const char* error_has;
};

class slot_list : public ::testing::TestWithParam<slots_case> {};

TEST_P(slot_list, parses_or_names_the_part) {
    const slots_case& c = GetParam();
    std::vector<unsigned> got;
    std::string error;
    ASSERT_EQ(parse_slot_list(c.text, got, error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(got, c.slots);
    } else {
        EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
    }
}

// The result is sorted and free of duplicates whatever the order given: "5,2-3,3,1-2" yields 1, 2,
// 3, 5. Numbers run from 1 to 65535, and the limit holds for the end of a range too. A number too
// long for any integer type is still quoted digit by digit in the message, so it must not be
// converted first and shown wrapped.
INSTANTIATE_TEST_SUITE_P(
    lists, slot_list,
    ::testing::Values(slots_case{"one", "7", true, {7}, ""},
                      slots_case{"range_and_single", "1-4,7", true, {1, 2, 3, 4, 7}, ""},
                      slots_case{"overlaps_and_order_collapse", "5,2-3,3,1-2", true, {1, 2, 3, 5}, ""},
                      slots_case{"highest_address", "65535", true, {65535}, ""},
                      slots_case{"zero_is_no_slot", "0", false, {}, "\"0\""},
                      slots_case{"beyond_sixteen_bits", "65536", false, {}, "a slot number is at most 65535, not 65536"},
                      slots_case{"range_beyond_sixteen_bits", "1-1000000", false, {},
                                 "\"1-1000000\": a slot number is at most 65535, not 1000000"},
                      slots_case{"beyond_any_integer", "3,99999999999999999999999", false, {},
                                 "at most 65535, not 99999999999999999999999"},
                      slots_case{"backward_range", "4-2", false, {}, "later one"},
                      slots_case{"open_range", "3-", false, {}, "later one"},
                      slots_case{"empty", "", false, {}, "slot number"},
                      slots_case{"trailing_comma", "1,", false, {}, "slot number"},
                      slots_case{"blank_separator", "1 2", false, {}, "commas"},
                      slots_case{"sign", "-3", false, {}, "slot number"}),
    support::case_name());

// `barcode` is a std::string because one row holds a zero byte, which a plain C string could not
// carry.
struct label_case {
    const char* name;
    std::string barcode;
    unsigned slot;
    const char* label;
};

class labels : public ::testing::TestWithParam<label_case> {};

TEST_P(labels, stay_inside_the_directory_and_keep_the_suffix) {
    const label_case& c = GetParam();
    EXPECT_EQ(tape_label(c.barcode, c.slot), c.label);
}

// Letters, digits, "-" and "_" stay; each other byte becomes one "_", so the length is kept:
// "../x/y.TAP" gives "___x_y_TAP". Without a barcode the slot number is used, filled to three
// digits but not cut, hence SLOT007 and SLOT1234. The last row passes its length, 4, so that the
// zero byte is part of the barcode and turns into the final "_".
INSTANTIATE_TEST_SUITE_P(
    barcodes, labels,
    ::testing::Values(label_case{"plain", "VTL00001", 3, "VTL00001"},
                      label_case{"dash_and_underscore_kept", "A-1_b", 1, "A-1_b"},
                      label_case{"no_barcode", "", 7, "SLOT007"},
                      label_case{"many_slots", "", 1234, "SLOT1234"},
                      // A "." would move the suffix; "/" another directory.
                      label_case{"path_and_dots", "../x/y.TAP", 1, "___x_y_TAP"},
                      label_case{"blank_inside", "AB 12", 1, "AB_12"},
                      label_case{"high_bytes", std::string("A\xE9Z\0", 4), 1, "A_Z_"}),
    support::case_name());

// `sig` is the signal that stopped the run, 0 for none.
struct status_case {
    const char* name;
    std::vector<tape_outcome> outcomes;
    int sig;
    int status;
};

class run_status : public ::testing::TestWithParam<status_case> {};

TEST_P(run_status, is_zero_only_when_every_tape_is_complete) {
    const status_case& c = GetParam();
    EXPECT_EQ(shelf_status(c.outcomes, c.sig), c.status);
}

using o = tape_outcome;
// Empty slots do not count against the run, and a run with no tapes at all is done. One copied,
// failed or unreached tape is enough for kShelfIncomplete, wherever it stands in the list. With a
// signal the status is the signal's, even though the interrupted tape alone would make the shelf
// incomplete.
INSTANTIATE_TEST_SUITE_P(
    runs, run_status,
    ::testing::Values(status_case{"all_complete", {o::complete, o::complete}, 0, exit_status::kDone},
                      status_case{"empty_slots_aside", {o::complete, o::empty}, 0, exit_status::kDone},
                      status_case{"nothing_to_copy", {}, 0, exit_status::kDone},
                      status_case{"a_loss", {o::complete, o::copied}, 0, exit_status::kShelfIncomplete},
                      status_case{"a_failure", {o::failed, o::complete}, 0, exit_status::kShelfIncomplete},
                      status_case{"a_tape_not_reached", {o::complete, o::not_reached}, 0, exit_status::kShelfIncomplete},
                      status_case{"interrupted", {o::complete, o::interrupted}, 2, exit_status::on_signal(2)}),
    support::case_name());

// Only kDone together with true gives complete. A failed verify or record still leaves an image,
// so it counts as copied even with true, while a copy that could not create its image or was
// refused a resume counts as failed. A signal comes out as interrupted.
TEST(tape_outcomes, follow_the_copy_status_and_its_record) {
    EXPECT_EQ(outcome_of_copy(exit_status::kDone, true), o::complete);
    EXPECT_EQ(outcome_of_copy(exit_status::kDone, false), o::copied);
    EXPECT_EQ(outcome_of_copy(exit_status::kIncomplete, false), o::copied);
    EXPECT_EQ(outcome_of_copy(exit_status::kVerifyDiffers, true), o::copied);
    EXPECT_EQ(outcome_of_copy(exit_status::kRecordFailed, true), o::copied);
    EXPECT_EQ(outcome_of_copy(exit_status::on_signal(2), true), o::interrupted);
    EXPECT_EQ(outcome_of_copy(exit_status::kImageCreate, false), o::failed);
    EXPECT_EQ(outcome_of_copy(exit_status::kResumeRefused, false), o::failed);
    for (o each : {o::complete, o::copied, o::empty, o::failed, o::interrupted, o::in_progress, o::not_reached}) {
        tape_outcome back{};
        ASSERT_TRUE(outcome_from_name(outcome_name(each), back));
        EXPECT_EQ(back, each);
    }
    tape_outcome none{};
    EXPECT_FALSE(outcome_from_name("done", none));
}

}  // namespace
