#include "sim_fixture.h"

#include <cstring>

#include "manager/manager.h"
#include "platform/clock.h"
#include "platform/far.h"
#include "scsi/aspi.h"

namespace simtest {

std::uint32_t reply::info() const {
    return std::uint32_t(sense[3]) << 24 | std::uint32_t(sense[4]) << 16 | std::uint32_t(sense[5]) << 8 | sense[6];
}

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
    data_len = std::min<std::uint32_t>(data_len, sizeof buffer);
    std::memset(buffer, 0xEE, sizeof buffer);
    clear_request();
    for (std::size_t i = 1; i < cdb.size() && i < 10; ++i) shared_request[srb::kExecCdb + i] = cdb[i];
    reply r;
    r.rc = scsi_command(shared_request, cdb[0], adapter, flags, target, data_len ? buffer : nullptr, data_len);
    r.status = request_status(shared_request);
    std::memcpy(r.sense, sense_data(shared_request), sizeof r.sense);
    r.data.assign(buffer, buffer + data_len);
    return r;
}

}  // namespace simtest
