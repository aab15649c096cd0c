// SPDX-License-Identifier: MIT
// How one slot's tape ended in a changer run, as the run's record names it.
// "in_progress" is what the record says while the tape is being copied, so
// that a run killed then is resumed there.  not_reached stays last: tables
// over every outcome are sized by it.
#pragma once
#include <string>

enum class tape_outcome { complete, copied, empty, failed, interrupted, in_progress, not_reached };
const char* outcome_name(tape_outcome o);
bool outcome_from_name(const std::string& name, tape_outcome& out);
