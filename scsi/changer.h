// SPDX-License-Identifier: MIT
// Medium changers (type-8 devices, found by discovery beside the tape
// drives): their element status, MOVE MEDIUM and INITIALIZE ELEMENT STATUS,
// LOAD UNLOAD on a tape drive, and which data-transfer element is a given
// drive.  Each operation sends its commands on the shared request block and
// gives back the result of the last one (command_result: code() 0 success,
// else sense byte 2 of the failure, -1 when it came without sense data;
// failure_text in scsi/sense_text.h says it in words).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scsi/aspi.h"
#include "scsi/discovery.h"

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

// Every element of `changer` with volume tags and device identifiers
// (asked without them when the changer refuses the fields).  tgt's virtual
// changer, whose answers for every type at once are garbled, is asked type
// by type, with volume tags and without identifiers.
struct element_report {
    command_result command;  // the last command's
    std::string error;       // the answer's header did not arrive whole, the answer could not be
                             // parsed, or does not fit: why
    std::vector<element_info> elements;
    bool ok() const { return error.empty() && command.code() == 0; }
};
element_report read_element_status(const changer_entry& changer);

// MOVE MEDIUM from element `source` to element `destination` with the
// transport `transport` (0: the changer's default).  Takes the changer's
// time: the request time-out is raised for it.
command_result move_medium(const changer_entry& changer, std::uint16_t transport, std::uint16_t source,
                           std::uint16_t destination);

command_result initialize_element_status(const changer_entry& changer);

// The changer's unit serial number (its INQUIRY page) without blanks around
// it; "" when it has none.
std::string changer_serial(const changer_entry& changer);

// LOAD UNLOAD on a tape drive: `load` false unloads (rewinds and ejects, as
// a changer needs before it takes the tape away).
command_result load_unload(const drive_entry& drive, bool load);

// Which of `elements` is the data-transfer element of `drive`, as an index
// into `elements`, or -1: the one whose device identifier is the drive's
// unit serial number (or INQUIRY serial number), else the one whose SCSI
// address is the drive's on the changer's adapter `changer_adapter`, else
// the only one.  Asks the drive for its serial number.
int find_drive_element(const std::vector<element_info>& elements, const drive_entry& drive,
                       std::uint8_t changer_adapter);

// The pure part of that choice, the drive's serial number given.
int match_drive_element(const std::vector<element_info>& elements, const std::string& serial,
                        bool same_adapter, std::uint8_t drive_target);
