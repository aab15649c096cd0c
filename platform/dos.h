// SPDX-License-Identifier: MIT
// The few DOS services the program uses to find its SCSI manager, issued as
// INT 21h register loads: 3Dh open (read-only), 44h/02h IOCTL read from a
// character device, 3Eh close.  Only character devices exist here: a small
// table of device names, each with an open hook (a manager may load itself
// lazily on first open and refuse when it is not configured) and an IOCTL
// read that fills the caller's buffer.
#pragma once
#include <cstdint>

#include "platform/far.h"

namespace platform {

struct dos_device {
    const char* name;                         // e.g. "SCSIMGR$"
    bool (*open)();                           // false: the device does not exist
    int (*ioctl_read)(std::uint8_t* buf, std::uint16_t len);  // bytes delivered, -1 on failure
};

// Adds (or replaces, by name) a device.  Called before the program runs.
void dos_install_device(const dos_device& dev);
// Removes every device (tests).
void dos_remove_devices();

// AX carries the function in its high byte and the subfunction or access mode
// in its low byte; DS:DX is a far address (a name for 3Dh, a buffer for 44h).
// Stores the returned AX through ax_out when given.  Returns 0, or -1 where
// DOS would set the carry flag.
int dos_call(std::uint16_t ax, std::uint16_t bx, std::uint16_t cx, far_ptr ds_dx,
             std::uint16_t* ax_out);

}  // namespace platform
