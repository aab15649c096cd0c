// SPDX-License-Identifier: MIT
#include "app/copy/progress_check.h"

void progress_check::block_passed() {
    if (before_ != kPositionUnknown) ++before_;
    repeats_ = 0;
}

bool progress_check::moved(const read_result& r, const tape_position& after) {
    if (after.known && after.block != kPositionUnknown) {
        // Not on and not back: where it was, or behind it after spacing
        // back over what it read.
        const bool stuck = before_ != kPositionUnknown && after.block <= before_;
        before_ = after.block;
        repeats_ = 0;
        return !stuck;
    }
    before_ = kPositionUnknown;
    // Nothing of a block arrived: a tapemark, an unreadable block, a block
    // kept as an error record of zeros.
    const bool empty =
        r.outcome == kOutcomeData ? r.note.kept_as_error() && r.note.delivered == 0 : r.transferred == 0;
    if (!empty) {
        repeats_ = 0;
        return true;
    }
    const answer now{r.outcome, std::uint8_t(r.note.what), r.key, r.asc, r.ascq, r.length, r.note.expected};
    repeats_ = repeats_ != 0 && now == last_ ? repeats_ + 1 : 1;
    last_ = now;
    const bool bare = r.outcome == kOutcomeTapemark && r.short_mark && r.length == 0;
    return repeats_ < (bare ? kSameBareAnswers : kSameEmptyAnswers);
}
