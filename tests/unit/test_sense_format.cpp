// SPDX-License-Identifier: MIT
// Descriptor-format sense turned into the fixed format the program reads.
#include <gtest/gtest.h>

#include <cstring>

#include "manager/sense_format.h"

namespace {

TEST(sense_format, fixed_sense_passes_unchanged) {
    const std::uint8_t raw[18] = {0xF0, 0, 0x20, 0, 0, 0xFB, 0xE8, 10};
    std::uint8_t out[24] = {};
    ASSERT_EQ(scsimgr::to_fixed_sense(raw, sizeof raw, out, sizeof out), 18u);
    EXPECT_EQ(0, std::memcmp(raw, out, 18));
    EXPECT_EQ(scsimgr::to_fixed_sense(raw, 18, out, 8), 8u);  // capped by the caller's room
}

TEST(sense_format, descriptor_sense_keeps_key_flags_and_information) {
    // 0x72, key 0, ASC/ASCQ 00/01 (filemark), information descriptor with
    // VALID and 65000, stream-commands descriptor with FILEMARK and ILI.
    const std::uint8_t raw[] = {0x72, 0x00, 0x00, 0x01, 0, 0, 0, 18,
                                0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xFD, 0xE8,
                                0x04, 0x02, 0x00, 0xA0};
    std::uint8_t out[24] = {};
    ASSERT_EQ(scsimgr::to_fixed_sense(raw, sizeof raw, out, sizeof out), 18u);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[2], 0xA0);
    EXPECT_EQ(out[3], 0x00);
    EXPECT_EQ(out[4], 0x00);
    EXPECT_EQ(out[5], 0xFD);
    EXPECT_EQ(out[6], 0xE8);
    EXPECT_EQ(out[7], 10);
    EXPECT_EQ(out[12], 0x00);
    EXPECT_EQ(out[13], 0x01);
}

TEST(sense_format, deferred_descriptor_and_damaged_input) {
    const std::uint8_t deferred[] = {0x73, 0x03, 0x11, 0x00, 0, 0, 0, 0};
    std::uint8_t out[24] = {};
    ASSERT_EQ(scsimgr::to_fixed_sense(deferred, sizeof deferred, out, sizeof out), 18u);
    EXPECT_EQ(out[0], 0x71);
    EXPECT_EQ(out[2], 0x03);
    EXPECT_EQ(out[12], 0x11);
    // A descriptor running past the data is ignored, not read beyond it.
    const std::uint8_t truncated[] = {0x72, 0x00, 0, 0, 0, 0, 0, 40, 0x00, 0x0A, 0x80, 0};
    ASSERT_EQ(scsimgr::to_fixed_sense(truncated, sizeof truncated, out, sizeof out), 18u);
    EXPECT_EQ(out[0], 0x70);
    const std::uint8_t unknown[] = {0x7F, 1, 2};
    EXPECT_EQ(scsimgr::to_fixed_sense(unknown, sizeof unknown, out, sizeof out), 0u);
    EXPECT_EQ(scsimgr::to_fixed_sense(unknown, 0, out, sizeof out), 0u);
}

}  // namespace
