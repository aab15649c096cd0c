// SPDX-License-Identifier: MIT
// What a medium changer needs of a tape drive it serves: its place on the
// bus, the INQUIRY strings its device identifier is made of, and a medium
// going in and out.  sim_device implements it; the changer knows drives
// only through it.
#pragma once
#include <cstdint>
#include <string>

#include "manager/sim/bus_file.h"

namespace sim {

class medium_drive {
public:
    virtual ~medium_drive() = default;
    virtual std::uint8_t target() const = 0;
    virtual const device_config& config() const = 0;
    // A medium moved in becomes the tape and is loaded; false with a message
    // when its image is unusable.
    virtual bool insert_medium(const std::string& image, std::string& error) = 0;
    // Whether the drive holds a tape it has not unloaded.
    virtual bool medium_loaded() const = 0;
    virtual void remove_medium() = 0;
};

}  // namespace sim
