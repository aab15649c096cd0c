// SPDX-License-Identifier: MIT
// Medium changers: the table discovery fills (type-8 devices, beside the
// tape drives), their element status, MOVE MEDIUM and INITIALIZE ELEMENT
// STATUS, LOAD UNLOAD on a tape drive, and which data-transfer element is a
// given drive.  Each operation sends its commands on the shared request
// block; on failure the block's sense area holds the sense of the command
// that failed.  Results: 0 success, else the sense key (sense byte 2, with
// its flags) of the failure, -1 when it came without sense data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kMaxChangers = 7;

struct changer_entry {
    std::uint8_t adapter;
    std::uint8_t target;
    std::uint32_t max_transfer;  // the host adapter's longest transfer
    char vendor[9];              // INQUIRY fields, NUL-terminated
    char product[17];
};

extern changer_entry changer_table[kMaxChangers];
extern std::int16_t changer_count;

// Discovery's part: records the changer at adapter/target (asking its
// INQUIRY data); nothing when the table is full.
void note_changer(std::uint8_t adapter, std::uint8_t target, std::uint32_t max_transfer);

struct element_info {
    std::uint8_t type = 0;           // scsi::element::kTransport, kStorage, kImportExport, kDataTransfer
    std::uint16_t address = 0;
    bool full = false;
    bool except = false;             // the element is in an abnormal state: asc/ascq say why
    std::uint8_t asc = 0, ascq = 0;
    bool source_valid = false;       // `source` is where the medium came from
    std::uint16_t source = 0;
    bool bus_valid = false;          // drives: `bus_target` is the drive's SCSI target
    std::uint8_t bus_target = 0;
    std::string barcode;             // the primary volume tag without its padding; empty: none
    std::uint8_t identifier_type = 0;  // drives with a device identifier: its type (1: vendor, product, serial)
    std::string identifier;          // without its trailing blanks; empty: none given
};

// Parses a READ ELEMENT STATUS answer of `length` bytes (what arrived) into
// `out`, page by page.  false with `error` naming the byte offset and the
// cause when a header or descriptor is cut off or its lengths disagree.
bool parse_element_status(const std::uint8_t* data, std::size_t length, std::vector<element_info>& out,
                          std::string& error);

// Every element of changer `changer` with volume tags and device
// identifiers (asked without them when the changer refuses the fields).
// tgt's virtual changer, whose answers for every type at once are garbled,
// is asked type by type, with volume tags and without identifiers.
// `error` says what went wrong when the answer cannot be parsed (result -1).
std::int16_t read_element_status(int changer, std::vector<element_info>& out, std::string& error);

// MOVE MEDIUM from element `source` to element `destination` with the
// transport `transport` (0: the changer's default).  Takes the changer's
// time: the request time-out is raised for it.
std::int16_t move_medium(int changer, std::uint16_t transport, std::uint16_t source, std::uint16_t destination);

std::int16_t initialize_element_status(int changer);

// Changer `changer`'s unit serial number (its INQUIRY page); "" when it has none.
std::string changer_serial(int changer);

// LOAD UNLOAD on drive `drive` of the drive table: `load` false unloads
// (rewinds and ejects, as a changer needs before it takes the tape away).
std::int16_t load_unload(int drive, bool load);

// Which of `elements` is the data-transfer element of drive `drive`, as an
// index into `elements`, or -1: the one whose device identifier is the
// drive's unit serial number (or INQUIRY serial number), else the one whose
// SCSI address is the drive's on the changer's adapter, else the only one.
int find_drive_element(const std::vector<element_info>& elements, int changer, int drive);

// What a result of the operations above means, for the operator: the
// sense key's name and the additional sense code of the failed command
// (from the shared request block's sense area), or that there was no sense.
std::string failure_text(std::int16_t result);

// The pure part of that choice, the drive's serial number given.
int match_drive_element(const std::vector<element_info>& elements, const std::string& serial,
                        bool same_adapter, std::uint8_t drive_target);
