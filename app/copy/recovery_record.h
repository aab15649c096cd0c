// SPDX-License-Identifier: MIT
// What the recovery options did in this run, for the run's records (the
// JSON record reads it): retries, resuming and the verify pass.
#pragma once
#include <cstdint>

struct recovery_record {
    std::uint32_t retries = 0;         // re-reads made after a failed read (--retries)
    std::uint32_t recovered_blocks = {};    // blocks read on a retry, written as data
    std::uint32_t unrecovered_blocks = {};  // blocks that failed every retry, kept as error records
    bool retries_stopped = {};              // backing up proved impossible; no retries after that
    bool resumed = {};                      // --resume: the copy went on from an earlier one
    std::uint64_t resumed_at = {};          // items (blocks and tapemarks) the image already held
    bool verified = {};                     // --verify ran over the whole image
    std::uint64_t verify_items = {};        // items compared
    std::uint64_t verify_differences = {};  // items that did not match the tape
};
