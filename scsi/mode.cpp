// SPDX-License-Identifier: MIT
#include "scsi/mode.h"

#include <cstring>

#include "common/scsi_defs.h"

namespace {

// Each device operation here clears the shared request block, fills its command bytes, sends one
// command, and turns the outcome into a plain struct. Answers land in the static buffers below,
// and a parser that touches no device decodes them from a byte count. An answer from mode_sense is
// meant to be passed on to set_block_length, so the drive's buffered mode survives a change of
// block length. The request block and the buffers are reused by later calls, so two operations
// must not overlap.
std::uint8_t mode_answer[scsi::mode::kParameterLength];
std::uint8_t mode_list[scsi::mode::kParameterLength];
std::uint8_t limits_bytes[scsi::block_limits::kLength];

struct density {
    std::uint8_t code;
    const char* name;
};

// Codes as SSC's annex and the drive makers' manuals assign them.  A few
// codes were given twice by different makers: both names are told.
constexpr density kDensities[] = {
    {0x00, "default"},
    {0x01, "9-track 800 bpi NRZI"},
    {0x02, "9-track 1600 bpi PE"},
    {0x03, "9-track 6250 bpi GCR"},
    {0x04, "QIC-11"},
    {0x05, "QIC-24"},
    {0x06, "3200 bpi PE"},
    {0x07, "QIC-6400 IMFM"},
    {0x08, "3480 GCR"},
    {0x09, "3490 GCR"},
    {0x0A, "6667 bpi MFM"},
    {0x0B, "QIC-45"},
    {0x0C, "GCR 12690 bpi"},
    {0x0D, "GCR 25380 bpi"},
    {0x0F, "QIC-120"},
    {0x10, "QIC-150"},
    {0x11, "QIC-525"},
    {0x12, "QIC-1350"},
    {0x13, "DDS"},
    {0x14, "8 mm EXB-8200"},
    {0x15, "8 mm EXB-8500 or QIC-1000"},
    {0x16, "MFM 10000 bpi"},
    {0x17, "MFM 42500 bpi"},
    {0x18, "TZ86"},
    {0x19, "DLT 10 GB"},
    {0x1A, "DLT 20 GB"},
    {0x1B, "DLT 35 GB"},
    {0x1C, "QIC-385M"},
    {0x1D, "QIC-410M"},
    {0x1E, "QIC-1000C"},
    {0x1F, "QIC-2100C"},
    {0x20, "QIC-6GB"},
    {0x21, "QIC-20GB"},
    {0x22, "QIC-2GB"},
    {0x23, "QIC-875"},
    {0x24, "DDS-2"},
    {0x25, "DDS-3"},
    {0x26, "DDS-4"},
    {0x27, "8 mm Mammoth"},
    {0x28, "8 mm Mammoth-2"},
    {0x30, "AIT-1"},
    {0x31, "AIT-2"},
    {0x32, "AIT-3"},
    {0x33, "AIT-4"},
    {0x34, "AIT-5"},
    {0x40, "LTO-1"},
    {0x41, "DLT 40 GB"},
    {0x42, "LTO-2"},
    {0x44, "LTO-3"},
    {0x46, "LTO-4"},
    {0x47, "DAT-72"},
    {0x48, "SDLT 220 or DAT-160"},
    {0x49, "SDLT 320"},
    {0x4A, "SDLT 600"},
    {0x58, "LTO-5"},
    {0x5A, "LTO-6"},
    {0x5C, "LTO-7"},
    {0x5D, "LTO-7 M8"},
    {0x5E, "LTO-8"},
    {0x60, "LTO-9"},
    {0x80, "8 mm EXB-8200 compressed or DLT 15 GB"},
    {0x81, "DLT 15 GB compressed"},
    {0x8C, "8 mm EXB-8500 compressed"},
    {0x90, "8 mm EXB-8200 compressed"},
};

// Callers write through this pointer between clear_request and scsi_command.
std::uint8_t* cdb() { return request_block() + srb::kExecCdb; }

}  // namespace

const char* density_name(std::uint8_t code) {
    // The first match wins, so a code given to two makers needs one row with both names. 0x0E
    // falls in a gap of the table and gives nullptr.
    for (const density& d : kDensities)
        if (d.code == code) return d.name;
    return nullptr;
}

