// SPDX-License-Identifier: MIT
#include "app/record/tape_outcome.h"

#include <cstddef>
#include <iterator>

namespace {

// In the enumeration's order, as the value is the index. read_earlier_run looks these spellings up
// again, so a changed name makes records already written unreadable.
const char* const kNames[] = {"complete", "copied", "empty", "failed", "interrupted", "in_progress", "not_reached"};
static_assert(std::size(kNames) == std::size_t(tape_outcome::not_reached) + 1);

}  // namespace

const char* outcome_name(tape_outcome o) { return kNames[std::size_t(o)]; }

// Leaves `out` alone when the name is unknown.
bool outcome_from_name(const std::string& name, tape_outcome& out) {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (name == kNames[i]) {
            out = tape_outcome(i);
            return true;
        }
    return false;
}
