// SPDX-License-Identifier: MIT
#include "scsi/discovery.h"

#include <cstdio>
#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"

namespace {

// Walks the host adapters and their targets through the manager, asks each address for its device
// type and gathers tape drives and medium changers into the scan it returns; single commands for
// readiness, sense and the serial page stand beside it. Every SCSI command here goes the same way:
// clear the one shared request block, fill in the CDB, send, then take the outcome from the block
// before the next command overwrites it. The block and the static buffers are shared by all calls,
// so two calls must not overlap. What a caller keeps is copied out of them first.
constexpr std::size_t kInquiryLength = 148;
constexpr int kSenseTries = 4;

std::uint8_t inquiry_data[kInquiryLength];
std::uint8_t sense_buffer[scsi::sense::kFixedLength];
char vendor_text[scsi::inquiry::kVendorLength + 1];
char product_text[scsi::inquiry::kProductLength + 1];
char serial_text[scsi::inquiry::kSerialLength + 1];

constexpr std::size_t kPageLength = 255;
std::uint8_t serial_page[kPageLength];

std::uint8_t* cdb() { return request_block() + srb::kExecCdb; }

constexpr std::size_t kChangerInquiryLength = 36;
std::uint8_t changer_inquiry[kChangerInquiryLength];

// An INQUIRY text field without the blanks (or NULs) around it.
std::string inquiry_field(const std::uint8_t* p, std::size_t n) {
    // The end is trimmed first, so an all-blank field reaches n = 0 and the loop for leading
    // blanks stops at once. For "  AB    " n falls from 8 to 4 and begin rises to 2, which leaves
    // the two characters "AB".
    std::size_t begin = 0;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
    while (begin < n && p[begin] == ' ') ++begin;
    return std::string(reinterpret_cast<const char*>(p) + begin, n - begin);
}

// A medium changer met on the way: its INQUIRY vendor and product, the
// padding trimmed.
changer_entry identify_changer(std::uint8_t adapter, std::uint8_t target, std::uint32_t max_transfer) {
    changer_entry c{};
    c.adapter = adapter;
    c.target = target;
    c.max_transfer = max_transfer;
    // The command's result is not looked at. Blanks put here beforehand trim down to empty texts
    // when nothing arrives, so the changer is still kept, by its address.
    std::memset(changer_inquiry, ' ', kChangerInquiryLength);
    clear_request();
    cdb()[scsi::cdb::kAllocationLength6] = kChangerInquiryLength;
    scsi_command(request_block(), scsi::op::kInquiry, adapter, srb::kFlagDataIn, target, changer_inquiry,
                 kChangerInquiryLength);
    const std::string vendor = inquiry_field(changer_inquiry + scsi::inquiry::kVendor, scsi::inquiry::kVendorLength);
    const std::string product = inquiry_field(changer_inquiry + scsi::inquiry::kProduct, scsi::inquiry::kProductLength);
    std::snprintf(c.vendor, sizeof c.vendor, "%s", vendor.c_str());
    std::snprintf(c.product, sizeof c.product, "%s", product.c_str());
    return c;
}


// INQUIRY text carries no terminator, so `out` must have room for n + 1 characters. Padding blanks
// are kept.
void take_text(char* out, const std::uint8_t* from, std::size_t n) {
    std::memcpy(out, from, n);
    out[n] = '\0';
}

// `sent` limits only the serial number. The other three texts are copied at full length and show
// the caller's blank fill where the drive sent less.
void take_identity(drive_identity& id, std::uint32_t sent) {
    take_text(id.vendor, inquiry_data + scsi::inquiry::kVendor, scsi::inquiry::kVendorLength);
    take_text(id.product, inquiry_data + scsi::inquiry::kProduct, scsi::inquiry::kProductLength);
    take_text(id.revision, inquiry_data + scsi::inquiry::kRevision, scsi::inquiry::kRevisionLength);
    // The listing's blanks for bytes never sent are not a serial number.
    std::size_t n = 0;
    // Both bounds are tested before the byte is read. When `sent` ends at or before the serial
    // field the loop never runs and the serial number is empty.
    while (n < scsi::inquiry::kSerialLength && scsi::inquiry::kSerial + n < sent &&
           inquiry_data[scsi::inquiry::kSerial + n] != 0) {
        id.serial[n] = char(inquiry_data[scsi::inquiry::kSerial + n]);
        ++n;
    }
    id.serial[n] = '\0';
}

}  // namespace

