// SPDX-License-Identifier: MIT
#include "bus_fixture.h"

#include "manager/manager.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "scsi/aspi.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

// Builds an emulated SCSI bus from files in the test's temporary directory, reads back the trace
// kept there, and takes the bus down again. bus() may run repeatedly in one test: it ends the
// previous manager before installing the next.
void bus_test::TearDown() {
    scsimgr::shutdown();
    std::string ignored;
    scsimgr::set_trace_file("", ignored);
    platform::clock_set_source(nullptr);
    platform::dos_remove_devices();
    aspi_reset_state();
}

void bus_test::bus(const std::string& lines, const std::vector<std::pair<std::string, std::string>>& images) {
    for (const auto& [name, description] : images) support::make_tape(dir / name, description);
    support::write_file(dir / "bus.txt", "trace trace.txt\n" + lines);
    support::write_file(dir / "trace.txt", "");
    // The previous manager ends before config is reassigned, since it may still hold a pointer
    // into that string.
    scsimgr::shutdown();
    aspi_reset_state();
    static std::string config;  // install() keeps the pointer
    config = "sim:" + dir / "bus.txt";
    scsimgr::install(config.c_str());
}

std::vector<std::string> bus_test::trace(const std::string& what) {
    return support::lines_with(support::read_file(dir / "trace.txt"), what);
}

void bus_test::clear_trace() { support::write_file(dir / "trace.txt", ""); }
