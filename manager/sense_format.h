// SPDX-License-Identifier: MIT
// Sense data as the program expects it: fixed format (response code 0x70 or
// 0x71).  Back-ends whose devices answer in descriptor format (0x72/0x73)
// are converted here, keeping the key, ASC/ASCQ, the FILEMARK/EOM/ILI flags
// and the information field.
#pragma once
#include <cstddef>
#include <cstdint>

namespace scsimgr {

// Converts `len` bytes of raw sense into at most `cap` bytes of fixed-format
// sense at `out`; returns the number of bytes written (0 for empty input or an
// unknown response code).
std::size_t to_fixed_sense(const std::uint8_t* raw, std::size_t len, std::uint8_t* out, std::size_t cap);

}  // namespace scsimgr
