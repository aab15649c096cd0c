// SPDX-License-Identifier: MIT
#include "manager/sim/sim_changer.h"

#include <algorithm>

#include "common/scsi_defs.h"

namespace sim {

namespace el = scsi::element;

// Builds the element table once: the transport, then the slots by rising address, then the drives
// sorted by address. The table never grows afterwards, so pointers handed out by find stay valid,
// and a walk over it meets the addresses of each type in ascending order.
changer::changer(const changer_config& cfg) : drive_config_(cfg.drives), first_slot_(cfg.first_slot) {
    element transport;
    transport.type = el::kTransport;
    transport.address = cfg.transport;
    elements_.push_back(transport);
    for (std::size_t i = 0; i < cfg.slots.size(); ++i) {
        element slot;
        slot.type = el::kStorage;
        slot.address = std::uint16_t(cfg.first_slot + i);
        if (!cfg.slots[i].image.empty()) slot.held = medium{cfg.slots[i].image, cfg.slots[i].barcode};
        elements_.push_back(slot);
    }
    std::vector<std::pair<std::uint16_t, std::size_t>> drives;  // address, bus-file order
    for (std::size_t i = 0; i < cfg.drives.size(); ++i) drives.emplace_back(cfg.drives[i].address, i);
    std::sort(drives.begin(), drives.end());
    drive_index_.resize(drives.size());
    // Drives are stored by address but bound by bus-file order, so drive_index_ translates. With
    // three slots and drives listed at addresses 257 and 256, the sorted pairs are (256, 1) and
    // (257, 0); they land at elements_[4] and elements_[5], and drive_index_ becomes {5, 4}.
    for (const auto& [address, order] : drives) {
        element drive;
        drive.type = el::kDataTransfer;
        drive.address = address;
        drive_index_[order] = elements_.size();
        elements_.push_back(drive);
    }
}

// Called after construction for each drive element. The pointer is borrowed, so the drive has to
// outlive its use here; an index beyond the configured drives throws from at().
void changer::bind(std::size_t index, medium_drive* drive) {
    element& e = elements_[drive_index_.at(index)];
    e.drive = drive;
    // A medium left in the drive at power-on, threaded as after a move.
    const changer_drive& d = drive_config_.at(index);
    // Slots are counted from 1 here, 0 meaning that the drive starts empty: with first_slot_ 1024,
    // holding 3 names address 1026.
    if (d.holding == 0) return;
    element* slot = find(std::uint16_t(first_slot_ + d.holding - 1));
    std::string error;
    // On failure the medium simply stays in its slot and the drive starts empty. The same happens
    // to a second drive that names a slot already emptied by the first.
    if (slot == nullptr || !slot->held || !drive->insert_medium(slot->held->image, error)) return;
    e.held = std::move(slot->held);
    if (d.source_known) e.source = slot->address;
    slot->held.reset();
}

changer::element* changer::find(std::uint16_t address) {
    for (auto& e : elements_)
        if (e.address == address) return &e;
    return nullptr;
}

changer::reply changer::refuse(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    reply r;
    r.good = false;
    r.key = key;
    r.asc = asc;
    r.ascq = ascq;
    return r;
}

// Makes every check before changing anything, so a refused move leaves both elements as they were.
// The order of the checks decides which sense the initiator sees when several apply.
changer::reply changer::move_medium(const std::uint8_t* cdb) {
    const std::uint16_t transport = std::uint16_t(scsi::get_be16(cdb + el::kMoveTransport));
    element* from = find(std::uint16_t(scsi::get_be16(cdb + el::kMoveSource)));
    element* to = find(std::uint16_t(scsi::get_be16(cdb + el::kMoveDestination)));
    // Address 0 names the default transport; the picker itself holds a
    // medium only on its way.
    const element* picker = transport == 0 ? &elements_.front() : find(transport);
    if (picker == nullptr || picker->type != el::kTransport || from == nullptr || to == nullptr ||
        from->type == el::kTransport || to->type == el::kTransport)
        return refuse(scsi::key::kIllegalRequest, scsi::asc::kAddressOutOfRange, scsi::asc::kqInvalidElement);
    if (cdb[el::kMoveFlags] & 0x01) return refuse(scsi::key::kIllegalRequest, scsi::asc::kInvalidField, 0);
    if (!from->held) return refuse(scsi::key::kIllegalRequest, scsi::asc::kMediumPosition, scsi::asc::kqSourceEmpty);
    // Has to come before the destination check, which would otherwise find the medium itself and
    // report the element as full.
    if (from == to) return reply{};
    if (to->held) return refuse(scsi::key::kIllegalRequest, scsi::asc::kMediumPosition, scsi::asc::kqDestinationFull);
    if (from->drive && from->drive->medium_loaded())
        return refuse(scsi::key::kIllegalRequest, scsi::asc::kRemovalPrevented, scsi::asc::kqMediumRemovalPrevented);
    // The destination drive takes the medium before the source gives it up: if the image cannot be
    // opened, the medium is still recorded where it was. For a move from drive to drive, both have
    // the image open for a moment.
    if (to->drive) {
        std::string error;
        // The image was checked when the bus was loaded; one changed since
        // cannot be threaded.
        if (!to->drive->insert_medium(from->held->image, error))
            return refuse(scsi::key::kHardwareError, scsi::asc::kInternalFailure, 0);
    }
    if (from->drive) from->drive->remove_medium();
    // The source address travels with the medium and names only its last stop: after slot 1024 to
    // drive 256 and on to slot 1025, that slot reports 256. A moved-from optional still counts as
    // filled, hence the explicit reset of held.
    to->held = std::move(from->held);
    to->source = from->address;
    from->held.reset();
    from->source.reset();
    return reply{};
}

// Vendor and product are cut to their INQUIRY field widths and followed by the unit serial number,
// or by the plain serial when none is configured. An element without a bound drive yields an empty
// string.
std::string changer::identifier(const element& e) const {
    if (e.drive == nullptr) return {};
    const device_config& c = e.drive->config();
    return c.vendor.substr(0, scsi::inquiry::kVendorLength) + c.product.substr(0, scsi::inquiry::kProductLength) +
           (c.unit_serial.empty() ? c.serial : c.unit_serial);
}

// Builds the whole answer, one page for each element type that has matches, and leaves the cut to
// the allocation length to sim_device::changer_command. The byte counts in the headers therefore
// describe the full report even when less is delivered.
changer::reply changer::read_element_status(const std::uint8_t* cdb) {
    const std::uint8_t type = cdb[el::kStatusType] & el::kTypeMask;
    const bool voltag = cdb[el::kStatusType] & el::kVoltag;
    const std::uint16_t start = std::uint16_t(scsi::get_be16(cdb + el::kStatusStart));
    const std::uint32_t count = scsi::get_be16(cdb + el::kStatusCount);
    const bool dvcid = cdb[el::kStatusFlags] & el::kDvcid;
    if (type > el::kDataTransfer) return refuse(scsi::key::kIllegalRequest, scsi::asc::kInvalidField, 0);

    reply r;
    r.data.assign(el::kHeaderLength, 0);
    std::uint32_t reported = 0;
    std::uint32_t lowest = 0xFFFF;
    for (std::uint8_t t = el::kTransport; t <= el::kDataTransfer; ++t) {
        if (type != el::kAll && type != t) continue;
        std::vector<const element*> page;
        std::size_t id_length = 0;
        // The count limits elements over all pages together. Asking for two elements of all types
        // from address 0 gives the transport on one page (reported 1), then the first slot, where
        // 1 + 1 reaches the limit.
        for (const auto& e : elements_)
            if (e.type == t && e.address >= start && reported + page.size() < count) {
                page.push_back(&e);
                id_length = std::max(id_length, identifier(e).size());
            }
        if (page.empty()) continue;
        // Every descriptor of a page has the same length; identifiers are
        // blank-padded to the longest.
        const bool with_id = dvcid && t == el::kDataTransfer;
        const std::size_t length = el::kDescriptorBase + (voltag ? el::kVolumeTagLength : 0) +
                                   (with_id ? el::kIdHeaderLength + id_length : 0);
        // Zero-filled, so the fields skipped below, such as the source address of an element
        // without one or the tag of an empty slot, read as absent.
        std::vector<std::uint8_t> p(el::kPageHeaderLength + length * page.size(), 0);
        p[el::kPageType] = t;
        p[el::kPageFlags] = voltag ? el::kPvoltag : 0;
        scsi::put_be16(p.data() + el::kPageDescriptorLength, std::uint32_t(length));
        scsi::put_be24(p.data() + el::kPageBytes, std::uint32_t(length * page.size()));
        std::uint8_t* d = p.data() + el::kPageHeaderLength;
        for (const element* e : page) {
            scsi::put_be16(d + el::kAddress, e->address);
            lowest = std::min<std::uint32_t>(lowest, e->address);
            d[el::kFlags] = std::uint8_t((e->held ? el::kFull : 0) | (t == el::kTransport ? 0 : el::kAccess));
            if (e->drive) {
                d[el::kBusFlags] = el::kIdValid | el::kLuValid;  // LUN 0
                d[el::kBusAddress] = e->drive->target();
            }
            if (e->source) {
                d[el::kSourceFlags] = el::kSvalid;
                scsi::put_be16(d + el::kSource, *e->source);
            }
            std::size_t at = el::kDescriptorBase;
            if (voltag) {
                // A medium without a label has a blank tag; an empty element none.
                if (e->held) {
                    std::fill_n(d + at, el::kVolumeIdentifierLength, ' ');
                    std::copy(e->held->barcode.begin(), e->held->barcode.end(), d + at);
                }
                at += el::kVolumeTagLength;
            }
            if (with_id) {
                std::string id = identifier(*e);
                id.resize(id_length, ' ');
                d[at + el::kIdCodeSet] = el::kCodeSetAscii;
                d[at + el::kIdType] = el::kIdT10Vendor;
                d[at + el::kIdLength] = std::uint8_t(id_length);
                std::copy(id.begin(), id.end(), d + at + el::kIdHeaderLength);
            }
            d += length;
        }
        reported += std::uint32_t(page.size());
        r.data.insert(r.data.end(), p.begin(), p.end());
    }
    // Asking for elements and matching none is an error, while a count of zero is a valid request
    // answered with the bare header.
    if (reported == 0 && count != 0)
        return refuse(scsi::key::kIllegalRequest, scsi::asc::kAddressOutOfRange, scsi::asc::kqInvalidElement);
    scsi::put_be16(r.data.data() + el::kHeaderFirst, reported ? lowest : 0);
    scsi::put_be16(r.data.data() + el::kHeaderCount, reported);
    // Like the page's byte count, this one leaves out the header that carries it.
    scsi::put_be24(r.data.data() + el::kHeaderBytes, std::uint32_t(r.data.size() - el::kHeaderLength));
    return r;
}

}  // namespace sim
