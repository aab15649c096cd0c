// SPDX-License-Identifier: MIT
#include "manager/sim/sim_device.h"

#include <algorithm>
#include <cstring>

#include "common/scsi_defs.h"

namespace sim {
namespace {

constexpr std::uint8_t kUnstableFlip = 0xFF;              // XORed into one byte of an unstable block
constexpr std::uint32_t kFixedOnlyLength = 512;           // a fixed-only drive's block length unless given

// Names the opcodes that execute passes on to the readiness check and its final switch. An opcode
// added there but not here is rejected as invalid before it gets that far.
bool media_command(std::uint8_t opcode) {
    return opcode == scsi::op::kTestUnitReady || opcode == scsi::op::kRewind || opcode == scsi::op::kRead6 ||
           opcode == scsi::op::kReadPosition || opcode == scsi::op::kSpace6 || opcode == scsi::op::kLocate10;
}

// Returns the first fault listed for the block, or null. The pointer leads into the
// configuration's vector, so it is good only while that vector is unchanged.
template <class Fault>
const Fault* fault_at(const std::vector<Fault>& faults, std::uint64_t block) {
    for (const auto& f : faults)
        if (f.block == block) return &f;
    return nullptr;
}

}  // namespace

// Sets up the state in which the drive powers on; the tape image is opened later by load, because
// a constructor could not report the failure.
sim_device::sim_device(const device_config& cfg) : cfg_(cfg), fails_left_(cfg.fail) {
    if (cfg.changer) changer_ = std::make_unique<changer>(cfg.elements);
    tests_not_ready_ = cfg.not_ready_first;
    // A drive that knows only fixed blocks has a length from the start.
    block_length_ = cfg.block_length != 0 || !cfg.fixed_only ? cfg.block_length : kFixedOnlyLength;
    density_ = cfg.density;
    buffered_mode_ = cfg.buffered_mode;
    // Only blocks whose behaviour depends on earlier reads get a history entry, and the read
    // methods never add one. A `once` fault without its entry would look like a first read every
    // time and never stop firing.
    for (const auto& f : cfg.marginal_at) history_[f.block];
    for (const auto& f : cfg.short_at)
        if (f.once) history_[f.block];
    for (auto block : cfg.unstable_at) history_[block];
    if (cfg.attention_on_load && cfg.type == 1 && !cfg.image.empty()) {
        attention_ = true;
        attention_asc_ = scsi::asc::kMediumChanged;
    }
}

// Succeeds without opening anything for a device that is no tape drive and for a drive that starts
// empty.
bool sim_device::load(std::string& error) {
    if (cfg_.type != 1 || cfg_.image.empty()) return true;
    return image_.open(cfg_.image, error);
}

// Opens the image first, so that on failure the position and the readiness state are untouched. On
// success the drive starts over at the beginning of the tape, and sense kept for the previous
// medium is dropped.
bool sim_device::insert_medium(const std::string& image, std::string& error) {
    if (!image_.open(image, error)) return false;
    offset_ = position_ = 0;
    unloaded_ = gone_not_ready_ = false;
    has_pending_ = false;
    // While the drive is loading it answers NOT READY, and the medium-changed attention is held
    // back until the countdown in execute ends. With no loading phase the attention is due at
    // once.
    tests_not_ready_ = cfg_.loading;
    attention_when_ready_ = tests_not_ready_ > 0;
    if (!attention_when_ready_) {
        attention_ = true;
        attention_asc_ = scsi::asc::kMediumChanged;
    }
    return true;
}

// Counterpart of insert_medium, called by the changer once a move is certain to succeed. It also
// ends a loading countdown, so that no attention is raised later for a tape that has gone.
void sim_device::remove_medium() {
    image_.close();
    offset_ = position_ = 0;
    unloaded_ = attention_when_ready_ = false;
    tests_not_ready_ = 0;
}

// Asked before the command is executed, so position_ is still the block at which a READ would
// begin. A fixed-block READ that merely passes over such a block later does not hang.
bool sim_device::hangs(const scsimgr::command& cmd) const {
    const std::uint8_t opcode = cmd.cdb[0];
    if (std::find(cfg_.hang.begin(), cfg_.hang.end(), opcode) != cfg_.hang.end()) return true;
    return opcode == scsi::op::kRead6 && cfg_.hang_read_at.count(position_) != 0;
}

// An IMMED REWIND or LOCATE gets its status without waiting for the motion. For the rest, an entry
// for the opcode overrides the general latency even when it is zero: with latency 0.5 and REWIND
// set to 0, a REWIND completes at once.
double sim_device::latency(const scsimgr::command& cmd) const {
    const std::uint8_t opcode = cmd.cdb[0];
    if (opcode == scsi::op::kRewind && (cmd.cdb[1] & scsi::cdb::kImmed)) return 0;
    if (opcode == scsi::op::kLocate10 && (cmd.cdb[1] & scsi::cdb::kImmed)) return 0;
    auto it = cfg_.command_latency.find(opcode);
    return it != cfg_.command_latency.end() ? it->second : cfg_.latency;
}

// Has to be true whenever hangs could return true or latency a positive value: the adapter asks
// this once, when the device is added, and if no device says yes it runs commands without
// consulting either of them.
bool sim_device::may_delay() const {
    return !cfg_.hang.empty() || !cfg_.hang_read_at.empty() || cfg_.latency > 0 ||
           std::any_of(cfg_.command_latency.begin(), cfg_.command_latency.end(),
                       [](const auto& l) { return l.second > 0; });
}

// Ends the stored sense and normally rewinds. The adapter removes the device's waiting commands
// itself, so nothing queued needs attention here.
void sim_device::reset() {
    has_pending_ = false;
    if (!cfg_.reset_keeps_position) offset_ = position_ = 0;
    if (cfg_.attention_on_reset) {
        attention_ = true;
        attention_asc_ = scsi::asc::kResetOccurred;
    }
}

scsimgr::result sim_device::good(std::uint32_t transferred) {
    scsimgr::result r;
    r.outcome = scsimgr::result::kind::good;
    r.target_status = scsi::status::kGood;
    r.transferred = transferred;
    return r;
}

// Copies no more than the command's buffer holds and reports that number. Without a buffer nothing
// is copied and the transfer count is 0.
scsimgr::result sim_device::answer(const scsimgr::command& cmd, const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t n = cmd.data ? std::min(length, cmd.data_len) : 0;
    if (n) std::memcpy(cmd.data, data, n);
    return good(n);
}

scsimgr::result sim_device::illegal(std::uint8_t asc) {
    sense s;
    s.key = scsi::key::kIllegalRequest;
    s.asc = asc;
    return check(s);
}

// Used when the image itself cannot be read; `transferred` tells how many bytes had reached the
// buffer before that.
scsimgr::result sim_device::internal_failure(std::uint32_t transferred) {
    sense s;
    s.key = scsi::key::kHardwareError;
    s.asc = scsi::asc::kInternalFailure;
    scsimgr::result r = check(s);
    r.transferred = transferred;
    return r;
}

// The single place where a CHECK CONDITION is built. The sense goes both into the result and into
// pending_, so an initiator that ignores the first copy can still fetch it with REQUEST SENSE.
scsimgr::result sim_device::check(const sense& s) {
    scsimgr::result r;
    r.outcome = scsimgr::result::kind::check_condition;
    r.target_status = scsi::status::kCheckCondition;
    std::uint8_t* b = r.sense;
    b[scsi::sense::kResponse] = scsi::sense::kCurrent | (s.valid ? scsi::sense::kValid : 0);
    b[scsi::sense::kFlagsKey] = std::uint8_t(s.key | (s.filemark ? scsi::sense::kFilemark : 0) |
                                             (s.eom ? scsi::sense::kEom : 0) | (s.ili ? scsi::sense::kIli : 0));
    scsi::put_be32(b + scsi::sense::kInformation, std::uint32_t(s.information));
    // The additional length counts only the bytes behind the length byte itself.
    b[scsi::sense::kAdditionalLength] = scsi::sense::kFixedLength - (scsi::sense::kAdditionalLength + 1);
    b[scsi::sense::kAsc] = s.asc;
    b[scsi::sense::kAscq] = s.ascq;
    r.sense_len = scsi::sense::kFixedLength;
    // Contingent allegiance: the same sense waits for a REQUEST SENSE.
    std::memcpy(pending_, b, scsi::sense::kFixedLength);
    has_pending_ = true;
    return r;
}

// Fills `s` with the reason and returns true if the medium cannot be used. The order matters: a
// missing or unloaded tape is reported ahead of a loading one. It never lowers the loading count;
// execute does that.
bool sim_device::not_ready(sense& s) {
    s = sense{};
    s.key = scsi::key::kNotReady;
    if (!image_.is_open() || unloaded_) {
        s.asc = scsi::asc::kNoMedium;
        return true;
    }
    if (tests_not_ready_ > 0) {
        s.asc = scsi::asc::kNotReady;
        s.ascq = 0x01;
        return true;
    }
    // The state is sticky: once the tape has reached the configured block, the drive stays not
    // ready even after a rewind, until insert_medium clears it.
    if (cfg_.not_ready_at >= 0 && position_ >= std::uint64_t(cfg_.not_ready_at)) gone_not_ready_ = true;
    if (gone_not_ready_) {
        s.asc = scsi::asc::kNotReady;
        s.ascq = 0x00;
        return true;
    }
    return false;
}

// Runs one command to its end and moves the tape as it goes. The order of the checks is the
// drive's priority: unit attention, configured failures, commands that need no tape, and last
// those that need a ready medium.
scsimgr::result sim_device::execute(const scsimgr::command& cmd) {
    const std::uint8_t opcode = cmd.cdb[0];
    // Handled before has_pending_ is cleared, since this command is the one that reads the stored
    // sense.
    if (opcode == scsi::op::kRequestSense) return request_sense(cmd);
    has_pending_ = false;  // any other command ends the contingent allegiance

    sense s;
    // The attention is reported once and the command that meets it is not carried out. INQUIRY
    // neither reports nor clears it. Since this comes before the failure count, a command refused
    // here uses up none of its configured failures.
    if (attention_ && opcode != scsi::op::kInquiry) {
        attention_ = false;
        s.key = scsi::key::kUnitAttention;
        s.asc = attention_asc_;
        return check(s);
    }
    auto f = fails_left_.find(opcode);
    // A positive count fails that many commands and then stops: with 2, the third one runs. A
    // negative count is never lowered, so the opcode fails for good.
    if (f != fails_left_.end() && f->second != 0) {
        if (f->second > 0) --f->second;
        s.key = scsi::key::kHardwareError;
        s.asc = scsi::asc::kInternalFailure;
        return check(s);
    }
    if (opcode == scsi::op::kInquiry) return inquiry(cmd);
    if (changer_ && (opcode == scsi::op::kMoveMedium || opcode == scsi::op::kReadElementStatus ||
                     opcode == scsi::op::kInitializeElementStatus))
        return changer_command(cmd);
    // Type 1 is a tape drive. Other devices answer TEST UNIT READY here, besides INQUIRY and, for
    // a changer, its own commands handled above.
    if (cfg_.type != 1) {
        if (opcode == scsi::op::kTestUnitReady) return good();
        s.key = scsi::key::kIllegalRequest;
        s.asc = scsi::asc::kInvalidOpcode;
        return check(s);
    }
    // The limits are the drive's, not the tape's: no tape needed.
    if (opcode == scsi::op::kReadBlockLimits) return read_block_limits(cmd);
    if (opcode == scsi::op::kModeSense6) return mode_sense(cmd);
    if (opcode == scsi::op::kModeSelect6) return mode_select(cmd);
    // Has to be reached without the readiness check, because a LOAD is what makes an unloaded tape
    // ready again.
    if (opcode == scsi::op::kStartStopUnit) return load_unload(cmd);
    if (!media_command(opcode)) {
        s.key = scsi::key::kIllegalRequest;
        s.asc = scsi::asc::kInvalidOpcode;
        return check(s);
    }
    if (opcode == scsi::op::kReadPosition && cfg_.position == position_answer::none) {
        // A drive without the command rejects it whatever its state.
        s.key = scsi::key::kIllegalRequest;
        s.asc = scsi::asc::kInvalidOpcode;
        return check(s);
    }
    if (not_ready(s)) {
        // Only TEST UNIT READY moves the loading on, and the answer already in `s` still says not
        // ready. With a count of 2 after an insertion, two tests report NOT READY, the third gets
        // the medium-changed attention and the fourth succeeds.
        if (opcode == scsi::op::kTestUnitReady && tests_not_ready_ > 0 && --tests_not_ready_ == 0 &&
            attention_when_ready_) {
            attention_when_ready_ = false;
            attention_ = true;
            attention_asc_ = scsi::asc::kMediumChanged;
        }
        return check(s);
    }
    switch (opcode) {
    case scsi::op::kTestUnitReady:
        return good();
    case scsi::op::kRewind:
        offset_ = position_ = 0;
        return good();
    case scsi::op::kReadPosition:
        return read_position(cmd);
    case scsi::op::kSpace6:
        return space(cmd);
    case scsi::op::kLocate10:
        return locate(cmd);
    // Only READ(6) is left: media_command has let nothing else through.
    default:
        return read(cmd);
    }
}

// Reports sense as data with GOOD status. A waiting unit attention comes first, then the stored
// sense, then the drive's present readiness; with none of these the answer says no sense.
scsimgr::result sim_device::request_sense(const scsimgr::command& cmd) {
    // Repeats the failure check of execute, which this command leaves before reaching it.
    auto f = fails_left_.find(scsi::op::kRequestSense);
    if (f != fails_left_.end() && f->second != 0) {
        if (f->second > 0) --f->second;
        sense s;
        s.key = scsi::key::kHardwareError;
        s.asc = scsi::asc::kInternalFailure;
        return check(s);
    }
    std::uint8_t data[scsi::sense::kFixedLength] = {};
    data[scsi::sense::kResponse] = scsi::sense::kCurrent;
    data[scsi::sense::kAdditionalLength] = scsi::sense::kFixedLength - (scsi::sense::kAdditionalLength + 1);
    if (attention_) {
        attention_ = false;
        data[scsi::sense::kFlagsKey] = scsi::key::kUnitAttention;
        data[scsi::sense::kAsc] = attention_asc_;
    } else if (has_pending_) {
        std::memcpy(data, pending_, scsi::sense::kFixedLength);
    } else if (cfg_.type == 1) {
        sense s;
        if (not_ready(s)) {
            data[scsi::sense::kFlagsKey] = s.key;
            data[scsi::sense::kAsc] = s.asc;
            data[scsi::sense::kAscq] = s.ascq;
        }
    }
    // Stored sense can be fetched once, and it is also dropped when an attention was reported in
    // its place.
    has_pending_ = false;
    std::uint32_t n = std::min<std::uint32_t>({cmd.cdb[scsi::cdb::kAllocationLength6], scsi::sense::kFixedLength, cmd.data_len});
    if (cmd.data) std::memcpy(cmd.data, data, n);
    return good(cmd.data ? n : 0);
}

// Works without a tape and in any readiness state. A page code is valid only together with EVPD,
// and EVPD only on a drive configured to have such pages.
scsimgr::result sim_device::inquiry(const scsimgr::command& cmd) {
    if ((cmd.cdb[1] & scsi::inquiry::kEvpd) && cfg_.vpd) return vpd_page(cmd);
    if ((cmd.cdb[1] & scsi::inquiry::kEvpd) || cmd.cdb[2] != 0) {
        sense s;
        s.key = scsi::key::kIllegalRequest;
        s.asc = scsi::asc::kInvalidField;
        return check(s);
    }
    std::uint8_t data[256] = {};
    namespace inq = scsi::inquiry;
    data[inq::kDeviceType] = cfg_.type;
    data[inq::kRemovable] =
        cfg_.type == scsi::device::kSequential || cfg_.type == scsi::device::kCdrom ? inq::kRemovableBit : 0;
    data[inq::kVersion] = cfg_.version;
    data[inq::kResponseFormat] = (cfg_.version & inq::kVersionMask) >= 2 ? 2 : 1;
    // The length excludes the bytes up to and including this field, so a 36-byte response carries
    // 31.
    data[inq::kAdditionalLength] = std::uint8_t(cfg_.response_length - (inq::kAdditionalLength + 1));
    // These copies take the full field width whatever the string's length, so the configured
    // strings have to be padded to at least that width beforehand.
    std::memcpy(data + inq::kVendor, cfg_.vendor.data(), inq::kVendorLength);
    std::memcpy(data + inq::kProduct, cfg_.product.data(), inq::kProductLength);
    std::memcpy(data + inq::kRevision, cfg_.revision.data(), inq::kRevisionLength);
    std::memcpy(data + inq::kSerial, cfg_.serial.data(), inq::kSerialLength);
    std::uint32_t n = std::min<std::uint32_t>({cmd.cdb[scsi::cdb::kAllocationLength6], cfg_.response_length, cmd.data_len});
    if (cmd.data) std::memcpy(cmd.data, data, n);
    return good(cmd.data ? n : 0);
}

// Serves two pages, the list of supported pages and the unit serial number; any other code is an
// invalid field. A page added here belongs in the list as well.
scsimgr::result sim_device::vpd_page(const scsimgr::command& cmd) {
    std::uint8_t data[scsi::inquiry::kVpdData + scsi::inquiry::kVpdMaxPageLength] = {};
    const std::uint8_t page = cmd.cdb[scsi::inquiry::kCdbPageCode];
    data[scsi::inquiry::kDeviceType] = cfg_.type;
    data[scsi::inquiry::kVpdPageCode] = page;
    std::size_t length;
    if (page == scsi::inquiry::kPageSupported) {
        const std::uint8_t pages[] = {scsi::inquiry::kPageSupported, scsi::inquiry::kPageUnitSerial};
        std::memcpy(data + scsi::inquiry::kVpdData, pages, sizeof pages);
        length = sizeof pages;
    } else if (page == scsi::inquiry::kPageUnitSerial) {
        const std::string& serial = cfg_.unit_serial.empty() ? cfg_.serial : cfg_.unit_serial;
        // The serial is cut to what the local buffer can hold, which also bounds the length
        // reported in the page header.
        length = std::min<std::size_t>(serial.size(), sizeof data - scsi::inquiry::kVpdData);
        std::memcpy(data + scsi::inquiry::kVpdData, serial.data(), length);
    } else {
        return illegal(scsi::asc::kInvalidField);
    }
    scsi::put_be16(data + scsi::inquiry::kVpdPageLength, std::uint32_t(length));
    return answer(cmd, data, std::min<std::uint32_t>(cmd.cdb[scsi::cdb::kAllocationLength6],
                                                     std::uint32_t(scsi::inquiry::kVpdData + length)));
}

scsimgr::result sim_device::read_block_limits(const scsimgr::command& cmd) {
    std::uint8_t data[scsi::block_limits::kLength] = {};  // byte 0, the granularity: 0
    scsi::put_be24(data + scsi::block_limits::kMaximum, cfg_.max_block);
    scsi::put_be16(data + scsi::block_limits::kMinimum, cfg_.min_block);
    return answer(cmd, data, scsi::block_limits::kLength);
}

// Reports the current density, block length and buffered mode, which an earlier mode_select may
// have changed from the configured ones.
scsimgr::result sim_device::mode_sense(const scsimgr::command& cmd) {
    namespace m = scsi::mode;
    if (!cfg_.mode_sense) return illegal(scsi::asc::kInvalidOpcode);
    // Page 0 (no page) and 0x3F (every page: this drive has none) give the
    // header and the block descriptor; any other page is not served.
    const std::uint8_t page = cmd.cdb[m::kCdbPage] & 0x3F;
    if (page != 0 && page != 0x3F) return illegal(scsi::asc::kInvalidField);
    const bool descriptor = !(cmd.cdb[m::kCdbFlags] & m::kDbd);
    std::uint8_t data[m::kParameterLength] = {};
    const std::size_t length = descriptor ? m::kParameterLength : m::kHeaderLength;
    // The data length does not count its own byte: header and descriptor, 4 + 8 = 12 bytes, report
    // 11. It describes the full answer even if the allocation length cuts it short.
    data[m::kDataLength] = std::uint8_t(length - 1);
    data[m::kMediumType] = cfg_.medium_type;
    data[m::kDeviceSpecific] = std::uint8_t((cfg_.write_protected ? m::kWriteProtect : 0) |
                                            (buffered_mode_ << m::kBufferedModeShift & m::kBufferedModeMask));
    if (descriptor) {
        data[m::kDescriptorLength] = m::kDescriptorSize;
        data[m::kHeaderLength + m::kDensityCode] = density_;
        scsi::put_be24(data + m::kHeaderLength + m::kBlockLength, block_length_);
    }
    return answer(cmd, data, std::min<std::uint32_t>(cmd.cdb[m::kCdbLength], std::uint32_t(length)));
}

// Works on local copies and stores them only when every check has passed, so a rejected parameter
// list leaves the drive's settings as they were.
scsimgr::result sim_device::mode_select(const scsimgr::command& cmd) {
    namespace m = scsi::mode;
    const std::uint32_t n = std::min<std::uint32_t>(cmd.cdb[m::kCdbLength], cmd.data ? cmd.data_len : 0);
    // An empty parameter list changes nothing and succeeds, even on a drive that accepts no MODE
    // SELECT data.
    if (n == 0) return good();
    if (!cfg_.mode_select || n < m::kHeaderLength) return illegal(scsi::asc::kInvalidParameter);
    const std::uint8_t* p = cmd.data;
    const std::uint8_t buffered = (p[m::kDeviceSpecific] & m::kBufferedModeMask) >> m::kBufferedModeShift;
    std::uint32_t length = block_length_;
    std::uint8_t density = density_;
    if (p[m::kDescriptorLength] != 0) {
        if (p[m::kDescriptorLength] != m::kDescriptorSize || n < m::kParameterLength)
            return illegal(scsi::asc::kInvalidParameter);
        const std::uint8_t* d = p + m::kHeaderLength;
        length = scsi::get_be24(d + m::kBlockLength);
        // Density 0 keeps the drive's own.
        if (d[m::kDensityCode] != 0) density = d[m::kDensityCode];
        // A maximum of 0 means no upper limit. Length 0 selects variable-block mode, which a
        // fixed-only drive refuses; any other length has to lie within the limits, both ends
        // included.
        const bool too_long = cfg_.max_block != 0 && length > cfg_.max_block;
        if ((length == 0 && cfg_.fixed_only) || (length != 0 && (length < cfg_.min_block || too_long)))
            return illegal(scsi::asc::kInvalidParameter);
    }
    block_length_ = length;
    density_ = density;
    buffered_mode_ = buffered;
    return good();
}

scsimgr::result sim_device::load_unload(const scsimgr::command& cmd) {
    sense s;
    if (!image_.is_open()) {
        s.key = scsi::key::kNotReady;
        s.asc = scsi::asc::kNoMedium;
        return check(s);
    }
    // Either way the tape goes to its beginning; unloaded it stays in the
    // drive, ready to be taken out, until a LOAD threads it again.
    offset_ = position_ = 0;
    unloaded_ = !(cmd.cdb[scsi::cdb::kLoadFlags] & scsi::cdb::kLoad);
    if (unloaded_) {
        // An unload cuts a loading phase short, so no medium-changed attention comes due for it
        // later.
        tests_not_ready_ = 0;
        attention_when_ready_ = false;
    }
    return good();
}

scsimgr::result sim_device::changer_command(const scsimgr::command& cmd) {
    changer::reply r;
    switch (cmd.cdb[0]) {
    case scsi::op::kMoveMedium:
        r = changer_->move_medium(cmd.cdb);
        break;
    case scsi::op::kReadElementStatus:
        r = changer_->read_element_status(cmd.cdb);
        break;
    default:
        return good();  // the inventory is always known: nothing to scan
    }
    if (!r.good) {
        sense s;
        s.key = r.key;
        s.asc = r.asc;
        s.ascq = r.ascq;
        return check(s);
    }
    const std::uint32_t allocation = scsi::get_be24(cmd.cdb + scsi::element::kStatusAllocation);
    // A successful move has no data, so the minimum is 0 whatever its CDB holds at the allocation
    // offset. For element status the smallest of the allocation length, the report and the
    // device's own limit decides.
    return answer(cmd, r.data.data(),
                  std::min({allocation, std::uint32_t(r.data.size()), cfg_.elements.status_bytes}));
}

// The form `none` never gets here, as execute rejects the command first. by_version is resolved to
// one of the two real layouts, long for SCSI-2 and later, short for older drives.
scsimgr::result sim_device::read_position(const scsimgr::command& cmd) {
    std::uint8_t data[scsi::position::kLength] = {};
    position_answer form = cfg_.position;
    if (form == position_answer::by_version)
        form = (cfg_.version & scsi::inquiry::kVersionMask) >= 2 ? position_answer::scsi2 : position_answer::short_form;
    // This form says only that the position is unknown and leaves the block numbers zero.
    if (form == position_answer::bpu) {
        data[scsi::position::kFlags] = scsi::position::kBpu;
    } else if (form == position_answer::scsi2) {
        if (position_ == 0) data[scsi::position::kFlags] = scsi::position::kBop;
        // First and last block are equal because the drive holds no blocks in a buffer between
        // host and tape.
        scsi::put_be32(data + scsi::position::kFirstBlock, std::uint32_t(position_));
        scsi::put_be32(data + scsi::position::kLastBlock, std::uint32_t(position_));
    } else {
        scsi::put_be24(data + scsi::position::kShortBlock, std::uint32_t(position_));
    }
    std::uint32_t n = std::min<std::uint32_t>(scsi::position::kLength, cmd.data_len);
    if (cmd.data) std::memcpy(cmd.data, data, n);
    return good(cmd.data ? n : 0);
}

// Moves past one item for faults that are raised before the image is looked at. At the end of the
// data, or if the item cannot be read, the tape stays put and the fault is reported all the same.
void sim_device::pass_item() {
    tape_image::item it;
    std::string ignored;
    if (image_.item_at(offset_, it, ignored) && it.kind != tape_image::item_kind::end) {
        offset_ = it.next;
        ++position_;
    }
}

// A variable-length READ takes one item. offset_ is the byte place in the image and position_ the
// item number, tapemarks included; they have to move together, or READ POSITION and the block
// faults would no longer match the data.
scsimgr::result sim_device::read(const scsimgr::command& cmd) {
    sense s;
    if (cmd.cdb[1] & scsi::cdb::kReadFixed) return read_fixed(cmd);
    // A drive that knows only fixed blocks takes no variable-length READ.
    if (cfg_.fixed_only) return illegal(scsi::asc::kInvalidField);
    const std::uint32_t request = scsi::get_be24(cmd.cdb + 2);
    // A zero-length READ succeeds before any fault is considered and moves nothing.
    if (request == 0) return good();
    const std::int32_t residue = std::int32_t(request);

    for (const auto& f : cfg_.sense_at) {
        if (f.block != position_) continue;
        s.key = f.key;
        s.asc = f.asc;
        s.ascq = f.ascq;
        s.valid = true;
        s.information = residue;
        // A medium error leaves the tape behind the unreadable block, as a
        // bad record does; other failures do not move it.
        if (f.key == scsi::key::kMediumError) pass_item();
        return check(s);
    }

    auto h = history_.find(position_);
    block_history* history = h != history_.end() ? &h->second : nullptr;
    // Counts attempts, including those that fail below. With `failures` 2, attempts 0 and 1 report
    // a medium error and the third goes through. Blocks without a history entry always count as
    // unread.
    const unsigned reads_before = history ? history->reads++ : 0;
    if (const marginal_fault* m = fault_at(cfg_.marginal_at, position_); m && reads_before < m->failures) {
        s.key = scsi::key::kMediumError;
        s.asc = scsi::asc::kUnrecoveredRead;
        s.valid = true;
        s.information = residue;
        pass_item();
        return check(s);
    }

    tape_image::item it;
    std::string error;
    if (!image_.item_at(offset_, it, error)) return internal_failure();
    // A chosen sense replaces whatever the READ would report; data and tape
    // motion stay those of the plain READ.
    const read_sense_fault* chosen = fault_at(cfg_.read_sense_at, position_);
    // Call only when `chosen` is not null. The tape motion is done by the caller beforehand.
    auto chosen_sense = [&](std::uint32_t transferred) {
        sense c;
        c.key = chosen->key;
        c.asc = chosen->asc;
        c.ascq = chosen->ascq;
        c.filemark = chosen->filemark;
        c.eom = chosen->eom;
        c.ili = chosen->ili;
        c.valid = chosen->valid;
        c.information = chosen->information;
        scsimgr::result r = check(c);
        r.transferred = transferred;
        return r;
    };
    switch (it.kind) {
    case tape_image::item_kind::end:
        // At the end of the data the tape does not move, so repeated READs keep giving the same
        // answer. Tapemarks and bad records, in contrast, are passed before they are reported.
        if (chosen) return chosen_sense(0);
        s.key = scsi::key::kBlankCheck;
        s.ascq = scsi::asc::kqEndOfData;
        s.eom = true;
        s.valid = true;
        s.information = residue;
        return check(s);
    case tape_image::item_kind::tapemark:
        offset_ = it.next;
        ++position_;
        if (chosen) return chosen_sense(0);
        s.key = scsi::key::kNoSense;
        s.ascq = scsi::asc::kqFilemark;
        s.filemark = true;
        s.valid = true;
        s.information = residue;
        return check(s);
    case tape_image::item_kind::bad:
        offset_ = it.next;
        ++position_;
        if (chosen) return chosen_sense(0);
        s.key = scsi::key::kMediumError;
        s.asc = scsi::asc::kUnrecoveredRead;
        s.valid = true;
        s.information = residue;
        return check(s);
    case tape_image::item_kind::data:
        break;
    }

    // Counts only attempts that got as far as the data, unlike `reads`. A marginal block that is
    // also unstable thus delivers its true bytes the first time it can be read.
    const unsigned data_reads_before = history ? history->data_reads++ : 0;
    const std::uint32_t n = cmd.data ? std::min({it.length, request, cmd.data_len}) : 0;
    std::uint32_t deliver = n;
    if (const short_fault* f = fault_at(cfg_.short_at, position_); f && (!f->once || data_reads_before == 0))
        deliver = std::min(deliver, f->bytes);
    std::uint32_t copied = 0;
    if (deliver && !image_.read_data(it, deliver, cmd.data, error, &copied)) return internal_failure(copied);
    // Each later read differs from the first (and from the one before it)
    // in one byte.
    if (deliver && data_reads_before > 0 && cfg_.unstable_at.count(position_))
        cmd.data[(data_reads_before - 1) % deliver] ^= kUnstableFlip;

    // Looked up before position_ moves on, since it belongs to the block just read.
    const bool recovered = cfg_.recovered_at.count(position_) != 0;
    offset_ = it.next;
    ++position_;
    if (chosen) return chosen_sense(deliver);
    // SILI suppresses the report of a wrong length but not that of a recovered error.
    const bool wrong_length = it.length != request && !(cmd.cdb[1] & scsi::cdb::kReadSili);
    if (!wrong_length && !recovered) return good(deliver);
    s.key = recovered ? scsi::key::kRecoveredError : scsi::key::kNoSense;
    if (recovered) {
        s.asc = scsi::asc::kRecoveredWithRetries;
        s.ascq = 0x01;
    }
    s.ili = wrong_length;
    s.valid = wrong_length;
    // Positive when the block is shorter than the request, negative when longer: asking for 1024
    // gives 224 for a block of 800 and -476 for one of 1500. The data delivered is still reported
    // with the check condition.
    s.information = std::int32_t(std::int64_t(request) - std::int64_t(it.length));
    scsimgr::result r = check(s);
    r.transferred = deliver;
    return r;
}

// Reads up to `count` blocks, placing each at its number times the block length in the buffer. It
// applies the same faults as read, but block by block, because the position changes within the
// command.
scsimgr::result sim_device::read_fixed(const scsimgr::command& cmd) {
    // A drive whose only block length is its limits' reads with it even in
    // variable-block mode.
    const std::uint32_t length = block_length_ != 0                  ? block_length_
                                 : cfg_.min_block == cfg_.max_block ? cfg_.min_block
                                                                    : 0;
    // With no fixed length in force the command has no meaning, and SILI is not accepted together
    // with FIXED.
    if (length == 0 || (cmd.cdb[1] & scsi::cdb::kReadSili)) return illegal(scsi::asc::kInvalidField);
    const std::uint32_t count = scsi::get_be24(cmd.cdb + scsi::cdb::kTransferLength6);
    if (count == 0) return good();
    const std::uint32_t room = cmd.data ? cmd.data_len : 0;
    std::uint32_t done = 0, transferred = 0;
    bool counting = true;  // a `short` block ends the bytes reported, not the transfer
    sense s;
    // The transfer stops at the first item that is no block of the length,
    // the information field counting the blocks not read.
    auto stop = [&](sense& with) {
        with.valid = true;
        with.information = std::int32_t(count - done);
        scsimgr::result r = check(with);
        r.transferred = transferred;
        return r;
    };
    std::string error;
    while (done < count) {
        // execute tested this only for the starting position; a long transfer can reach the block
        // midway. The flag keeps later commands not ready too.
        if (cfg_.not_ready_at >= 0 && position_ >= std::uint64_t(cfg_.not_ready_at)) {
            gone_not_ready_ = true;
            s.key = scsi::key::kNotReady;
            s.asc = scsi::asc::kNotReady;
            return stop(s);
        }
        if (const sense_fault* f = fault_at(cfg_.sense_at, position_)) {
            s.key = f->key;
            s.asc = f->asc;
            s.ascq = f->ascq;
            if (f->key == scsi::key::kMediumError) pass_item();
            return stop(s);
        }
        auto h = history_.find(position_);
        block_history* history = h != history_.end() ? &h->second : nullptr;
        const unsigned reads_before = history ? history->reads++ : 0;
        if (const marginal_fault* m = fault_at(cfg_.marginal_at, position_); m && reads_before < m->failures) {
            s.key = scsi::key::kMediumError;
            s.asc = scsi::asc::kUnrecoveredRead;
            pass_item();
            return stop(s);
        }
        tape_image::item it;
        if (!image_.item_at(offset_, it, error)) return internal_failure(transferred);
        switch (it.kind) {
        case tape_image::item_kind::end:
            s.key = scsi::key::kBlankCheck;
            s.ascq = scsi::asc::kqEndOfData;
            s.eom = true;
            return stop(s);
        case tape_image::item_kind::tapemark:
            offset_ = it.next;
            ++position_;
            s.key = scsi::key::kNoSense;
            s.ascq = scsi::asc::kqFilemark;
            s.filemark = true;
            return stop(s);
        case tape_image::item_kind::bad:
            offset_ = it.next;
            ++position_;
            s.key = scsi::key::kMediumError;
            s.asc = scsi::asc::kUnrecoveredRead;
            return stop(s);
        case tape_image::item_kind::data:
            break;
        }
        const unsigned data_reads_before = history ? history->data_reads++ : 0;
        // Computed in 64 bits, since a 24-bit count times the block length can exceed 32. With a
        // room of 1000 bytes and blocks of 512, the first block gets 512 bytes, the second 488 and
        // later ones none, while the tape still passes them all.
        const std::uint64_t at = std::uint64_t(done) * length;
        const std::uint32_t fits = at < room ? std::uint32_t(std::min<std::uint64_t>(room - at, length)) : 0;
        std::uint32_t deliver = std::min(it.length, fits);
        if (const short_fault* f = fault_at(cfg_.short_at, position_); f && (!f->once || data_reads_before == 0)) {
            deliver = std::min(deliver, f->bytes);
            // The short block's bytes are added here, because the addition after the copy is
            // skipped once counting is off. Later blocks are still read into their places but no
            // longer reported.
            if (counting) transferred += deliver;
            counting = false;
        }
        std::uint32_t copied = 0;
        if (deliver && !image_.read_data(it, deliver, cmd.data + at, error, &copied))
            return internal_failure(transferred + copied);
        if (deliver && data_reads_before > 0 && cfg_.unstable_at.count(position_))
            cmd.data[at + (data_reads_before - 1) % deliver] ^= kUnstableFlip;
        if (counting) transferred += deliver;
        const bool recovered = cfg_.recovered_at.count(position_) != 0;
        // Fetched while position_ still names this block; the sense is applied only after the
        // block has been counted.
        const read_sense_fault* chosen = fault_at(cfg_.read_sense_at, position_);
        offset_ = it.next;
        ++position_;
        // The tape is already past this block and its bytes are in `transferred`, but `done` is
        // left alone: with four blocks asked for and the second of another length, the information
        // field says 3.
        if (it.length != length) {
            // The block of another length is not counted among those read.
            s.ili = true;
            if (recovered) {
                s.key = scsi::key::kRecoveredError;
                s.asc = scsi::asc::kRecoveredWithRetries;
                s.ascq = scsi::asc::kqWithRetries;
            }
            return stop(s);
        }
        ++done;
        if (chosen) {
            // The chosen sense, after the block, as given.
            s.key = chosen->key;
            s.asc = chosen->asc;
            s.ascq = chosen->ascq;
            s.filemark = chosen->filemark;
            s.eom = chosen->eom;
            s.ili = chosen->ili;
            scsimgr::result r = check(s);
            // check has already stored its copy in pending_, so after the valid bit and the
            // information are changed here the copy is renewed; otherwise REQUEST SENSE would
            // return something else than the command did.
            std::uint8_t* b = r.sense;
            b[scsi::sense::kResponse] = scsi::sense::kCurrent | (chosen->valid ? scsi::sense::kValid : 0);
            scsi::put_be32(b + scsi::sense::kInformation, std::uint32_t(chosen->information));
            std::memcpy(pending_, b, scsi::sense::kFixedLength);
            r.transferred = transferred;
            return r;
        }
        // Unlike a block of the wrong length, a recovered one counts as read: if it is the second
        // of four, the transfer stops with 2 in the information field.
        if (recovered) {
            s.key = scsi::key::kRecoveredError;
            s.asc = scsi::asc::kRecoveredWithRetries;
            s.ascq = scsi::asc::kqWithRetries;
            return stop(s);
        }
    }
    return good(transferred);
}

// Moves item by item, so that it can stop at a tapemark or at either end of the tape with the
// exact remainder. Only the jump to the end of the data needs no walk. A count of 0 succeeds
// without motion.
scsimgr::result sim_device::space(const scsimgr::command& cmd) {
    const std::uint8_t code = cmd.cdb[1] & scsi::cdb::kSpaceCodeMask;
    if (code == scsi::cdb::kSpaceEndOfData) {
        offset_ = image_.end_offset();
        position_ = image_.item_count();
        return good();
    }
    if (code != scsi::cdb::kSpaceBlocks && code != scsi::cdb::kSpaceFilemarks) return illegal(scsi::asc::kInvalidField);
    // The count is a signed 24-bit number: negative spaces backwards.
    const std::uint32_t raw = scsi::get_be24(cmd.cdb + 2);
    // As an example, 0xFFFFFF has the sign bit set and becomes 16777215 - 16777216 = -1, one item
    // backwards.
    const std::int64_t count = (raw & scsi::cdb::kSpaceCountSign) ? std::int64_t(raw) - scsi::cdb::kSpaceCountModulus : std::int64_t(raw);
    const bool forward = count > 0;
    const std::int64_t want = forward ? count : -count;
    const bool blocks = code == scsi::cdb::kSpaceBlocks;
    std::int64_t done = 0;
    sense s;
    s.valid = true;
    tape_image::item it;
    std::string error;
    while (done < want) {
        // The information field holds what was not spaced, signed as the count.
        s.information = std::int32_t(forward ? want - done : done - want);
        if (!(forward ? image_.item_at(offset_, it, error) : image_.item_before(offset_, it, error)))
            return internal_failure();
        // Both directions use this kind for running out of tape: going forward it is the end of
        // the data, going backward the beginning.
        if (it.kind == tape_image::item_kind::end) {
            s.eom = true;
            if (forward) {
                s.key = scsi::key::kBlankCheck;
                s.ascq = scsi::asc::kqEndOfData;
            } else {
                s.key = scsi::key::kNoSense;
                s.ascq = scsi::asc::kqBeginningOfPartition;
            }
            return check(s);
        }
        if (forward) {
            offset_ = it.next;
            ++position_;
        } else {
            // item_before gives the item that ends where the tape stands, so going back means
            // standing at its start.
            offset_ = it.offset;
            --position_;
        }
        if (it.kind == tape_image::item_kind::tapemark) {
            if (blocks) {
                // Past the mark going forward, before it going backward.
                s.key = scsi::key::kNoSense;
                s.ascq = scsi::asc::kqFilemark;
                s.filemark = true;
                return check(s);
            }
            // When spacing over filemarks, the data blocks in between move the tape and position_
            // but do not count.
            ++done;
        } else if (blocks) {
            ++done;  // unreadable blocks are blocks too
        }
    }
    return good();
}

scsimgr::result sim_device::locate(const scsimgr::command& cmd) {
    // Block addresses are positions as READ POSITION reports them; the drive
    // has no other kind and a single partition.
    if (cmd.cdb[1] & (scsi::cdb::kLocateBt | scsi::cdb::kLocateCp)) return illegal(scsi::asc::kInvalidField);
    const std::uint64_t target = scsi::get_be32(cmd.cdb + scsi::cdb::kLocateAddress);
    std::uint64_t offset;
    std::string error;
    // The present position and its offset go along as a known pair to work from. On failure
    // neither is changed.
    if (!image_.offset_of(target, offset, error, position_, offset_)) return internal_failure();
    offset_ = offset;
    // The place just behind the last item is a valid target: with 10 items, LOCATE 10 succeeds at
    // the end of the data, while LOCATE 11 ends with BLANK CHECK and position_ 10.
    if (target <= image_.item_count()) {
        position_ = target;
        return good();
    }
    position_ = image_.item_count();
    sense s;
    s.key = scsi::key::kBlankCheck;
    s.ascq = scsi::asc::kqEndOfData;
    s.eom = true;
    return check(s);
}

}  // namespace sim
