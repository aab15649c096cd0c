// SPDX-License-Identifier: MIT
#include "scsi/discovery.h"

#include <cstdio>
#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/changer.h"

drive_entry drive_table[kMaxDrives];
std::int16_t drive_count;
drive_identity drive_ids[kMaxDrives];
bool discovery_quiet;

namespace {

constexpr std::size_t kInquiryLength = 148;
constexpr int kSenseTries = 4;

std::uint8_t inquiry_data[kInquiryLength];
std::uint8_t sense_buffer[scsi::sense::kFixedLength];
char vendor_text[scsi::inquiry::kVendorLength + 1];
char product_text[scsi::inquiry::kProductLength + 1];
char serial_text[scsi::inquiry::kSerialLength + 1];

std::uint8_t* cdb() { return shared_request + srb::kExecCdb; }

// The bytes the latest command really transferred, as the manager wrote
// them back into the request's data-length field.
std::uint32_t transferred() {
    const std::uint8_t* n = shared_request + srb::kExecDataLength;
    return std::uint32_t(n[0]) | std::uint32_t(n[1]) << 8 | std::uint32_t(n[2]) << 16 | std::uint32_t(n[3]) << 24;
}

void take_text(char* out, const std::uint8_t* from, std::size_t n) {
    std::memcpy(out, from, n);
    out[n] = '\0';
}

void take_identity(drive_identity& id, std::uint32_t sent) {
    take_text(id.vendor, inquiry_data + scsi::inquiry::kVendor, scsi::inquiry::kVendorLength);
    take_text(id.product, inquiry_data + scsi::inquiry::kProduct, scsi::inquiry::kProductLength);
    take_text(id.revision, inquiry_data + scsi::inquiry::kRevision, scsi::inquiry::kRevisionLength);
    // The listing's blanks for bytes never sent are not a serial number.
    std::size_t n = 0;
    while (n < scsi::inquiry::kSerialLength && scsi::inquiry::kSerial + n < sent &&
           inquiry_data[scsi::inquiry::kSerial + n] != 0) {
        id.serial[n] = char(inquiry_data[scsi::inquiry::kSerial + n]);
        ++n;
    }
    id.serial[n] = '\0';
}

}  // namespace

std::int16_t unit_ready(int drive) {
    clear_request();
    if (scsi_command(shared_request, scsi::op::kTestUnitReady, drive_table[drive].adapter, 0, drive_table[drive].target,
                     nullptr, 0) != 0)
        return 2;
    return 0;
}

std::int16_t clear_sense(std::uint8_t* sense, int drive) {
    std::int16_t result = 0;
    for (int attempt = 0; attempt < kSenseTries; ++attempt) {
        std::memset(sense, 0, scsi::sense::kFixedLength);
        clear_request();
        cdb()[scsi::cdb::kAllocationLength6] = scsi::sense::kFixedLength;
        if (scsi_command(shared_request, scsi::op::kRequestSense, drive_table[drive].adapter, 0, drive_table[drive].target,
                         sense, scsi::sense::kFixedLength) == 0)
            return 0;
        result = sense_data(shared_request)[scsi::sense::kFlagsKey];
    }
    return result;
}

