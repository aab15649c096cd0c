// SPDX-License-Identifier: MIT
// The command blocks the tests send to tape drives, laid out as the
// program lays them out.
#pragma once
#include <cstdint>
#include <vector>

namespace support {

// READ(6) of `length` bytes; byte 1 holds the SILI (0x02) and FIXED (0x01) bits.
inline std::vector<std::uint8_t> read6(std::uint32_t length, std::uint8_t byte1 = 0) {
    return {0x08, byte1, std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length), 0};
}
inline std::vector<std::uint8_t> tur() { return {0x00, 0, 0, 0, 0, 0}; }
inline std::vector<std::uint8_t> rewind() { return {0x01, 0, 0, 0, 0, 0}; }
inline std::vector<std::uint8_t> request_sense() { return {0x03, 0, 0, 0, 18, 0}; }
inline std::vector<std::uint8_t> inquiry(std::uint8_t len = 148) { return {0x12, 0, 0, 0, len, 0}; }
inline std::vector<std::uint8_t> read_position() { return {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

}  // namespace support