bool unit_ready(const drive_entry& drive) {
    clear_request();
    return scsi_command(request_block(), scsi::op::kTestUnitReady, drive.adapter, 0, drive.target, nullptr, 0) == 0;
}

// The caller's buffer must hold kFixedLength bytes. On success it holds the sense just fetched,
// and that content is not judged here.
std::int16_t clear_sense(const drive_entry& drive, std::uint8_t* sense) {
    std::int16_t result = 0;
    for (int attempt = 0; attempt < kSenseTries; ++attempt) {
        // Zeroed for each try, so that bytes of a failed try are not taken for part of the next
        // answer.
        std::memset(sense, 0, scsi::sense::kFixedLength);
        clear_request();
        cdb()[scsi::cdb::kAllocationLength6] = scsi::sense::kFixedLength;
        if (scsi_command(request_block(), scsi::op::kRequestSense, drive.adapter, 0, drive.target, sense,
                         scsi::sense::kFixedLength) == 0)
            return 0;
        // Each failed try replaces the value before it, so only the fourth is returned when all
        // fail.
        result = result_of(request_block()).flags;
    }
    return result;
}

drive_scan find_tape_drives(bool quiet) {
    drive_scan scan;
    std::uint8_t* const block = request_block();
    if (aspi_open() == 0) {
        scan.status = -1;
        return scan;
    }
    if (aspi_post(block, srb::kHostAdapterInquiry, 0, 0) != 0) return scan;
    // Copied now, because the inquiries below reuse the block.
    const std::uint8_t adapters = block[srb::kInqAdapterCount];

    // Sets the status from the list's size, so the two agree on every way out of the loops.
    auto found = [&scan] {
        scan.status = std::int16_t(scan.drives.size());
        return scan;
    };
    for (unsigned adapter = 0; adapter < adapters; ++adapter) {
        // An adapter that fails its inquiry is passed over and the others are still scanned.
        if (aspi_post(block, srb::kHostAdapterInquiry, std::uint8_t(adapter), 0) != 0) continue;
        std::uint32_t max_transfer = 0;
        // The field is little-endian, so it is built from its highest byte down: bytes 00 00 01 00
        // give 1, then 0x100, then 0x10000. It has to be read before the target loop, whose
        // requests overwrite the block.
        for (int i = 3; i >= 0; --i) max_transfer = max_transfer << 8 | block[srb::kInqMaxTransfer + i];
        // A manager that leaves the field 0 promises a segment's worth.
        if (max_transfer == 0) max_transfer = 0x10000;
        for (std::uint8_t target = 0; target < 8; ++target) {
            // Set anew for each target, since the commands sent to the device before went through
            // the same block.
            block[srb::kDevTarget] = target;
            block[srb::kDevLun] = 0;
            if (aspi_post(block, srb::kGetDeviceType, std::uint8_t(adapter), 0) != 0) continue;
            if (block[srb::kDevType] == scsi::device::kMediumChanger) {
                // Changers beyond the limit are dropped without ending the scan, as more drives
                // may follow.
                if (scan.changers.size() < std::size_t(kMaxChangers))
                    scan.changers.push_back(identify_changer(std::uint8_t(adapter), target, max_transfer));
                continue;
            }
            if (block[srb::kDevType] != scsi::device::kSequential) continue;

            tape_drive drive{};
            drive.bus.adapter = std::uint8_t(adapter);
            drive.bus.target = target;
            drive.bus.max_transfer = max_transfer;
            // Both results are dropped: a drive that is not ready is listed all the same. The
            // sense request picks up what a failed test may have left pending before the INQUIRY
            // goes out.
            unit_ready(drive.bus);
            clear_sense(drive.bus, sense_buffer);

            clear_request();
            // Blanks stand in for what a short answer leaves out: after 36 bytes the other 112 are
            // still blanks.
            std::memset(inquiry_data, ' ', sizeof inquiry_data);
            cdb()[scsi::cdb::kAllocationLength6] = kInquiryLength;
            // A drive that fails its INQUIRY is neither kept nor counted, so the numbers in the
            // list have no gaps.
            if (scsi_command(block, scsi::op::kInquiry, std::uint8_t(adapter), 0, target, inquiry_data,
                             kInquiryLength) != 0)
                continue;

            std::memcpy(vendor_text, inquiry_data + scsi::inquiry::kVendor, scsi::inquiry::kVendorLength);
            vendor_text[scsi::inquiry::kVendorLength] = '\0';
            std::memcpy(product_text, inquiry_data + scsi::inquiry::kProduct, scsi::inquiry::kProductLength);
            product_text[scsi::inquiry::kProductLength] = '\0';
            std::size_t n = 0;
            // For the console only: unlike take_identity this does not look at the bytes sent, so
            // a field that never arrived prints as blanks.
            while (n < scsi::inquiry::kSerialLength && inquiry_data[scsi::inquiry::kSerial + n] != 0) {
                serial_text[n] = char(inquiry_data[scsi::inquiry::kSerial + n]);
                ++n;
            }
            serial_text[n] = '\0';
            drive.bus.scsi2 = (inquiry_data[scsi::inquiry::kVersion] & scsi::inquiry::kVersionMask) >= 2 ? 1 : 0;
            // Must be taken before another command uses the block. The count is then held to the
            // buffer: 200 would become 148.
            const std::uint32_t sent = transferred_bytes(block);
            take_identity(drive.id, sent < kInquiryLength ? sent : kInquiryLength);

            scan.drives.push_back(drive);
            const int count = int(scan.drives.size());
            if (quiet) {
                // A full list ends the whole scan, so changers at later addresses are not met
                // either.
                if (count == kMaxDrives) return found();
                continue;
            }
            // The heading waits for the first drive, so a scan that finds none prints nothing.
            if (count == 1)
                std::printf("\nThe following SCSI tape devices were found:\n\n"
                            "No.  Adapt.     ID     Vendor        Product            S/N\n"
                            "---  ------     --     ------        -------            ---\n");
            std::printf("%2d      %d       %d     %8s     %16s   %s\n", count, int(adapter), int(target), vendor_text,
                        product_text, serial_text);
            if (count == kMaxDrives) return found();
        }
    }
    return found();
}

