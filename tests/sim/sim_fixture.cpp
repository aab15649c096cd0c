// SPDX-License-Identifier: MIT
#include "sim_fixture.h"

#include <cstring>

#include "manager/manager.h"
#include "manager/sim/bus_file.h"
#include "platform/clock.h"
#include "platform/far.h"
#include "scsi/aspi.h"

namespace simtest {

// Puts an emulated tape drive within reach of the tests by two routes. A bus loads a configuration
// into the manager and sends commands through the request layer, one at a time because they share
// a request block and a buffer. A drive parses bus-file text and executes commands on its own
// sim_device with a fresh buffer each time. Both hand back sense and data by value, and info()
// joins sense bytes 3 to 6, high byte first.
std::uint32_t reply::info() const {
    return std::uint32_t(sense[3]) << 24 | std::uint32_t(sense[4]) << 16 | std::uint32_t(sense[5]) << 8 | sense[6];
}

// Adapters, trace file, clock source and request-layer state belong to the process, not to this
// object, so a later test would inherit whatever is not reset here.
bus::~bus() {
    scsimgr::shutdown();
    std::string ignored;
    scsimgr::set_trace_file("", ignored);
    platform::clock_set_source({});
    aspi_reset_state();
}

bool bus::load(const std::string& config, std::string* error) {
    scsimgr::adapter_list list;
    std::string why;
    if (!scsimgr::load(config, list, why)) {
        if (error) *error = why;
        return false;
    }
    scsimgr::install_adapters(std::move(list));
    // The reset stands between installing and opening, so that the request layer opens on the new
    // adapters with no state from an earlier load.
    aspi_reset_state();
    return aspi_open() == 1;
}

reply bus::run(std::uint8_t adapter, std::uint8_t target, std::vector<std::uint8_t> cdb, std::uint32_t data_len,
               std::uint8_t flags) {
    // One buffer for every command: the far-address table keeps each region
    // it registers for the life of the process.
    static std::uint8_t buffer[65536];
    static const platform::far_ptr whole = platform::far_address(buffer, sizeof buffer);
    (void)whole;
    EXPECT_LE(data_len, sizeof buffer);
    // EXPECT_LE reports an oversized request but lets the test go on, so the length is also cut to
    // the buffer.
    data_len = std::min<std::uint32_t>(data_len, sizeof buffer);
    std::memset(buffer, 0xEE, sizeof buffer);
    clear_request();
    // The operation code cdb[0] is passed to scsi_command separately, so copying starts at byte 1.
    // The cdb must hold at least that one byte.
    for (std::size_t i = 1; i < cdb.size() && i < 16; ++i) request_block()[srb::kExecCdb + i] = cdb[i];
    reply r;
    r.rc = scsi_command(request_block(), cdb[0], adapter, flags, target, data_len ? buffer : nullptr, data_len);
    r.status = request_status(request_block());
    std::memcpy(r.sense, sense_data(request_block()), sizeof r.sense);
    // Takes all data_len bytes, however many the command delivered; bytes it left alone still read
    // 0xEE.
    r.data.assign(buffer, buffer + data_len);
    return r;
}

drive::drive(const std::string& image, const std::string& settings) {
    sim::bus_config bus;
    std::string error;
    const std::string text = "tape 0" + (image.empty() ? "" : " \"" + image + "\"") + "\n" + settings + "\n";
    if (!sim::parse_bus_text(text, "drive.bus", "", bus, error)) {
        ADD_FAILURE() << error;
        // ADD_FAILURE does not leave the constructor, so a bare adapter with one device is put in
        // place to keep the front() calls below valid.
        bus = sim::bus_config{};
        bus.adapters.emplace_back();
        bus.adapters.back().devices.emplace_back();
    }
    sim::device_config& cfg = bus.adapters.front().devices.front();
    sim::apply_defaults(cfg, 0);
    dev_ = std::make_unique<sim::sim_device>(cfg);
    if (!dev_->load(error)) ADD_FAILURE() << error;
}

drive::~drive() = default;

std::uint32_t drive::outcome::info() const {
    const std::uint8_t* s = result.sense;
    return std::uint32_t(s[3]) << 24 | std::uint32_t(s[4]) << 16 | std::uint32_t(s[5]) << 8 | s[6];
}

drive::outcome drive::run(std::vector<std::uint8_t> cdb, std::uint32_t data_len, std::uint8_t fill) {
    outcome o;
    // Sized before its address goes into the command and not resized afterwards, so the pointer
    // holds during execute.
    o.data.assign(data_len, fill);
    scsimgr::command cmd{};
    cmd.id = 1;
    std::copy(cdb.begin(), cdb.end(), cmd.cdb);
    cmd.cdb_len = std::uint8_t(cdb.size());
    cmd.dir = data_len ? scsimgr::direction::in : scsimgr::direction::none;
    cmd.data = data_len ? o.data.data() : nullptr;
    cmd.data_len = data_len;
    o.result = dev_->execute(cmd);
    return o;
}

std::uint32_t drive::position() {
    outcome o = run(read_position(), 20);
    EXPECT_EQ(o.result.outcome, scsimgr::result::kind::good);
    // The block number is in bytes 4 to 7 of the reply, high byte first.
    return std::uint32_t(o.data[4]) << 24 | std::uint32_t(o.data[5]) << 16 | std::uint32_t(o.data[6]) << 8 |
           o.data[7];
}

std::vector<std::uint8_t> space(std::uint8_t code, std::int32_t count) {
    // Going through unsigned keeps the two's complement bits: a count of -1 becomes FF FF FF. Only
    // the low 24 bits are sent, so counts must lie between -8388608 and 8388607.
    const auto c = std::uint32_t(count);
    return {0x11, code, std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c), 0};
}

std::vector<std::uint8_t> locate(std::uint32_t block, std::uint8_t byte1) {
    // The block address fills bytes 3 to 6, high byte first: block 0x12345 gives 00 01 23 45.
    return {0x2B, byte1, 0, std::uint8_t(block >> 24), std::uint8_t(block >> 16), std::uint8_t(block >> 8),
            std::uint8_t(block), 0, 0, 0};
}


}  // namespace simtest