mode_sense_answer parse_mode_sense(const std::uint8_t* data, std::uint32_t length) {
    namespace m = scsi::mode;
    mode_sense_answer a;
    // Without a whole header nothing is decoded: the defaults go back with `answered` false.
    if (length < m::kHeaderLength) return a;
    a.answered = true;
    a.medium_type = data[m::kMediumType];
    a.write_protected = (data[m::kDeviceSpecific] & m::kWriteProtect) != 0;
    // With a device-specific byte of 0x90, bit 7 sets write_protected and bits 4-6 give buffered
    // mode 1.
    a.buffered_mode = std::uint8_t((data[m::kDeviceSpecific] & m::kBufferedModeMask) >> m::kBufferedModeShift);
    // The descriptor counts only when the header says it is there and all
    // of it arrived.
    if (data[m::kDescriptorLength] >= m::kDescriptorSize && length >= m::kParameterLength) {
        // The descriptor's offsets count from its own start, behind the header.
        const std::uint8_t* d = data + m::kHeaderLength;
        a.has_descriptor = true;
        a.density_code = d[m::kDensityCode];
        a.block_count = scsi::get_be24(d + m::kBlockCount);
        // Three bytes, high byte first: 00 02 00 is a block length of 512.
        a.block_length = scsi::get_be24(d + m::kBlockLength);
    }
    return a;
}

mode_sense_answer mode_sense(const drive_entry& drive) {
    std::memset(mode_answer, 0, sizeof mode_answer);
    clear_request();
    cdb()[scsi::mode::kCdbLength] = std::uint8_t(sizeof mode_answer);
    if (scsi_command(request_block(), scsi::op::kModeSense6, drive.adapter, srb::kFlagDataIn, drive.target,
                     mode_answer, sizeof mode_answer) != 0) {
        // The sense must be taken before another command reuses the request block. `answered`
        // stays false, so a caller can tell this from a real answer.
        const command_result c = result_of(request_block());
        mode_sense_answer failed;
        failed.key = c.key;
        failed.asc = c.asc;
        failed.ascq = c.ascq;
        return failed;
    }
    const std::uint32_t sent = transferred_bytes(request_block());
    // The clamp keeps the parser within the buffer whatever count is reported. A drive that sends
    // only the 4 header bytes still gives an answer, with has_descriptor false.
    return parse_mode_sense(mode_answer, sent < sizeof mode_answer ? sent : std::uint32_t(sizeof mode_answer));
}

void mode_select_list(std::uint8_t* out, std::uint32_t block_length, const mode_sense_answer& current) {
    namespace m = scsi::mode;
    // The fill also leaves the density code and the block count at 0. For 512-byte blocks and
    // buffered mode 1 the list becomes 00 00 10 08 00 00 00 00 00 00 02 00.
    std::memset(out, 0, m::kParameterLength);
    // The data length and the medium type are reserved in MODE SELECT; WP is
    // ignored; the buffered mode is kept as the drive had it.
    out[m::kDeviceSpecific] = std::uint8_t(current.buffered_mode << m::kBufferedModeShift) & m::kBufferedModeMask;
    out[m::kDescriptorLength] = m::kDescriptorSize;
    // The field has three bytes, so the longest length it can carry is 0xFFFFFF.
    scsi::put_be24(out + m::kHeaderLength + m::kBlockLength, block_length);
}

command_result set_block_length(const drive_entry& drive, std::uint32_t block_length,
                                const mode_sense_answer& current) {
    // A `current` that was never answered holds buffered mode 0, and that is what the drive would
    // then be told.
    mode_select_list(mode_list, block_length, current);
    clear_request();
    cdb()[scsi::mode::kCdbFlags] = scsi::mode::kPf;
    cdb()[scsi::mode::kCdbLength] = std::uint8_t(sizeof mode_list);
    scsi_command(request_block(), scsi::op::kModeSelect6, drive.adapter, srb::kFlagDataOut, drive.target, mode_list,
                 sizeof mode_list);
    // The return value of scsi_command is not needed, as the outcome is read back from the request
    // block.
    return result_of(request_block());
}

block_limits_answer parse_block_limits(const std::uint8_t* data, std::uint32_t length) {
    block_limits_answer a;
    // A partial answer is dropped whole, even when the maximum has arrived. The six bytes 00 FF FF
    // FF 00 01 give maximum 16777215 and minimum 1.
    if (length < scsi::block_limits::kLength) return a;
    a.answered = true;
    a.granularity = data[scsi::block_limits::kGranularity];
    a.maximum = scsi::get_be24(data + scsi::block_limits::kMaximum);
    a.minimum = scsi::get_be16(data + scsi::block_limits::kMinimum);
    return a;
}

block_limits_answer block_limits(const drive_entry& drive) {
    std::memset(limits_bytes, 0, sizeof limits_bytes);
    clear_request();
    // Unlike mode_sense, a failure here carries no sense: the caller sees only `answered` false.
    if (scsi_command(request_block(), scsi::op::kReadBlockLimits, drive.adapter, srb::kFlagDataIn, drive.target,
                     limits_bytes, sizeof limits_bytes) != 0)
        return {};
    const std::uint32_t sent = transferred_bytes(request_block());
    return parse_block_limits(limits_bytes, sent < sizeof limits_bytes ? sent : std::uint32_t(sizeof limits_bytes));
}
