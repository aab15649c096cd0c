// Shared helpers of the emulated-bus tests: images made with mktap's
// library, a bus loaded through the manager and reached through the
// program's own request layer.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/adapter.h"
#include "manager/sim/sim_device.h"

namespace simtest {

// A fresh directory for one test's files.
std::string temp_dir();
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// Writes an image from a mktap description (seed 1); returns its path.
std::string make_image(const std::string& dir, const std::string& name, const std::string& description,
                       bool pad = false);
// The bytes mktap puts into the record at item number `index`.
std::vector<std::uint8_t> record(std::uint64_t index, std::size_t length);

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

// CDBs.
std::vector<std::uint8_t> read6(std::uint32_t length, std::uint8_t byte1 = 0);
// SPACE(6): code 0 blocks, 1 filemarks, 3 end of data; count signed.
std::vector<std::uint8_t> space(std::uint8_t code, std::int32_t count);
std::vector<std::uint8_t> locate(std::uint32_t block, std::uint8_t byte1 = 0);
inline std::vector<std::uint8_t> read_block_limits() { return {0x05, 0, 0, 0, 0, 0}; }
inline std::vector<std::uint8_t> inquiry_page(std::uint8_t page, std::uint8_t len = 255) {
    return {0x12, 0x01, page, 0, len, 0};
}
inline std::vector<std::uint8_t> tur() { return {0x00, 0, 0, 0, 0, 0}; }
inline std::vector<std::uint8_t> rewind() { return {0x01, 0, 0, 0, 0, 0}; }
inline std::vector<std::uint8_t> request_sense() { return {0x03, 0, 0, 0, 18, 0}; }
inline std::vector<std::uint8_t> inquiry(std::uint8_t len = 148) { return {0x12, 0, 0, 0, len, 0}; }
inline std::vector<std::uint8_t> read_position() { return {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

}  // namespace simtest
