// SPDX-License-Identifier: MIT
// The emulated bus loaded through the manager and reached through the
// program's own request layer, for the emulator's tests; their files and
// images come from the support library.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/adapter.h"
#include "manager/sim/sim_device.h"
#include "tests/support/cdb.h"
#include "tests/support/files.h"
#include "tests/support/tape.h"

namespace simtest {

using support::make_tape;
using support::read_file;
using support::temp_dir;
using support::write_file;

// The bytes mktap puts into the record at item number `index` (seed 1), as
// the request layer hands data over.
inline std::vector<std::uint8_t> record(std::uint64_t index, std::size_t length) {
    const std::string b = support::record_contents(index, length);
    return {b.begin(), b.end()};
}

struct reply {
    std::int16_t rc = 0;           // scsi_command's result
    std::uint8_t status = 0;       // the request's status byte
    std::uint8_t sense[24] = {};   // the request block's sense area
    std::vector<std::uint8_t> data;
    std::uint8_t key() const { return sense[2] & 0x0F; }
    std::uint32_t info() const;
};

// Loads a SCSIMGR configuration and binds the request layer to it; the
// destructor unloads everything again.
class bus {
public:
    bus() = default;
    ~bus();
    bool load(const std::string& config, std::string* error = nullptr);
    // One command through scsi_command on the shared request block.
    reply run(std::uint8_t adapter, std::uint8_t target, std::vector<std::uint8_t> cdb, std::uint32_t data_len,
              std::uint8_t flags = 0);
};

using support::inquiry;
using support::read6;
using support::read_position;
using support::request_sense;
using support::rewind;
using support::tur;

// One tape drive driven directly, without the manager and its buffers: for
// data buffers of any size and the exact count of bytes each command
// delivered.
class drive {
public:
    // `settings`: bus-file lines for the drive; `image` may be empty (no tape).
    explicit drive(const std::string& image, const std::string& settings = "");
    ~drive();
    struct outcome {
        scsimgr::result result;
        std::vector<std::uint8_t> data;  // the whole buffer after the command
        std::uint8_t key() const { return result.sense[2] & 0x0F; }
        std::uint32_t info() const;
    };
    // Runs one command with a data buffer of `data_len` bytes, each `fill`
    // before the command.
    outcome run(std::vector<std::uint8_t> cdb, std::uint32_t data_len, std::uint8_t fill = 0xEE);
    // The position READ POSITION reports.
    std::uint32_t position();

private:
    std::unique_ptr<sim::sim_device> dev_;
};

// CDBs beyond the ones the support library has.
// SPACE(6): code 0 blocks, 1 filemarks, 3 end of data; count signed.
std::vector<std::uint8_t> space(std::uint8_t code, std::int32_t count);
std::vector<std::uint8_t> locate(std::uint32_t block, std::uint8_t byte1 = 0);
inline std::vector<std::uint8_t> read_block_limits() { return {0x05, 0, 0, 0, 0, 0}; }
inline std::vector<std::uint8_t> inquiry_page(std::uint8_t page, std::uint8_t len = 255) {
    return {0x12, 0x01, page, 0, len, 0};
}

}  // namespace simtest