unit_serial_page read_unit_serial(std::uint8_t adapter, std::uint8_t target) {
    unit_serial_page serial;
    std::uint8_t* const page = serial_page;
    // Zeroed so that bytes which never arrive end the text as a NUL would.
    std::memset(page, 0, kPageLength);
    clear_request();
    cdb()[1] = scsi::inquiry::kEvpd;
    cdb()[scsi::inquiry::kCdbPageCode] = scsi::inquiry::kPageUnitSerial;
    cdb()[scsi::cdb::kAllocationLength6] = std::uint8_t(kPageLength);
    if (scsi_command(request_block(), scsi::op::kInquiry, adapter, srb::kFlagDataIn, target, page, kPageLength) != 0)
        return serial;
    // An answer under another page code counts as not served.
    if (page[scsi::inquiry::kVpdPageCode] != scsi::inquiry::kPageUnitSerial) return serial;
    // The page length is big-endian: 00 0A gives 10.
    std::size_t n = std::size_t(page[scsi::inquiry::kVpdPageLength]) << 8 | page[scsi::inquiry::kVpdPageLength + 1];
    const std::uint32_t sent = transferred_bytes(request_block());
    // With the data starting at byte 4, a page that claims 20 bytes when 14 were sent gives 10.
    // The first test keeps the unsigned subtraction from wrapping; the next line holds n to the
    // buffer in any case.
    if (sent >= scsi::inquiry::kVpdData && n > sent - scsi::inquiry::kVpdData) n = sent - scsi::inquiry::kVpdData;
    if (n > kPageLength - scsi::inquiry::kVpdData) n = kPageLength - scsi::inquiry::kVpdData;
    // Set before the text is read: a device that serves the page with an empty number still counts
    // as serving it.
    serial.served = true;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = page[scsi::inquiry::kVpdData + i];
        if (c == 0) break;
        serial.text += char(c);
    }
    return serial;
}
