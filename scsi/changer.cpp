// SPDX-License-Identifier: MIT
#include "scsi/changer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/discovery.h"

namespace {

namespace el = scsi::element;

// A library's moves take many seconds each (the picker travels, the drive
// threads the tape).
constexpr std::int16_t kMoveTimeout = 600;
constexpr std::size_t kVpdLength = 255;
// Room for some two thousand elements with tags and identifiers; a static
// buffer because the far-address table keeps every region it registers.
constexpr std::size_t kStatusBuffer = 256 * 1024;
constexpr std::size_t kT10SerialOffset = 24;  // behind vendor and product in a type-1 identifier

std::uint8_t status_answer[kStatusBuffer];
std::uint8_t inquiry_answer[kVpdLength];

std::uint8_t* cdb() { return request_block() + srb::kExecCdb; }

std::string trimmed(const std::uint8_t* p, std::size_t n) {
    std::size_t begin = 0;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
    while (begin < n && p[begin] == ' ') ++begin;
    return std::string(reinterpret_cast<const char*>(p) + begin, n - begin);
}

std::string trimmed(const std::string& s) {
    return trimmed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

bool unit_attention(const command_result& result) {
    const std::int16_t code = result.code();
    return code > 0 && (code & scsi::sense::kKeyMask) == scsi::key::kUnitAttention;
}

// A changer reports a reset, or a door opened and shut, as a unit attention
// on the next command, whichever it is: that command is sent again.
constexpr int kAttentionTries = 3;

command_result changer_exec(const changer_entry& c, std::uint8_t opcode, std::uint8_t flags, void* data,
                            std::uint32_t length) {
    std::uint8_t saved[el::kCdb12Length];
    std::memcpy(saved, cdb(), sizeof saved);
    command_result result;
    for (int attempt = 0; attempt < kAttentionTries; ++attempt) {
        // Each try from a clean block with the same command bytes.
        clear_request();
        std::memcpy(cdb(), saved, sizeof saved);
        scsi_command(request_block(), opcode, c.adapter, flags, c.target, data, length);
        result = result_of(request_block());
        if (!unit_attention(result)) break;
    }
    return result;
}

std::string offset_text(std::size_t at) { return "element status byte " + std::to_string(at) + ": "; }

}  // namespace

bool parse_element_status(const std::uint8_t* data, std::size_t length, std::vector<element_info>& out,
                          std::string& error) {
    out.clear();
    if (length < el::kHeaderLength) {
        error = offset_text(0) + "the header is cut off (" + std::to_string(length) + " of 8 bytes)";
        return false;
    }
    // What the changer had to say, as far as it arrived.
    const std::size_t end = std::min(length, el::kHeaderLength + scsi::get_be24(data + el::kHeaderBytes));
    std::size_t at = el::kHeaderLength;
    while (at < end) {
        if (end - at < el::kPageHeaderLength) {
            error = offset_text(at) + "a page header is cut off";
            return false;
        }
        const std::uint8_t* page = data + at;
        const std::uint8_t type = page[el::kPageType] & el::kTypeMask;
        const bool pvoltag = page[el::kPageFlags] & el::kPvoltag;
        const bool avoltag = page[el::kPageFlags] & el::kAvoltag;
        const std::size_t descriptor = scsi::get_be16(page + el::kPageDescriptorLength);
        const std::size_t bytes = scsi::get_be24(page + el::kPageBytes);
        const std::size_t tags = (pvoltag ? el::kVolumeTagLength : 0) + (avoltag ? el::kVolumeTagLength : 0);
        at += el::kPageHeaderLength;
        // A type without elements may come as a page of nothing, whatever
        // its descriptor length says.
        if (bytes == 0) continue;
        if (descriptor < el::kDescriptorBase + tags) {
            error = offset_text(at - el::kPageHeaderLength) + "descriptors of " + std::to_string(descriptor) +
                    " bytes cannot hold " + std::to_string(el::kDescriptorBase + tags);
            return false;
        }
        if (end - at < bytes) {
            error = offset_text(at) + "the page's " + std::to_string(bytes) + " bytes are cut off after " +
                    std::to_string(end - at);
            return false;
        }
        if (bytes % descriptor != 0) {
            error = offset_text(at) + "the page's " + std::to_string(bytes) + " bytes are no whole number of " +
                    std::to_string(descriptor) + "-byte descriptors";
            return false;
        }
        for (const std::uint8_t* d = data + at; d < data + at + bytes; d += descriptor) {
            element_info e;
            e.type = type;
            e.address = std::uint16_t(scsi::get_be16(d + el::kAddress));
            e.full = d[el::kFlags] & el::kFull;
            e.except = d[el::kFlags] & el::kExcept;
            e.asc = d[el::kAsc];
            e.ascq = d[el::kAscq];
            if (type == el::kDataTransfer && (d[el::kBusFlags] & el::kIdValid)) {
                e.bus_valid = true;
                e.bus_target = d[el::kBusAddress];
            }
            e.source_valid = d[el::kSourceFlags] & el::kSvalid;
            if (e.source_valid) e.source = std::uint16_t(scsi::get_be16(d + el::kSource));
            if (pvoltag) e.barcode = trimmed(d + el::kVolumeTag, el::kVolumeIdentifierLength);
            // Behind the tags, when the descriptor is long enough for it,
            // the device identifier.
            const std::size_t id = el::kDescriptorBase + tags;
            if (descriptor >= id + el::kIdHeaderLength) {
                const std::size_t n = std::min<std::size_t>(d[id + el::kIdLength], descriptor - id - el::kIdHeaderLength);
                e.identifier_type = d[id + el::kIdType] & 0x0F;
                const std::uint8_t* p = d + id + el::kIdHeaderLength;
                std::size_t k = n;
                while (k > 0 && (p[k - 1] == ' ' || p[k - 1] == '\0')) --k;
                e.identifier.assign(reinterpret_cast<const char*>(p), k);
            }
            out.push_back(e);
        }
        at += bytes;
    }
    return true;
}

namespace {

// One READ ELEMENT STATUS of the elements of `type` (el::kAll: every one);
// `tags` VOLTAG or 0, `dvcid` DVCID or 0.
command_result ask_element_status(const changer_entry& c, std::uint8_t type, std::uint8_t tags, std::uint8_t dvcid,
                                std::uint32_t allocation) {
    clear_request();
    cdb()[el::kStatusType] = std::uint8_t(tags | type);
    scsi::put_be16(cdb() + el::kStatusStart, 0);
    scsi::put_be16(cdb() + el::kStatusCount, 0xFFFF);
    cdb()[el::kStatusFlags] = dvcid;
    scsi::put_be24(cdb() + el::kStatusAllocation, allocation);
    std::memset(status_answer, 0, allocation);
    return changer_exec(c, scsi::op::kReadElementStatus, srb::kFlagDataIn, status_answer, allocation);
}

// The words for element type `type` (el::kAll: every type) in a message.
std::string type_words(std::uint8_t type) {
    switch (type) {
    case el::kTransport: return "the medium transport elements";
    case el::kStorage: return "the storage elements";
    case el::kImportExport: return "the import/export elements";
    case el::kDataTransfer: return "the data transfer elements";
    default: return "all element types";
    }
}

// "" when the header of the answer to `asked` arrived whole; otherwise what
// could not be read.  Nothing in a header that did not arrive tells how
// many elements there are, or how long the answer is: guessed from the
// cleared buffer, every type would look empty.
std::string header_missing(const command_result& asked, std::uint8_t type) {
    if (asked.transferred >= el::kHeaderLength) return "";
    return "the element status header for " + type_words(type) + " came with " +
           std::to_string(asked.transferred) + " of its " + std::to_string(el::kHeaderLength) + " bytes";
}

// The length the header of the answer in status_answer announces.
std::uint32_t announced() { return std::uint32_t(el::kHeaderLength) + scsi::get_be24(status_answer + el::kHeaderBytes); }

// tgt's virtual changer (tgtd's SMC emulation, 1.0.85) answers READ
// ELEMENT STATUS in two ways no changer may:
//  - asked for every element type, it lays its pages out at offsets that
//    leave out the header and the page headers and add up the element count
//    of every page so far: the storage page overwrites the tail of the
//    transport's descriptors, and the drives' page lands behind the bytes it
//    sends, which are as many as 8 + elements x descriptor length;
//  - asked for one type, its page is right, but again only 8 + elements x
//    descriptor length bytes come, 8 fewer than its header announces: the
//    last descriptor lacks its last 8 bytes.
// So it is asked type by type, with volume tags but without identifiers:
// tgt's descriptors are then 52 bytes, the 12 fixed ones, a 32-byte volume
// identifier and 8 bytes it leaves zero, and only those zeros are lost.  With
// DVCID its identifier ends in the drive's serial number, which would be cut.
bool tgt_changer(const changer_entry& c) {
    return std::strcmp(c.vendor, "IET") == 0 && std::strcmp(c.product, "VIRTUAL-CHANGER") == 0;
}

constexpr std::uint32_t kTgtShortfall = el::kHeaderLength;

element_report read_tgt_element_status(const changer_entry& c, std::uint32_t room) {
    element_report status;
    for (const std::uint8_t type : {el::kTransport, el::kStorage, el::kImportExport, el::kDataTransfer}) {
        status.command = ask_element_status(c, type, el::kVoltag, 0, el::kHeaderLength);
        if (status.command.code() != 0) return status;
        status.error = header_missing(status.command, type);
        if (!status.error.empty()) return status;
        if (scsi::get_be16(status_answer + el::kHeaderCount) == 0) continue;  // none of this type
        const std::uint32_t whole = announced();
        if (whole > room) {
            status.error = "element status of type " + std::to_string(type) + ": " + std::to_string(whole) +
                           " bytes do not fit the " + std::to_string(room) + " the adapter transfers";
            return status;
        }
        status.command = ask_element_status(c, type, el::kVoltag, 0, whole);
        if (status.command.code() != 0) return status;
        std::uint32_t got = std::min(status.command.transferred, whole);
        const std::uint8_t* page = status_answer + el::kHeaderLength;
        const std::size_t descriptor = scsi::get_be16(page + el::kPageDescriptorLength);
        // Exactly tgt's shortfall, in descriptors long enough that it falls
        // behind the volume identifier: the bytes kept back are the ones tgt
        // leaves zero, and the cleared buffer holds zeros there.
        if (got + kTgtShortfall == whole && announced() == whole &&
            descriptor >= el::kDescriptorBase + el::kVolumeIdentifierLength + kTgtShortfall)
            got = whole;
        std::vector<element_info> page_elements;
        if (!parse_element_status(status_answer, got, page_elements, status.error)) return status;
        status.elements.insert(status.elements.end(), page_elements.begin(), page_elements.end());
    }
    return status;
}

}  // namespace

element_report read_element_status(const changer_entry& c) {
    const std::uint32_t room = std::uint32_t(std::min<std::size_t>(kStatusBuffer, c.max_transfer));
    if (tgt_changer(c)) return read_tgt_element_status(c, room);
    element_report status;
    // Volume tags and identifiers first; an older changer that rejects the
    // fields is asked again without them.
    const std::uint8_t tries[][2] = {{el::kVoltag, el::kDvcid}, {el::kVoltag, 0}, {0, 0}};
    for (const auto& t : tries) {
        // The header says how long the whole answer is; an allocation far
        // beyond it is not what every changer takes.
        status.command = ask_element_status(c, el::kAll, t[0], t[1], el::kHeaderLength);
        if (status.command.code() == 0) {
            status.error = header_missing(status.command, el::kAll);
            if (!status.error.empty()) return status;
            status.command = ask_element_status(c, el::kAll, t[0], t[1], std::min(announced(), room));
        }
        const std::int16_t code = status.command.code();
        if (code == 0 || (code & scsi::sense::kKeyMask) != scsi::key::kIllegalRequest ||
            status.command.asc != scsi::asc::kInvalidField)
            break;
    }
    if (status.command.code() != 0) return status;
    parse_element_status(status_answer, std::min<std::uint32_t>(status.command.transferred, room), status.elements,
                         status.error);
    return status;
}

command_result move_medium(const changer_entry& c, std::uint16_t transport, std::uint16_t source,
                           std::uint16_t destination) {
    const std::int16_t before = set_timeout(kMoveTimeout);
    clear_request();
    scsi::put_be16(cdb() + el::kMoveTransport, transport);
    scsi::put_be16(cdb() + el::kMoveSource, source);
    scsi::put_be16(cdb() + el::kMoveDestination, destination);
    const command_result result = changer_exec(c, scsi::op::kMoveMedium, 0, nullptr, 0);
    set_timeout(before);
    return result;
}

command_result initialize_element_status(const changer_entry& c) {
    const std::int16_t before = set_timeout(kMoveTimeout);
    clear_request();
    const command_result result = changer_exec(c, scsi::op::kInitializeElementStatus, 0, nullptr, 0);
    set_timeout(before);
    return result;
}

command_result load_unload(const drive_entry& drive, bool load) {
    const std::int16_t before = set_timeout(kMoveTimeout);
    clear_request();
    cdb()[scsi::cdb::kLoadFlags] = load ? scsi::cdb::kLoad : 0;
    scsi_command(request_block(), scsi::op::kStartStopUnit, drive.adapter, 0, drive.target, nullptr, 0);
    set_timeout(before);
    return result_of(request_block());
}

int match_drive_element(const std::vector<element_info>& elements, const std::string& serial, bool same_adapter,
                        std::uint8_t drive_target) {
    const std::string want = trimmed(serial);
    int only = -1, drives = 0, by_address = -1;
    bool identifiers = false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const element_info& e = elements[i];
        if (e.type != el::kDataTransfer) continue;
        ++drives;
        only = int(i);
        if (!e.identifier.empty()) {
            identifiers = true;
            const bool whole = trimmed(e.identifier) == want;
            const bool t10 = e.identifier_type == el::kIdT10Vendor && e.identifier.size() > kT10SerialOffset &&
                             trimmed(e.identifier.substr(kT10SerialOffset)) == want;
            if (!want.empty() && (whole || t10)) return int(i);
        }
        if (same_adapter && e.bus_valid && e.bus_target == drive_target) by_address = int(i);
    }
    // Identifiers that name other drives rule the rest out.
    if (identifiers && !want.empty()) return -1;
    if (by_address >= 0) return by_address;
    return drives == 1 ? only : -1;
}

std::string changer_serial(const changer_entry& c) { return trimmed(read_unit_serial(c.adapter, c.target).text); }

int find_drive_element(const std::vector<element_info>& elements, const drive_entry& d, std::uint8_t changer_adapter) {
    std::string serial = trimmed(read_unit_serial(d).text);
    if (serial.empty()) {
        clear_request();
        cdb()[scsi::cdb::kAllocationLength6] = std::uint8_t(scsi::inquiry::kSerial + scsi::inquiry::kSerialLength);
        std::memset(inquiry_answer, 0, sizeof inquiry_answer);
        if (scsi_command(request_block(), scsi::op::kInquiry, d.adapter, srb::kFlagDataIn, d.target, inquiry_answer,
                         scsi::inquiry::kSerial + scsi::inquiry::kSerialLength) == 0)
            serial = trimmed(inquiry_answer + scsi::inquiry::kSerial, scsi::inquiry::kSerialLength);
    }
    return match_drive_element(elements, serial, changer_adapter == d.adapter, d.target);
}
