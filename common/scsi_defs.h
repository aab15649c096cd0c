// SPDX-License-Identifier: MIT
// SCSI definitions shared by the program, the manager's back-ends, the
// emulated devices and the tools: operation codes, status bytes, sense keys,
// the additional sense codes used here, and the byte layouts of the answers
// read or built (fixed-format sense, INQUIRY and its VPD pages, READ
// POSITION, READ BLOCK LIMITS, a medium changer's element status) as named
// offsets.  Values are SCSI-2 / SSC's;
// multi-byte fields are big-endian.
#pragma once
#include <cstddef>
#include <cstdint>

namespace scsi {

// The program's usual READ: 65,000 bytes, the request the program has
// always made, grown only for a block that is longer.  Shared, because a
// back-end must be able to carry it (the sg driver's reserved buffer).
constexpr std::uint32_t kUsualReadLength = 65000;

namespace op {
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRewind = 0x01;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kReadBlockLimits = 0x05;
constexpr std::uint8_t kInitializeElementStatus = 0x07;  // medium changers
constexpr std::uint8_t kRead6 = 0x08;
constexpr std::uint8_t kWrite6 = 0x0A;
constexpr std::uint8_t kWriteFilemarks6 = 0x10;
constexpr std::uint8_t kSpace6 = 0x11;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSelect6 = 0x15;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;   // LOAD UNLOAD on a tape drive
constexpr std::uint8_t kLocate10 = 0x2B;
constexpr std::uint8_t kReadPosition = 0x34;
constexpr std::uint8_t kMoveMedium = 0xA5;               // medium changers, 12-byte CDB
constexpr std::uint8_t kReadElementStatus = 0xB8;        // medium changers, 12-byte CDB
}  // namespace op

// The SCSI status byte a target ends a command with.
namespace status {
constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;
constexpr std::uint8_t kBusy = 0x08;
constexpr std::uint8_t kReservationConflict = 0x18;
constexpr std::uint8_t kTaskSetFull = 0x28;
}  // namespace status

namespace key {
constexpr std::uint8_t kNoSense = 0x0;
constexpr std::uint8_t kRecoveredError = 0x1;
constexpr std::uint8_t kNotReady = 0x2;
constexpr std::uint8_t kMediumError = 0x3;
constexpr std::uint8_t kHardwareError = 0x4;
constexpr std::uint8_t kIllegalRequest = 0x5;
constexpr std::uint8_t kUnitAttention = 0x6;
constexpr std::uint8_t kBlankCheck = 0x8;
constexpr std::uint8_t kAbortedCommand = 0xB;
}  // namespace key

// Additional sense codes (ASC) and qualifiers (ASCQ) used here.
namespace asc {
constexpr std::uint8_t kNoAdditional = 0x00;       // ASCQ 01 filemark, 04 beginning of partition, 05 end of data
constexpr std::uint8_t kqFilemark = 0x01;
constexpr std::uint8_t kqBeginningOfPartition = 0x04;
constexpr std::uint8_t kqEndOfData = 0x05;
constexpr std::uint8_t kNotReady = 0x04;           // ASCQ 00 cause not reportable, 01 becoming ready
constexpr std::uint8_t kqBecomingReady = 0x01;
constexpr std::uint8_t kAddressOutOfRange = 0x21;  // ASCQ 01 invalid element address
constexpr std::uint8_t kqInvalidElement = 0x01;
constexpr std::uint8_t kUnrecoveredRead = 0x11;
constexpr std::uint8_t kRecoveredWithRetries = 0x17;  // ASCQ 01
constexpr std::uint8_t kqWithRetries = 0x01;
constexpr std::uint8_t kInvalidOpcode = 0x20;
constexpr std::uint8_t kInvalidField = 0x24;
constexpr std::uint8_t kInvalidParameter = 0x26;  // invalid field in the parameter list (MODE SELECT)
constexpr std::uint8_t kMediumChanged = 0x28;
constexpr std::uint8_t kResetOccurred = 0x29;
constexpr std::uint8_t kNoMedium = 0x3A;
constexpr std::uint8_t kMediumPosition = 0x3B;     // ASCQ 0D destination element full, 0E source element empty
constexpr std::uint8_t kqDestinationFull = 0x0D;
constexpr std::uint8_t kqSourceEmpty = 0x0E;
constexpr std::uint8_t kRemovalPrevented = 0x53;   // ASCQ 02: the drive still holds its medium loaded
constexpr std::uint8_t kqMediumRemovalPrevented = 0x02;
constexpr std::uint8_t kInternalFailure = 0x44;
}  // namespace asc

// Fixed-format sense data (response code 0x70 current, 0x71 deferred).
namespace sense {
constexpr std::size_t kResponse = 0;          // bit 7 VALID: the information field holds something
constexpr std::size_t kFlagsKey = 2;          // key in bits 0-3, and the flags below
constexpr std::size_t kInformation = 3;       // 4 bytes
constexpr std::size_t kAdditionalLength = 7;
constexpr std::size_t kAsc = 12;
constexpr std::size_t kAscq = 13;
constexpr std::size_t kFixedLength = 18;
constexpr std::uint8_t kValid = 0x80;
constexpr std::uint8_t kCodeMask = 0x7F;
constexpr std::uint8_t kCurrent = 0x70;
constexpr std::uint8_t kDeferred = 0x71;
constexpr std::uint8_t kDescriptorCurrent = 0x72;
constexpr std::uint8_t kDescriptorDeferred = 0x73;
constexpr std::uint8_t kKeyMask = 0x0F;
constexpr std::uint8_t kIli = 0x20;
constexpr std::uint8_t kEom = 0x40;
constexpr std::uint8_t kFilemark = 0x80;
}  // namespace sense

// Standard INQUIRY data.
namespace inquiry {
constexpr std::size_t kDeviceType = 0;        // peripheral device type in bits 0-4
constexpr std::size_t kRemovable = 1;         // bit 7
constexpr std::size_t kVersion = 2;           // ANSI version in bits 0-2
constexpr std::size_t kResponseFormat = 3;
constexpr std::size_t kAdditionalLength = 4;
constexpr std::size_t kVendor = 8;            // 8 bytes
constexpr std::size_t kProduct = 16;          // 16 bytes
constexpr std::size_t kRevision = 32;         // 4 bytes
constexpr std::size_t kSerial = 36;           // 8 bytes, vendor specific (many tape drives put it here)
constexpr std::size_t kVendorLength = 8, kProductLength = 16, kRevisionLength = 4, kSerialLength = 8;
constexpr std::uint8_t kTypeMask = 0x1F;
constexpr std::uint8_t kVersionMask = 0x07;
constexpr std::uint8_t kRemovableBit = 0x80;
constexpr std::uint8_t kEvpd = 0x01;          // CDB byte 1
constexpr std::size_t kCdbPageCode = 2;
// Vital product data pages: byte 1 the page code, bytes 2-3 the page length.
constexpr std::uint8_t kPageSupported = 0x00;
constexpr std::uint8_t kPageUnitSerial = 0x80;
constexpr std::size_t kVpdPageCode = 1;
constexpr std::size_t kVpdPageLength = 2;     // 2 bytes
constexpr std::size_t kVpdData = 4;         // behind the 4-byte header
constexpr std::size_t kVpdMaxPageLength = 255;  // the page length an INQUIRY answer of 1-byte allocation can carry
}  // namespace inquiry

// Peripheral device types.
namespace device {
constexpr std::uint8_t kDisk = 0x00;
constexpr std::uint8_t kSequential = 0x01;    // tape drive
constexpr std::uint8_t kProcessor = 0x03;
constexpr std::uint8_t kCdrom = 0x05;
constexpr std::uint8_t kMediumChanger = 0x08;
}  // namespace device

// READ POSITION, short form (the SCSI-2 20-byte answer; pre-SCSI-2 drives
// put a 24-bit block number in bytes 0-2 instead).
namespace position {
constexpr std::size_t kLength = 20;
constexpr std::size_t kFlags = 0;
constexpr std::size_t kFirstBlock = 4;        // 4 bytes
constexpr std::size_t kLastBlock = 8;         // 4 bytes
constexpr std::size_t kShortBlock = 0;        // 3 bytes, pre-SCSI-2 answer
constexpr std::uint8_t kBop = 0x80;           // beginning of partition
constexpr std::uint8_t kEop = 0x40;
constexpr std::uint8_t kBpu = 0x04;           // block position unknown: the numbers mean nothing
}  // namespace position

// READ BLOCK LIMITS answer.
namespace block_limits {
constexpr std::size_t kLength = 6;
constexpr std::size_t kGranularity = 0;
constexpr std::size_t kMaximum = 1;           // 3 bytes
constexpr std::size_t kMinimum = 4;           // 2 bytes
}  // namespace block_limits

// MODE SENSE(6) and MODE SELECT(6): the 4-byte mode parameter header, then
// (unless DBD) one 8-byte block descriptor, then the pages asked for.  The
// program asks for page 0, which is no page: the header and the descriptor.
namespace mode {
constexpr std::size_t kDataLength = 0;        // MODE SENSE: the bytes behind this one; MODE SELECT: 0
constexpr std::size_t kMediumType = 1;
constexpr std::size_t kDeviceSpecific = 2;    // WP 0x80, buffered mode in bits 4-6, speed in bits 0-3
constexpr std::size_t kDescriptorLength = 3;  // 8 with a block descriptor, 0 without
constexpr std::size_t kHeaderLength = 4;
constexpr std::uint8_t kWriteProtect = 0x80;
constexpr std::uint8_t kBufferedModeMask = 0x70;
constexpr unsigned kBufferedModeShift = 4;
// The block descriptor, from its own start (kHeaderLength).
constexpr std::size_t kDensityCode = 0;
constexpr std::size_t kBlockCount = 1;        // 3 bytes
constexpr std::size_t kBlockLength = 5;       // 3 bytes; 0: variable-block mode
constexpr std::size_t kDescriptorSize = 8;
constexpr std::size_t kParameterLength = kHeaderLength + kDescriptorSize;  // header and one descriptor
// Command bytes.
constexpr std::size_t kCdbFlags = 1;          // MODE SENSE: DBD 0x08; MODE SELECT: PF 0x10
constexpr std::uint8_t kDbd = 0x08;
constexpr std::uint8_t kPf = 0x10;
constexpr std::size_t kCdbPage = 2;           // MODE SENSE: page control in bits 6-7, page code in bits 0-5
constexpr std::size_t kCdbLength = 4;         // allocation length (SENSE), parameter list length (SELECT)
}  // namespace mode

// READ(6), SPACE(6), REWIND and LOCATE(10) command bytes.
namespace cdb {
constexpr std::size_t kAllocationLength6 = 4;   // INQUIRY, REQUEST SENSE: 1 byte
constexpr std::size_t kRead6Flags = 1;        // FIXED 0x01, SILI 0x02
constexpr std::size_t kTransferLength6 = 2;   // 3 bytes
constexpr std::uint8_t kReadFixed = 0x01;
constexpr std::uint8_t kReadSili = 0x02;
constexpr std::size_t kSpaceCode = 1;         // bits 0-2
constexpr std::size_t kSpaceCount = 2;        // 3 bytes, two's complement
constexpr std::uint8_t kSpaceBlocks = 0x00;
constexpr std::uint8_t kSpaceFilemarks = 0x01;
constexpr std::uint8_t kSpaceEndOfData = 0x03;
constexpr std::uint8_t kSpaceCodeMask = 0x0F;   // SSC's code field; SCSI-2 used bits 0-2 only
constexpr std::uint32_t kSpaceCountSign = 0x800000, kSpaceCountModulus = 0x1000000;
constexpr std::uint8_t kImmed = 0x01;         // REWIND and LOCATE byte 1
constexpr std::size_t kLocateFlags = 1;       // IMMED, CP, BT
constexpr std::uint8_t kLocateCp = 0x02;      // change partition
constexpr std::uint8_t kLocateBt = 0x04;      // block address type: a device-specific address
constexpr std::size_t kLocateAddress = 3;     // 4 bytes
// LOAD UNLOAD (START STOP UNIT on a tape drive): byte 1 IMMED, byte 4 LOAD.
constexpr std::size_t kLoadFlags = 4;
constexpr std::uint8_t kLoad = 0x01;          // clear: unload
}  // namespace cdb

// Medium changers (SMC): element types, the MOVE MEDIUM and READ ELEMENT
// STATUS command bytes, and the element status answer.  The answer is an
// 8-byte data header, then per element type a page: an 8-byte page header
// and fixed-length element descriptors.
namespace element {
constexpr std::uint8_t kAll = 0;              // READ ELEMENT STATUS: every type
constexpr std::uint8_t kTransport = 1;        // the picker
constexpr std::uint8_t kStorage = 2;          // slots
constexpr std::uint8_t kImportExport = 3;     // mail slots
constexpr std::uint8_t kDataTransfer = 4;     // drives
constexpr std::uint8_t kTypeMask = 0x0F;

// MOVE MEDIUM (12 bytes).
constexpr std::size_t kMoveTransport = 2;     // 2 bytes each
constexpr std::size_t kMoveSource = 4;
constexpr std::size_t kMoveDestination = 6;
constexpr std::size_t kMoveFlags = 10;        // bit 0 INVERT
constexpr std::size_t kCdb12Length = 12;

// READ ELEMENT STATUS (12 bytes).
constexpr std::size_t kStatusType = 1;        // VOLTAG 0x10, the element type in bits 0-3
constexpr std::uint8_t kVoltag = 0x10;
constexpr std::size_t kStatusStart = 2;       // 2 bytes: the lowest element address reported
constexpr std::size_t kStatusCount = 4;       // 2 bytes: elements to report at most
constexpr std::size_t kStatusFlags = 6;       // CURDATA 0x02, DVCID 0x01
constexpr std::uint8_t kDvcid = 0x01;
constexpr std::uint8_t kCurdata = 0x02;
constexpr std::size_t kStatusAllocation = 7;  // 3 bytes

// Element status data header.
constexpr std::size_t kHeaderFirst = 0;       // 2 bytes: first element address reported
constexpr std::size_t kHeaderCount = 2;       // 2 bytes: elements reported
constexpr std::size_t kHeaderBytes = 5;       // 3 bytes: report bytes behind this header
constexpr std::size_t kHeaderLength = 8;

// Element status page header.
constexpr std::size_t kPageType = 0;
constexpr std::size_t kPageFlags = 1;         // PVOLTAG 0x80, AVOLTAG 0x40
constexpr std::uint8_t kPvoltag = 0x80;
constexpr std::uint8_t kAvoltag = 0x40;
constexpr std::size_t kPageDescriptorLength = 2;  // 2 bytes
constexpr std::size_t kPageBytes = 5;         // 3 bytes: descriptor bytes of this page
constexpr std::size_t kPageHeaderLength = 8;

// Element descriptor.
constexpr std::size_t kAddress = 0;           // 2 bytes
constexpr std::size_t kFlags = 2;             // FULL 0x01, EXCEPT 0x04, ACCESS 0x08
constexpr std::uint8_t kFull = 0x01;
constexpr std::uint8_t kExcept = 0x04;
constexpr std::uint8_t kAccess = 0x08;
constexpr std::size_t kAsc = 4;
constexpr std::size_t kAscq = 5;
constexpr std::size_t kBusFlags = 6;          // drives: NOT BUS 0x80, ID VALID 0x20, LU VALID 0x10, LUN bits 0-2
constexpr std::uint8_t kIdValid = 0x20;
constexpr std::uint8_t kLuValid = 0x10;
constexpr std::size_t kBusAddress = 7;        // drives: the SCSI target
constexpr std::size_t kSourceFlags = 9;       // SVALID 0x80, INVERT 0x40
constexpr std::uint8_t kSvalid = 0x80;
constexpr std::size_t kSource = 10;           // 2 bytes: where the medium came from
constexpr std::size_t kVolumeTag = 12;        // with PVOLTAG: 36 bytes, then AVOLTAG's 36
constexpr std::size_t kVolumeTagLength = 36;
constexpr std::size_t kVolumeIdentifierLength = 32;  // blank-padded, then 2 reserved bytes and a sequence number
constexpr std::size_t kDescriptorBase = 12;   // the bytes before the volume tags
// The device identifier (DVCID), behind the volume tags: code set, identifier
// type, a reserved byte, the length, then the identifier.
constexpr std::size_t kIdCodeSet = 0;
constexpr std::size_t kIdType = 1;
constexpr std::size_t kIdLength = 3;
constexpr std::size_t kIdHeaderLength = 4;
constexpr std::uint8_t kCodeSetAscii = 0x02;
constexpr std::uint8_t kIdVendorSpecific = 0x00;
constexpr std::uint8_t kIdT10Vendor = 0x01;   // vendor (8) + product (16) + serial number
}  // namespace element

// Big-endian fields.
inline std::uint32_t get_be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
inline std::uint32_t get_be24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void put_be16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void put_be24(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 16);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

}  // namespace scsi
