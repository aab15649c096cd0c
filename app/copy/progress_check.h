// SPDX-License-Identifier: MIT
// Whether the drive moves from read to read.  Every item the copy records
// must have moved the tape one item on; a READ that left it where it stood
// would, read again, answer the same for ever.  Where the drive reports its
// position, the one after a read is held against the one before (known
// from the last one asked, one further for every data block since).  Where
// it does not (BPU, as tgt's virtual tape, or no READ POSITION at all), the
// same empty answer coming again and again is taken for a drive that does
// not move: an answer without a filemark and without a byte (no tape holds
// two such items) the second time in a row, any other (a tapemark, an
// unreadable block: tapes hold runs of these) the kSameEmptyAnswers-th time.
// Pure: the caller asks the positions.
#pragma once
#include <cstdint>

#include "scsi/block_read.h"
#include "scsi/position.h"

class progress_check {
public:
    static constexpr unsigned kSameEmptyAnswers = 100;
    static constexpr unsigned kSameBareAnswers = 2;

    // The tape stands at `block` (after a rewind: 0).
    void stands_at(std::uint32_t block) { before_ = block; }
    // A data block taken without asking the position: one item further.
    void block_passed();
    // After a read recorded as an item, with the position asked then: false
    // when the drive did not move, and the item must not be recorded.
    bool moved(const read_result& r, const tape_position& after);

private:
    struct answer {
        std::uint8_t outcome = 0, note = 0, key = 0, asc = 0, ascq = 0;
        std::uint32_t length = 0, expected = 0;
        bool operator==(const answer&) const = default;
    };

    std::uint32_t before_ = kPositionUnknown;  // where the tape stands before the next read, when known
    answer last_;
    unsigned repeats_ = 0;  // how often `last_` came in a row
};
