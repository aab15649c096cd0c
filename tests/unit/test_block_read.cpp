// SPDX-License-Identifier: MIT
// How a READ's final status and sense data become a read outcome.
#include <gtest/gtest.h>

#include <cstring>

#include "scsi/block_read.h"
#include "tests/support/names.h"

namespace {

struct sense_case {
    const char* name;
    std::uint8_t status;     // final request status
    std::uint8_t response;   // sense byte 0 (0 = no sense data delivered)
    std::uint8_t flags_key;  // sense byte 2
    std::uint32_t info;      // sense bytes 3-6
    std::uint8_t outcome;
    std::uint32_t length;
    std::uint32_t block_length;
    bool filemark;
    bool recovered;
};

void PrintTo(const sense_case& c, std::ostream* os) { *os << c.name; }

class read_outcome : public ::testing::TestWithParam<sense_case> {};

TEST_P(read_outcome, from_status_and_sense) {
    const sense_case& c = GetParam();
    std::uint8_t sense[24] = {};
    sense[0] = c.response;
    sense[2] = c.flags_key;
    sense[3] = std::uint8_t(c.info >> 24);
    sense[4] = std::uint8_t(c.info >> 16);
    sense[5] = std::uint8_t(c.info >> 8);
    sense[6] = std::uint8_t(c.info);
    const read_decision d = decide_read(c.status, sense, 65000);
    EXPECT_EQ(int(d.outcome), int(c.outcome)) << c.name;
    EXPECT_EQ(d.length, c.length) << c.name;
    EXPECT_EQ(d.block_length, c.block_length) << c.name;
    EXPECT_EQ(d.filemark, c.filemark) << c.name;
    EXPECT_EQ(d.recovered, c.recovered) << c.name;
}

constexpr std::uint8_t ERR = 4, OK = 1, ABORTED = 2;
constexpr std::uint8_t ILI = 0x20, EOM = 0x40, FM = 0x80;

INSTANTIATE_TEST_SUITE_P(
    cases, read_outcome,
    ::testing::Values(
        sense_case{"512-byte block", ERR, 0xF0, ILI, 64488, 0, 512, 512, false, false},
        sense_case{"2-byte block is data", ERR, 0xF0, ILI, 64998, 0, 2, 2, false, false},
        sense_case{"1-byte block is a tapemark", ERR, 0xF0, ILI, 64999, 0x80, 1, 1, false, false},
        sense_case{"filemark without ILI", ERR, 0xF0, FM, 65000, 0x80, 0, 0, true, false},
        sense_case{"filemark with ILI", ERR, 0xF0, FM | ILI, 65000, 0x80, 0, 0, true, false},
        sense_case{"filemark wins over ILI", ERR, 0xF0, FM | ILI, 64000, 0x80, 1000, 1000, true, false},
        sense_case{"not ready", ERR, 0x70, 0x02, 0, 2, 0, 0, false, false},
        sense_case{"medium error", ERR, 0xF0, 0x03, 0, 3, 0, 0, false, false},
        sense_case{"unit attention", ERR, 0x70, 0x06, 0, 6, 0, 0, false, false},
        sense_case{"blank check with EOM", ERR, 0xF0, EOM | 0x08, 65000, 8, 0, 0, false, false},
        sense_case{"key 15 passed through", ERR, 0x70, 0x0F, 0, 15, 0, 0, false, false},
        sense_case{"deferred sense is sense too", ERR, 0x71, 0x03, 0, 3, 0, 0, false, false},
        // A block exactly as long as the request ends with GOOD and no sense.
        sense_case{"65,000-byte block", OK, 0x00, 0x00, 0, 0, 65000, 65000, false, false},
        // Failed without sense data: neither data nor a tapemark.
        sense_case{"time-out without sense", ABORTED, 0x00, 0x00, 0, 11, 0, 0, false, false},
        sense_case{"failure without sense", ERR, 0x00, 0x00, 0, 11, 0, 0, false, false},
        // Recovered errors deliver the block.
        sense_case{"recovered error without ILI", ERR, 0xF0, 0x01, 0, 0, 65000, 65000, false, true},
        sense_case{"recovered error with ILI", ERR, 0xF0, 0x01 | ILI, 64488, 0, 512, 512, false, true},
        sense_case{"recovered error ignores FILEMARK", ERR, 0xF0, 0x01 | FM | ILI, 64000, 0, 1000, 1000, false, true},
        // Longer than the request: the request's worth, the true length kept.
        sense_case{"70,000-byte block", ERR, 0xF0, ILI, std::uint32_t(-5000), 0, 65000, 70000, false, false},
        sense_case{"65,536-byte block", ERR, 0xF0, ILI, std::uint32_t(-536), 0, 65000, 65536, false, false},
        // NO SENSE with neither ILI nor FILEMARK (early warning): a full block.
        sense_case{"early warning on a full block", ERR, 0xF0, EOM, 0, 0, 65000, 65000, false, false},
        // A valid information field without ILI is the residue: the block is
        // that much shorter, never 65,000 bytes that were not delivered.
        sense_case{"early warning on a short block", ERR, 0xF0, EOM, 1000, 0, 64000, 64000, false, false},
        sense_case{"recovered short block without ILI", ERR, 0xF0, 0x01, 64488, 0, 512, 512, false, true},
        sense_case{"residue without VALID is not trusted", ERR, 0x70, EOM, 1000, 0, 65000, 65000, false, false},
        sense_case{"residue above the request is not a length", ERR, 0xF0, EOM, 70000, 0, 65000, 65000, false, false}),
    support::case_name());

// With 1-byte blocks kept, such a block is data; a block of no bytes and a
// FILEMARK stay tapemarks, whatever length comes with them.
TEST(read_outcome_keeping_one_byte_blocks, only_a_one_byte_block_changes) {
    struct row {
        const char* name;
        std::uint8_t flags_key;
        std::uint32_t info;
        std::uint8_t outcome;
        std::uint32_t length;
    };
    const row rows[] = {{"1-byte block", ILI, 64999, 0, 1},
                        {"2-byte block", ILI, 64998, 0, 2},
                        {"block of no bytes", ILI, 65000, 0x80, 0},
                        {"filemark with a 1-byte length", FM | ILI, 64999, 0x80, 1},
                        {"recovered 1-byte block", 0x01 | ILI, 64999, 0, 1}};
    for (const row& r : rows) {
        std::uint8_t sense[24] = {0xF0, 0, r.flags_key, std::uint8_t(r.info >> 24), std::uint8_t(r.info >> 16),
                                  std::uint8_t(r.info >> 8), std::uint8_t(r.info)};
        const read_decision d = decide_read(ERR, sense, 65000, true);
        EXPECT_EQ(int(d.outcome), int(r.outcome)) << r.name;
        EXPECT_EQ(d.length, r.length) << r.name;
    }
}

}  // namespace