std::int16_t find_tape_drives() {
    drive_count = 0;
    changer_count = 0;
    if (aspi_open() == 0) return -1;
    if (aspi_post(shared_request, srb::kHostAdapterInquiry, 0, 0) != 0) return 0;
    const std::uint8_t adapters = shared_request[srb::kInqAdapterCount];

    for (unsigned adapter = 0; adapter < adapters; ++adapter) {
        if (aspi_post(shared_request, srb::kHostAdapterInquiry, std::uint8_t(adapter), 0) != 0) continue;
        std::uint32_t max_transfer = 0;
        for (int i = 3; i >= 0; --i) max_transfer = max_transfer << 8 | shared_request[srb::kInqMaxTransfer + i];
        // A manager that leaves the field 0 promises a segment's worth.
        if (max_transfer == 0) max_transfer = 0x10000;
        for (std::uint8_t target = 0; target < 8; ++target) {
            shared_request[srb::kDevTarget] = target;
            shared_request[srb::kDevLun] = 0;
            if (aspi_post(shared_request, srb::kGetDeviceType, std::uint8_t(adapter), 0) != 0) continue;
            if (shared_request[srb::kDevType] == scsi::device::kMediumChanger) {
                note_changer(std::uint8_t(adapter), target, max_transfer);
                continue;
            }
            if (shared_request[srb::kDevType] != scsi::device::kSequential) continue;

            // The entry comes first: the commands below name the drive by its index.
            drive_entry& entry = drive_table[drive_count];
            entry.adapter = std::uint8_t(adapter);
            entry.target = target;
            entry.max_transfer = max_transfer;
            unit_ready(drive_count);
            clear_sense(sense_buffer, drive_count);

            clear_request();
            std::memset(inquiry_data, ' ', sizeof inquiry_data);
            cdb()[scsi::cdb::kAllocationLength6] = kInquiryLength;
            if (scsi_command(shared_request, scsi::op::kInquiry, std::uint8_t(adapter), 0, target, inquiry_data,
                             kInquiryLength) != 0)
                continue;

            std::memcpy(vendor_text, inquiry_data + scsi::inquiry::kVendor, scsi::inquiry::kVendorLength);
            vendor_text[scsi::inquiry::kVendorLength] = '\0';
            std::memcpy(product_text, inquiry_data + scsi::inquiry::kProduct, scsi::inquiry::kProductLength);
            product_text[scsi::inquiry::kProductLength] = '\0';
            std::size_t n = 0;
            while (n < scsi::inquiry::kSerialLength && inquiry_data[scsi::inquiry::kSerial + n] != 0) {
                serial_text[n] = char(inquiry_data[scsi::inquiry::kSerial + n]);
                ++n;
            }
            serial_text[n] = '\0';
            entry.scsi2 = (inquiry_data[scsi::inquiry::kVersion] & scsi::inquiry::kVersionMask) >= 2 ? 1 : 0;
            const std::uint32_t sent = transferred();
            take_identity(drive_ids[drive_count], sent < kInquiryLength ? sent : kInquiryLength);

            ++drive_count;
            if (discovery_quiet) {
                if (drive_count == kMaxDrives) return drive_count;
                continue;
            }
            if (drive_count == 1)
                std::printf("\nThe following SCSI tape devices were found:\n\n"
                            "No.  Adapt.     ID     Vendor        Product            S/N\n"
                            "---  ------     --     ------        -------            ---\n");
            std::printf("%2d      %d       %d     %8s     %16s   %s\n", int(drive_count), int(adapter), int(target), vendor_text,
                        product_text, serial_text);
            if (drive_count == kMaxDrives) return drive_count;
        }
    }
    return drive_count;
}

bool read_unit_serial(int drive, char* out, std::size_t size) {
    constexpr std::size_t kPageLength = 255;
    std::uint8_t page[kPageLength] = {};
    out[0] = '\0';
    clear_request();
    cdb()[1] = scsi::inquiry::kEvpd;
    cdb()[scsi::inquiry::kCdbPageCode] = scsi::inquiry::kPageUnitSerial;
    cdb()[scsi::cdb::kAllocationLength6] = std::uint8_t(kPageLength);
    if (scsi_command(shared_request, scsi::op::kInquiry, drive_table[drive].adapter, srb::kFlagDataIn,
                     drive_table[drive].target, page, kPageLength) != 0)
        return false;
    if (page[scsi::inquiry::kVpdPageCode] != scsi::inquiry::kPageUnitSerial) return false;
    std::size_t n = std::size_t(page[scsi::inquiry::kVpdPageLength]) << 8 | page[scsi::inquiry::kVpdPageLength + 1];
    const std::uint32_t sent = transferred();
    if (sent >= scsi::inquiry::kVpdData && n > sent - scsi::inquiry::kVpdData) n = sent - scsi::inquiry::kVpdData;
    if (n > kPageLength - scsi::inquiry::kVpdData) n = kPageLength - scsi::inquiry::kVpdData;
    if (n >= size) n = size - 1;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = page[scsi::inquiry::kVpdData + i];
        if (c == 0) break;
        out[k++] = char(c);
    }
    out[k] = '\0';
    return true;
}
