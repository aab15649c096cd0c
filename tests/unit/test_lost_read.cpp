// SPDX-License-Identifier: MIT
// Where a block is read again after the connection to the drive was lost
// during its read: only where the drive's own positions prove it.
#include <gtest/gtest.h>

#include <string>

#include "app/copy/recovery.h"

namespace {

tape_position answered(std::uint32_t block, bool known) { return {block, known, true}; }

struct lost_case {
    const char* name;
    tape_position now;
    std::uint32_t known_block, known_items, items_read;
    bool read_again, locate;
    std::uint32_t block;
    const char* why;  // part of the reason when not read again
};

TEST(lost_read, reads_again_only_where_the_drive_proves_the_block_begins) {
    const lost_case cases[] = {
        // Known at block 10 after 4 items, 7 items read now: the block
        // begins at 13.  The lost READ left the tape there, or moved it.
        {"not_moved", answered(13, true), 10, 4, 7, true, false, 13, nullptr},
        {"moved_past_it", answered(14, true), 10, 4, 7, true, true, 13, nullptr},
        {"back_at_the_beginning", answered(0, true), 10, 4, 7, true, true, 13, nullptr},
        {"known_just_now", answered(5, true), 5, 7, 7, true, false, 5, nullptr},
        // tgt's virtual tape: block position unknown.
        {"bpu", answered(0, false), 10, 4, 7, false, false, 0, "block position unknown"},
        {"no_answer", tape_position{}, 10, 4, 7, false, false, 0, "does not say"},
        {"never_known", answered(13, true), kPositionUnknown, 0, 7, false, false, 0, "no earlier position"},
        {"known_later_than_read", answered(13, true), 10, 9, 7, false, false, 0, "no earlier position"},
        {"unknown_block_value", answered(kPositionUnknown, true), 10, 4, 7, false, false, 0, "block position unknown"},
    };
    for (const lost_case& c : cases) {
        SCOPED_TRACE(c.name);
        const lost_read_check got = check_lost_read(c.now, c.known_block, c.known_items, c.items_read);
        EXPECT_EQ(got.read_again, c.read_again);
        if (c.read_again) {
            EXPECT_EQ(got.locate, c.locate);
            EXPECT_EQ(got.block, c.block);
            EXPECT_EQ(got.why, nullptr);
        } else {
            ASSERT_NE(got.why, nullptr);
            EXPECT_NE(std::string(got.why).find(c.why), std::string::npos) << got.why;
        }
    }
}

}  // namespace
