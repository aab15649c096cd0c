// SPDX-License-Identifier: MIT
// The drive's block mode and medium: MODE SENSE(6) read as plain values,
// MODE SELECT(6) setting the block length, READ BLOCK LIMITS whole, and the
// names of density codes.  Each operation sends one command on the shared
// request block; the parsers and the name table are pure.
#pragma once
#include <cstdint>

#include "scsi/aspi.h"
#include "scsi/discovery.h"

// What MODE SENSE(6) page 0 said: the header and the block descriptor.
struct mode_sense_answer {
    bool answered = false;           // the command completed with at least the header
    bool has_descriptor = false;     // a block descriptor came with it
    std::uint8_t medium_type = 0;
    bool write_protected = false;    // WP in the device-specific byte
    std::uint8_t buffered_mode = 0;  // its bits 4-6
    std::uint8_t density_code = 0;
    std::uint32_t block_count = 0;
    std::uint32_t block_length = 0;  // 0: variable-block mode
    std::uint8_t key = 0, asc = 0, ascq = 0;  // the sense when not answered (0: none)
};

// The answer's bytes, `length` of them as they arrived.
mode_sense_answer parse_mode_sense(const std::uint8_t* data, std::uint32_t length);

// MODE SENSE(6), page 0, the descriptor asked for (12 bytes).
mode_sense_answer mode_sense(const drive_entry& drive);

// The parameter list MODE SELECT(6) sends to set `block_length` (0:
// variable), keeping the density (code 0) and the buffered mode the drive
// reported (`current`).  12 bytes into `out`.
void mode_select_list(std::uint8_t* out, std::uint32_t block_length, const mode_sense_answer& current);

// MODE SELECT(6) with PF, the header and one block descriptor: the result
// of the command (completed, or its sense).
command_result set_block_length(const drive_entry& drive, std::uint32_t block_length,
                                const mode_sense_answer& current);

// READ BLOCK LIMITS whole.
struct block_limits_answer {
    bool answered = false;
    std::uint8_t granularity = 0;
    std::uint32_t maximum = 0;  // 0: the drive gives no maximum
    std::uint32_t minimum = 0;
};
block_limits_answer parse_block_limits(const std::uint8_t* data, std::uint32_t length);
block_limits_answer block_limits(const drive_entry& drive);

// The name of a density code as the standards and the drive makers give
// it ("QIC-150", "LTO-5", "9-track 6250 bpi GCR"); nullptr for a code the
// table does not know.  Code 0 is "default": the drive's own choice.
const char* density_name(std::uint8_t code);
