// SPDX-License-Identifier: MIT
// An emulated medium changer's elements and its three commands: MOVE MEDIUM
// between storage slots and drives, READ ELEMENT STATUS (with volume tags
// and device identifiers), INITIALIZE ELEMENT STATUS.
//
// A medium moved into a drive element becomes that tape drive's tape (the
// drive then loads it, see sim_device::insert_medium); one is taken out of
// a drive only after the drive has unloaded it (LOAD UNLOAD with LOAD
// clear), else the move is refused with ILLEGAL REQUEST 53/02.  Called with
// the adapter's lock held, as every device call is, which also covers the
// drives: they are devices of the same adapter.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manager/sim/bus_file.h"
#include "manager/sim/medium_drive.h"

namespace sim {

class changer {
public:
    explicit changer(const changer_config& cfg);
    // The tape drive of drive element `index` (in the bus file's order).
    void bind(std::size_t index, medium_drive* drive);

    struct reply {
        bool good = true;
        std::uint8_t key = 0, asc = 0, ascq = 0;  // when not good
        std::vector<std::uint8_t> data;             // when good: the whole answer, before the allocation length
    };
    reply move_medium(const std::uint8_t* cdb);
    reply read_element_status(const std::uint8_t* cdb);

private:
    struct medium {
        std::string image, barcode;
    };
    struct element {
        std::uint8_t type = 0;
        std::uint16_t address = 0;
        std::optional<medium> held;
        std::optional<std::uint16_t> source;  // where the held medium came from
        medium_drive* drive = nullptr;         // data-transfer elements
    };

    element* find(std::uint16_t address);
    static reply refuse(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
    std::string identifier(const element& e) const;  // a drive's device identifier

    std::vector<element> elements_;  // by type, then by address
    std::vector<std::size_t> drive_index_;  // drive element k is elements_[drive_index_[k]]
    std::vector<changer_drive> drive_config_;  // in bus-file order
    std::uint16_t first_slot_;
};

}  // namespace sim
