// SPDX-License-Identifier: MIT
// Drive discovery: finds every tape drive the manager reaches (logical unit 0
// of targets 0-7 on every host adapter), records up to seven in the drive
// table and lists them on the console.  Medium changers met on the way go
// into the changer table (scsi/changer.h), unlisted.  Also the readiness
// test.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int kMaxDrives = 7;

struct drive_entry {
    std::uint8_t adapter;
    std::uint8_t target;
    std::uint8_t scsi2;    // 1 when the INQUIRY data give ANSI version 2 or more
    std::uint32_t max_transfer;  // the host adapter's longest transfer (its inquiry answer)
};

extern drive_entry drive_table[kMaxDrives];
extern std::int16_t drive_count;

// What each listed drive said of itself in its INQUIRY data, beside the
// table: the texts as sent (NUL-terminated), and the serial number only from
// bytes the drive really sent (a drive that sends 36 bytes has none).
struct drive_identity {
    char vendor[9];
    char product[17];
    char revision[5];
    char serial[9];
};
extern drive_identity drive_ids[kMaxDrives];

// When set, the scan prints no drive list (--list prints its own).
extern bool discovery_quiet;

// The unit serial number page (INQUIRY EVPD 0x80) of a listed drive: one
// command.  False when the drive does not serve the page.
bool read_unit_serial(int drive, char* out, std::size_t size);

// -1 no manager; 0 no tape drive (or the first host adapter inquiry failed);
// else the number of drives listed (1-7), also left in drive_count.
std::int16_t find_tape_drives();

// 0 ready (TEST UNIT READY completed), 2 not ready for whatever reason.
std::int16_t unit_ready(int drive);

// Up to four REQUEST SENSE tries: 0 at the first success, else sense byte 2
// of the last failed try.
std::int16_t clear_sense(std::uint8_t* sense, int drive);
