// SPDX-License-Identifier: MIT
// The emulator's bus file, parsed from the fuzzer's bytes.
#include <set>
#include <string>

#include "fuzz_target.h"
#include "manager/sim/bus_file.h"

FUZZ_TARGET(bus_file) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::bus_config bus;
    std::string error;
    if (!sim::parse_bus_text(text, "fuzz.bus", "/nonexistent", bus, error)) {
        // Every refusal names the file (and, for a bad line, the line).
        FUZZ_CHECK(error.rfind("fuzz.bus:", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(!bus.adapters.empty());
    for (const auto& a : bus.adapters) {
        std::set<unsigned> targets;
        for (const auto& d : a.devices) {
            FUZZ_CHECK(d.target <= 15);
            FUZZ_CHECK(targets.insert(d.target).second);
        }
    }
    return 0;
}
