// SPDX-License-Identifier: MIT
// The decision of the block read from what a READ left behind: byte 0 the
// request status, bytes 1-2 the requested length (big-endian), then the
// sense area.
#include <algorithm>
#include <cstring>

#include "fuzz_target.h"
#include "scsi/block_read.h"
#include "common/scsi_defs.h"
#include "common/srb_layout.h"

FUZZ_TARGET(block_read) {
    if (size < 3) return 0;
    const std::uint8_t status = data[0];
    const std::uint16_t requested = std::uint16_t(data[1] << 8 | data[2]);
    std::uint8_t sense[srb::kSenseAreaLength] = {};
    std::memcpy(sense, data + 3, std::min<std::size_t>(size - 3, sizeof sense));

    const read_decision d = decide_read(status, sense, requested);
    FUZZ_CHECK(d.length <= requested);
    FUZZ_CHECK(d.length <= d.block_length || d.outcome != kOutcomeData);
    // Sense key 1 is never an outcome; failures are sense keys or the
    // two conditions of the contract.
    FUZZ_CHECK(d.outcome == kOutcomeData || d.outcome == kOutcomeTapemark ||
               (d.outcome >= 2 && d.outcome <= 15));
    // A block shorter than 2 bytes is reported as a tapemark (a recovered
    // one only when it is empty: it is still the block the drive delivered).
    FUZZ_CHECK(d.outcome != kOutcomeData || d.length >= 2 || requested < 2 || (d.recovered && d.length == 1));
    if (d.outcome != kOutcomeData && d.outcome != kOutcomeTapemark && d.outcome != kOutcomeAbortedCommand)
        FUZZ_CHECK(d.outcome == (sense[scsi::sense::kFlagsKey] & scsi::sense::kKeyMask));
    return 0;
}
