// SPDX-License-Identifier: MIT
// The ASPI request layer: the program's only path to the SCSI bus.
//
// Binds once to the manager behind the DOS device "SCSIMGR$", fills request
// blocks, hands them to the manager's entry point and polls them to their end
// against the request time-out, aborting one that overruns it.  Every
// operation is synchronous for its caller.  Results: 0 success, -1 failure
// (manager not bound, or a final status other than 1); aspi_poll also 1 for
// "still pending".
#pragma once
#include <cstdint>

#include "common/srb_layout.h"

// The one request block every drive operation reuses: the manager
// interface's single block, process-wide like the manager binding.
std::uint8_t* request_block();

std::int16_t aspi_open();
std::int16_t aspi_post(std::uint8_t* block, std::uint8_t command, std::uint8_t adapter, std::uint8_t flags);
std::int16_t aspi_poll(std::uint8_t* block);
std::int16_t set_timeout(std::int16_t seconds);
std::int16_t scsi_command(std::uint8_t* block, std::uint8_t opcode, std::uint8_t adapter, std::uint8_t flags,
                          std::uint8_t target, void* data, std::uint32_t length);
std::int16_t reset_device(std::uint8_t* block, std::uint8_t adapter, std::uint8_t target);
std::uint8_t* sense_data(std::uint8_t* block);
void clear_request();

// The status byte, read afresh: the manager may write it from another thread.
std::uint8_t request_status(const std::uint8_t* block);

// The bytes an executed command really transferred, as the manager wrote
// them back into the request's data-length field.
std::uint32_t transferred_bytes(const std::uint8_t* block);

// What one executed command left in its request block, read once.  The
// sense fields are those of a command that did not complete (all zero after
// one that did).
struct command_result {
    std::uint8_t status = srb::kComplete;  // the final request status
    bool has_sense = false;                // the sense area holds sense data (response code set)
    std::uint8_t flags = 0;                // sense byte 2: the key with FILEMARK, EOM and ILI
    std::uint8_t key = 0, asc = 0, ascq = 0;
    std::uint32_t transferred = 0;         // as transferred_bytes
    std::uint8_t sense[srb::kSenseAreaLength] = {};

    bool completed() const { return status == srb::kComplete; }
    // The result code the changer operations give: 0 completed, else sense
    // byte 2, -1 when the command failed without sense data.
    std::int16_t code() const { return completed() ? 0 : has_sense ? std::int16_t(flags) : std::int16_t(-1); }
};
command_result result_of(const std::uint8_t* block);

std::uint32_t get_be24(const std::uint8_t* p);
std::uint32_t get_be32(const std::uint8_t* p);
void put_be24(std::uint8_t* p, std::uint32_t value);

// What the manager has said about the connections to its devices, over
// the process: executed requests that ended because a connection was lost
// and made again (srb::kHostConnectionRestored), or lost for good
// (srb::kHostConnectionGone).  A caller compares two readings around an
// operation: any change means the device's state is no longer known.
struct connection_news {
    std::uint32_t restored = 0;
    std::uint32_t gone = 0;
    bool operator==(const connection_news&) const = default;
};
connection_news connection_events();

// Back to the state at program start (tests).
void aspi_reset_state();
