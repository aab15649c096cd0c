// SPDX-License-Identifier: MIT
// The names the system gives a device, as a driver registers them for the
// program: the program knows a drive by host adapter and target, its user by
// /dev/sg1, /dev/nst0 or a /dev/tape/by-id link.  A manager back-end adds an
// entry per device it offers (the Linux SCSI generic one does; the emulated
// bus and iSCSI have no such names); the manager clears them all whenever it
// loads or unloads.  The program only looks them up.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct device_names {
    unsigned adapter = 0;   // host adapter number as the program addresses it
    unsigned target = 0;    // target ID as the program addresses it
    unsigned lun = 0;
    std::string node;       // the node commands go through: "/dev/sg1"
    std::string address;    // the kernel's address of it, "H:C:T:L": "2:0:1:0"
    std::string tape_node;  // the tape driver's no-rewind node "/dev/nst0"; "" when it has none
};

// Adds `names`, replacing an entry at the same adapter, target and LUN.
void device_names_add(device_names names);
void device_names_clear();

// Every entry, by adapter, target and LUN.
std::vector<device_names> device_names_all();

// The entry at this address, if a back-end registered one.
std::optional<device_names> device_names_at(unsigned adapter, unsigned target, unsigned lun = 0);

// The entry whose device `path` names: its node, or its tape drive under any
// of the tape driver's names (/dev/st0, /dev/nst0, their modes /dev/nst0l,
// /dev/st0a...), directly or through symbolic links.  Nothing for any other
// path, existing or not.
std::optional<device_names> device_names_find(std::string_view path);

// The tape driver's drive number in a node's file name: 0 for "st0",
// "nst0", "nst0l", "st0a"; -1 when `file_name` is no tape node's name.
int tape_drive_number(std::string_view file_name);

}  // namespace platform
