// SPDX-License-Identifier: MIT
// The verify pass (--verify): after the copy, the tape is rewound and read
// again item by item and compared with the image as written (read back from
// the file, one record at a time).  The first differences are reported with
// their block numbers, then a summary line; the counts go into the copy's
// recovery record.
#pragma once

#include "app/copy/context.h"

void verify_copy(copy_context& c);
