// SPDX-License-Identifier: MIT
// Drive discovery: finds every tape drive the manager reaches (logical unit 0
// of targets 0-7 on every host adapter), keeps up to seven and lists them on
// the console.  Medium changers met on the way are kept beside them (up to
// seven), unlisted.  Also the readiness test, the sense clearing and the
// unit serial number page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kMaxDrives = 7;
constexpr int kMaxChangers = 7;

// Where a device sits on the bus, and what the operations need of it.
struct drive_entry {
    std::uint8_t adapter;
    std::uint8_t target;
    std::uint8_t scsi2;    // 1 when the INQUIRY data give ANSI version 2 or more
    std::uint32_t max_transfer;  // the host adapter's longest transfer (its inquiry answer)
};

// What a listed drive said of itself in its INQUIRY data: the texts as sent
// (NUL-terminated), and the serial number only from bytes the drive really
// sent (a drive that sends 36 bytes has none).
struct drive_identity {
    char vendor[9];
    char product[17];
    char revision[5];
    char serial[9];
};

struct tape_drive {
    drive_entry bus;
    drive_identity id;
};

struct changer_entry {
    std::uint8_t adapter;
    std::uint8_t target;
    std::uint32_t max_transfer;  // the host adapter's longest transfer
    char vendor[9];              // INQUIRY fields, NUL-terminated
    char product[17];
};

struct drive_scan {
    // -1 no manager; 0 no tape drive (or the first host adapter inquiry
    // failed); else the number of drives found (1-7).
    std::int16_t status = 0;
    std::vector<tape_drive> drives;      // in the order listed
    std::vector<changer_entry> changers;  // in the order met
};

// The scan.  Lists the drives on standard output unless `quiet` (--list
// prints its own list).
drive_scan find_tape_drives(bool quiet);

// TEST UNIT READY completed.
bool unit_ready(const drive_entry& drive);

// Up to four REQUEST SENSE tries into `sense` (18 bytes): 0 at the first
// success, else sense byte 2 of the last failed try.
std::int16_t clear_sense(const drive_entry& drive, std::uint8_t* sense);

// The unit serial number page (INQUIRY EVPD 0x80) of the device at
// adapter/target: one command.  `served` false when the device does not
// serve the page; `text` the number as sent, up to a NUL, within what
// arrived and what the page says it holds.
struct unit_serial_page {
    bool served = false;
    std::string text;
};
unit_serial_page read_unit_serial(std::uint8_t adapter, std::uint8_t target);
inline unit_serial_page read_unit_serial(const drive_entry& drive) {
    return read_unit_serial(drive.adapter, drive.target);
}
