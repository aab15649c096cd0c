// The emulated bus loaded through the manager and reached through the
// program's own request layer, for the emulator's tests; their files and
// images come from the support library.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace simtest
