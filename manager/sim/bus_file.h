// SPDX-License-Identifier: MIT
// The emulated bus as a configuration: host adapters, the devices at their
// targets, INQUIRY fields, faults and timing of each device, and the two
// settings for the whole bus (clock and command trace).  Built from a bus
// file (the format is described in docs/bus-file.md) or from a plain list of
// .tap images.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

enum class position_answer {
    by_version,  // the SCSI-2 answer when INQUIRY byte 2 gives version 2 or more, else the short one
    scsi2,       // 20 bytes: BOP flag in byte 0, first block location in bytes 4-7
    short_form,  // pre-SCSI-2: the block number in bytes 0-2
    bpu,         // the SCSI-2 form saying the position is unknown (BPU flag), positions 0
    none,        // the command is rejected (ILLEGAL REQUEST)
};

struct sense_fault {
    std::uint64_t block;
    std::uint8_t key, asc, ascq;
};

// The READ of `block` ends with this sense, delivering what a plain READ
// would.
struct read_sense_fault {
    std::uint64_t block;
    bool filemark = false, eom = false, ili = false;
    bool valid = false;          // the information field holds `information`
    std::int32_t information = 0;
    std::uint8_t key = 0, asc = 0, ascq = 0;
};

// The READ of `block` puts only `bytes` bytes into the buffer, its status
// saying the whole block arrived; with `once`, only the first READ of it.
struct short_fault {
    std::uint64_t block;
    std::uint32_t bytes;
    bool once;
};

// The first `failures` READs of `block` fail with MEDIUM ERROR.
struct marginal_fault {
    std::uint64_t block;
    unsigned failures;
};

// A medium changer's elements.  Slot N (from 1) has the element address
// first_slot + N - 1; a slot with an image holds a medium, labelled with its
// barcode when one is given.
struct changer_slot {
    unsigned line = 0;
    std::string image;     // empty: the slot is empty
    std::string barcode;   // empty: the medium has no label
};

// A data-transfer element: the tape drive at `target` of the changer's own
// adapter, which then has no tape until the changer moves one in.
struct changer_drive {
    unsigned line = 0;
    std::uint8_t target = 0;
    std::uint16_t address = 0;
    unsigned holding = 0;      // the slot whose medium is in the drive at power-on; 0: none
    bool source_known = true;  // whether the changer knows that slot as the medium's source
};

struct changer_config {
    std::uint16_t transport = 0;           // the medium transport element
    std::uint16_t first_slot = 0x1000;
    std::vector<changer_slot> slots;       // slot N is slots[N - 1]
    std::vector<changer_drive> drives;
    // READ ELEMENT STATUS delivers at most this many bytes of its answer (a
    // fault: a transport that loses the rest), reported as transferred.
    std::uint32_t status_bytes = 0xFFFFFFFF;
};

struct device_config {
    unsigned line = 0;                 // where the device line stands (0: not from a file)
    std::uint8_t target = 0;
    std::uint8_t type = 1;             // peripheral device type; 1 = tape drive
    std::string image;                 // tape drives: the .tap image; empty = no tape loaded

    // INQUIRY data; strings hold raw bytes, blank-padded to their field.
    std::string vendor, product, revision, serial;
    std::uint8_t version = 2;          // INQUIRY byte 2 as a whole (ANSI version in bits 0-2)
    unsigned response_length = 56;     // bytes of INQUIRY data the device has
    position_answer position = position_answer::by_version;
    bool vpd = true;                   // INQUIRY with EVPD answers pages 0x00 and 0x80
    std::string unit_serial;           // the unit serial number page's text; empty: `serial`
    std::uint32_t max_block = 0xFFFFFF;  // READ BLOCK LIMITS
    std::uint16_t min_block = 1;
    // The block mode and the medium, as MODE SENSE tells them and MODE
    // SELECT sets them.
    std::uint32_t block_length = 0;    // the current block length; 0: variable-block mode
    bool block_length_given = false;
    bool fixed_only = false;           // variable-block mode is refused (READ, MODE SELECT)
    std::uint8_t density = 0;          // the density code
    std::uint8_t medium_type = 0;
    bool write_protected = false;
    std::uint8_t buffered_mode = 0;    // 0-7
    bool mode_sense = true;            // MODE SENSE is answered (else ILLEGAL REQUEST 20/00)
    bool mode_select = true;           // MODE SELECT is taken (else ILLEGAL REQUEST 26/00)

    // Timing, in seconds (virtual seconds when the bus runs a virtual clock).
    double latency = 0;
    std::map<std::uint8_t, double> command_latency;  // by operation code

    // Faults.
    unsigned not_ready_first = 0;      // the first N TEST UNIT READY fail
    std::int64_t not_ready_at = -1;    // the drive goes not ready at this block
    std::set<std::uint64_t> recovered_at;  // RECOVERED ERROR, data delivered
    std::vector<sense_fault> sense_at;
    std::vector<read_sense_fault> read_sense_at;
    std::vector<short_fault> short_at;
    std::vector<marginal_fault> marginal_at;
    std::set<std::uint64_t> unstable_at;   // bytes differ on every READ after the first
    bool attention_on_load = false;
    bool attention_on_reset = false;
    std::map<std::uint8_t, int> fail;  // by operation code: how many fail (-1: all)
    std::set<std::uint64_t> hang_read_at;  // a READ at these blocks never completes
    std::vector<std::uint8_t> hang;    // commands that never complete
    bool reset_keeps_position = false; // a device reset rewinds unless set

    // Medium changers (`changer` lines; type 8).
    bool changer = false;
    changer_config elements;
    // Tape drives: the TEST UNIT READYs answered NOT READY 04/01 after a
    // changer moved a medium in, before the unit attention 28/00.
    unsigned loading = 1;
    bool in_changer = false;           // a changer's drive element names this drive
};

struct adapter_config {
    unsigned line = 0;
    std::string name;                  // identifier in the host adapter inquiry
    std::vector<device_config> devices;
};

struct bus_config {
    std::vector<adapter_config> adapters;
    bool virtual_clock = false;
    bool clock_start_given = false;
    std::int64_t clock_start = 0;
    std::string trace;                 // trace file; empty: none
};

// Reads a bus file.  Relative paths inside it are taken from the file's
// directory.  Errors name the file and the line.
bool read_bus_file(const std::string& path, bus_config& out, std::string& error);
// The same from text (`name` and `dir` stand in for the file).
bool parse_bus_text(const std::string& text, const std::string& name, const std::string& dir, bus_config& out,
                    std::string& error);

// One adapter with a tape drive per image at targets 0, 1, ...
bool images_bus(const std::vector<std::string>& images, bus_config& out, std::string& error);

// Fills the INQUIRY strings a device line left unset.
void apply_defaults(device_config& dev, unsigned adapter_number);

}  // namespace sim
