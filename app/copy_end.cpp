// SPDX-License-Identifier: MIT
#include "app/copy_end.h"

#include <cstdlib>

namespace {
bool returns;
}  // namespace

void copy_end_returns(bool on) { returns = on; }

void end_copy(int status) {
    // The throw unwinds the callers' frames; std::exit leaves their local objects undestroyed.
    if (returns) throw copy_ended{status};
    std::exit(status);
}
