// SPDX-License-Identifier: MIT
// The ASPI for DOS SCSI Request Block as this program fills it, and the
// request kinds and status values both sides of the manager interface use.
// Multi-byte fields are little-endian; addresses are 4-byte segment:offset
// pairs (platform/far.h).  Only the fields named here are set or read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace srb {

// Size of the shared request block; the first kClearBytes are zeroed before
// every command is built.
constexpr std::size_t kBlockSize = 128;
constexpr std::size_t kClearBytes = 100;

// Common header, every request kind.
constexpr std::size_t kCommand = 0;
constexpr std::size_t kStatus = 1;
constexpr std::size_t kAdapter = 2;
constexpr std::size_t kFlags = 3;
constexpr std::size_t kReserved = 4;  // 4 bytes, zero

// Request kinds (byte 0).
constexpr std::uint8_t kHostAdapterInquiry = 0;
constexpr std::uint8_t kGetDeviceType = 1;
constexpr std::uint8_t kExecuteScsi = 2;
constexpr std::uint8_t kAbortRequest = 3;
constexpr std::uint8_t kResetDevice = 4;

// Status (byte 1).
constexpr std::uint8_t kPending = 0;
constexpr std::uint8_t kComplete = 1;
constexpr std::uint8_t kAborted = 2;       // written by the request layer after a time-out
constexpr std::uint8_t kError = 4;         // completed with an error (CHECK CONDITION, ...)
constexpr std::uint8_t kInvalidRequest = 0x80;
constexpr std::uint8_t kInvalidAdapter = 0x81;
constexpr std::uint8_t kNoDevice = 0x82;

// Request flags (byte 3).
constexpr std::uint8_t kFlagPost = 0x01;
constexpr std::uint8_t kFlagDataIn = 0x08;
constexpr std::uint8_t kFlagDataOut = 0x10;

// Host adapter inquiry answer.
constexpr std::size_t kInqAdapterCount = 8;
constexpr std::size_t kInqAdapterId = 9;        // the adapter's own SCSI ID
constexpr std::size_t kInqManagerName = 10;     // 16 bytes
constexpr std::size_t kInqAdapterName = 26;     // 16 bytes
constexpr std::size_t kInqNameLength = 16;
constexpr std::size_t kInqUnique = 42;          // 16 bytes of adapter-unique parameters
constexpr std::size_t kInqMaxTransfer = 46;     // 4 bytes: the largest transfer the adapter takes (0: 64 KiB)

// Get device type request.
constexpr std::size_t kDevTarget = 8;
constexpr std::size_t kDevLun = 9;
constexpr std::size_t kDevType = 10;

// Execute SCSI command request.
constexpr std::size_t kExecTarget = 8;
constexpr std::size_t kExecLun = 9;
// 4 bytes.  When the request ends the manager writes back the number of
// bytes actually transferred: a drive or transport that delivers fewer
// bytes than its sense data implies is seen, not trusted.
constexpr std::size_t kExecDataLength = 10;
constexpr std::size_t kExecSenseLength = 14;
constexpr std::size_t kExecDataAddress = 15;    // 4 bytes, far pointer
constexpr std::size_t kExecLinkAddress = 19;    // 4 bytes
constexpr std::size_t kExecCdbLength = 23;
constexpr std::size_t kExecHostStatus = 24;
constexpr std::size_t kExecTargetStatus = 25;
constexpr std::size_t kExecPostAddress = 26;    // 4 bytes
constexpr std::size_t kExecCdb = 64;

// Host adapter status (kExecHostStatus) of an executed command: 0 when the
// transport delivered the command and its answer; ASPI's own values
// (0x11 selection time-out, 0x13 unexpected bus free) as the back-ends give
// them, and two of this manager's for a transport with a connection of its
// own (iSCSI), both with status kError and no sense data:
//  - kHostConnectionRestored: the connection to the device was lost while
//    the request was outstanding (or since the previous one) and has been
//    made again.  Whether the device executed the command is unknown, and
//    the device may have been reset: what the program believed about its
//    state (a tape's position) must be checked before it goes on.
//  - kHostConnectionGone: the connection was lost and not made again within
//    the manager's limit; this and every later request to it fail so.
constexpr std::uint8_t kHostOk = 0x00;
constexpr std::uint8_t kHostConnectionRestored = 0xE1;
constexpr std::uint8_t kHostConnectionGone = 0xE2;
constexpr std::size_t kSenseAreaLength = 24;    // directly behind the CDB

// Reset device request.
constexpr std::size_t kResetTarget = 8;
constexpr std::size_t kResetLun = 9;
constexpr std::size_t kResetPostAddress = 26;   // 4 bytes

// Abort request: a 12-byte record of its own.
constexpr std::size_t kAbortRecordSize = 12;
constexpr std::size_t kAbortTarget = 8;         // 4 bytes, far pointer to the request

}  // namespace srb
