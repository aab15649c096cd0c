// SPDX-License-Identifier: MIT
// The SIMH magnetic tape image format as this program writes and reads it.
//
// An image is a flat sequence of items, each starting with a 32-bit
// little-endian length word:
//   data record    L, L bytes, L        (L in bits 0-30, bit 31 clear)
//   error record   L|0x80000000, L bytes, L|0x80000000   (an unreadable block)
//   tapemark       0
//   end of medium  0xFFFFFFFF
// The program writes odd-length records WITHOUT a pad byte (SIMH reads such
// images with its E11 format); standard SIMH images pad odd records to an
// even length.  Readers here accept both.
#pragma once
#include <cstdint>

namespace tap {

constexpr std::uint32_t kTapemark = 0x00000000;
constexpr std::uint32_t kEndOfMedium = 0xFFFFFFFF;
constexpr std::uint32_t kErrorFlag = 0x80000000;
constexpr std::uint32_t kLengthMask = 0x00FFFFFF;   // record lengths SIMH allows
// The longest record an image holds: 24 bits of length, which is also the
// most one READ(6) or WRITE(6) can move.
constexpr std::uint32_t kLongestRecord = kLengthMask;
// Marker values SIMH reserves (0xFFFFFFFE erase gap, 0xFFFEFFFF/0xFFFF0000
// half-gaps and the other class E and F words); a reader stops on them.
constexpr std::uint32_t kEraseGap = 0xFFFFFFFE;
constexpr std::uint32_t kReservedMask = 0x7F000000; // nonzero in a length word: a reserved class
constexpr unsigned kWordSize = 4;

inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace tap
