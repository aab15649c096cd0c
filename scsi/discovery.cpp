#include "scsi/discovery.h"

#include <cstdio>
#include <cstring>

#include "scsi/aspi.h"

drive_entry drive_table[kMaxDrives];
std::int16_t drive_count;

namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kSequentialAccess = 1;
constexpr std::size_t kCdbAllocationLength = 4;

constexpr std::size_t kInquiryLength = 148;
constexpr std::size_t kSenseLength = 18;
constexpr int kSenseTries = 4;

// INQUIRY data fields.
constexpr std::size_t kInqVersion = 2;      // ANSI version in bits 0-2
constexpr std::size_t kInqVendor = 8;
constexpr std::size_t kInqVendorLength = 8;
constexpr std::size_t kInqProduct = 16;
constexpr std::size_t kInqProductLength = 16;
constexpr std::size_t kInqSerial = 36;      // first 8 bytes of the vendor-specific area
constexpr std::size_t kInqSerialLength = 8;

std::uint8_t inquiry_data[kInquiryLength];
std::uint8_t sense_buffer[kSenseLength];
char vendor_text[kInqVendorLength + 1];
char product_text[kInqProductLength + 1];
char serial_text[kInqSerialLength + 1];

std::uint8_t* cdb() { return shared_request + srb::kExecCdb; }

}  // namespace

std::int16_t unit_ready(int drive) {
    clear_request();
    if (scsi_command(shared_request, kTestUnitReady, drive_table[drive].adapter, 0, drive_table[drive].target,
                     nullptr, 0) != 0)
        return 2;
    return 0;
}

std::int16_t clear_sense(std::uint8_t* sense, int drive) {
    std::int16_t result = 0;
    for (int attempt = 0; attempt < kSenseTries; ++attempt) {
        std::memset(sense, 0, kSenseLength);
        clear_request();
        cdb()[kCdbAllocationLength] = kSenseLength;
        if (scsi_command(shared_request, kRequestSense, drive_table[drive].adapter, 0, drive_table[drive].target,
                         sense, kSenseLength) == 0)
            return 0;
        result = sense_data(shared_request)[srb::kSenseFlagsKey];
    }
    return result;
}

std::int16_t find_tape_drives() {
    drive_count = 0;
    if (aspi_open() == 0) return -1;
    if (aspi_post(shared_request, srb::kHostAdapterInquiry, 0, 0) != 0) return 0;
    const std::uint8_t adapters = shared_request[srb::kInqAdapterCount];

    for (unsigned adapter = 0; adapter < adapters; ++adapter) {
        if (aspi_post(shared_request, srb::kHostAdapterInquiry, std::uint8_t(adapter), 0) != 0) continue;
        for (std::uint8_t target = 0; target < 8; ++target) {
            shared_request[srb::kDevTarget] = target;
            shared_request[srb::kDevLun] = 0;
            if (aspi_post(shared_request, srb::kGetDeviceType, std::uint8_t(adapter), 0) != 0) continue;
            if (shared_request[srb::kDevType] != kSequentialAccess) continue;

            // The entry comes first: the commands below name the drive by its index.
            drive_entry& entry = drive_table[drive_count];
            entry.adapter = std::uint8_t(adapter);
            entry.target = target;
            unit_ready(drive_count);
            clear_sense(sense_buffer, drive_count);

            clear_request();
            std::memset(inquiry_data, ' ', sizeof inquiry_data);
            cdb()[kCdbAllocationLength] = kInquiryLength;
            if (scsi_command(shared_request, kInquiry, std::uint8_t(adapter), 0, target, inquiry_data,
                             kInquiryLength) != 0)
                continue;

            std::memcpy(vendor_text, inquiry_data + kInqVendor, kInqVendorLength);
            vendor_text[kInqVendorLength] = '\0';
            std::memcpy(product_text, inquiry_data + kInqProduct, kInqProductLength);
            product_text[kInqProductLength] = '\0';
            std::size_t n = 0;
            while (n < kInqSerialLength && inquiry_data[kInqSerial + n] != 0) {
                serial_text[n] = char(inquiry_data[kInqSerial + n]);
                ++n;
            }
            serial_text[n] = '\0';
            entry.scsi2 = (inquiry_data[kInqVersion] & 0x07) >= 2 ? 1 : 0;

            ++drive_count;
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
