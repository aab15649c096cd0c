// SPDX-License-Identifier: MIT
// The check an emulated drive makes of its .tap image when it opens it:
// every item from the first byte to the end-of-medium word (or the file's
// end), by the shared reader's rules (common/tap_reader.h), with the offset
// of every `stride`th item noted for finding positions later.
//
// A large image of short records is read ahead on threads of its own, a
// chunk each, and the items that stand whole inside a chunk are walked
// there, by the test the reader's own quick path makes.  Every other item
// (one across a chunk's end, a padded one, damage, a read that failed) goes
// to the reader itself, so the verdict and where it points are the
// reader's whichever way the bytes came.  Long records (whose data the
// reader skips, reading their words alone) are walked by the reader alone:
// reading ahead would read more than the check needs.  It starts after a
// run of short items, and stops at a long record till the next run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/tap_reader.h"

namespace sim {

struct image_check {
    bool ok = true;
    tap::problem why;                  // !ok: the reader's verdict
    std::uint64_t end = 0;             // where the recorded data ends
    std::uint64_t items = 0;           // records and tapemarks before it
    std::vector<std::uint64_t> marks;  // the offset of item k * stride
};

struct check_plan {
    std::uint64_t stride = 4096;
    unsigned threads = 0;            // reading ahead; 0: the reader walks alone
    std::size_t chunk = 512 * 1024;  // bytes a thread reads at a time
    std::size_t ahead = 8;           // chunks read ahead at most: ahead * chunk bytes of memory
    std::uint64_t short_run = 2048;  // short items in a row before reading ahead starts
};

// From this size on an image is read ahead (a small one is done before
// threads would have started).
constexpr std::uint64_t kReadAheadFrom = 8u << 20;

// The plan for an image of `size` bytes on this machine: up to four threads
// from kReadAheadFrom on, none on a single processor.
check_plan check_plan_for(std::uint64_t size, std::uint64_t stride);

// Walks the image `fd` of `size` bytes; the descriptor stays the caller's.
image_check check_image(int fd, std::uint64_t size, const check_plan& plan);

}  // namespace sim
