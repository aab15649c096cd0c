#include "manager/sim/sim_device.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Sense keys and the additional sense codes this device reports.
constexpr std::uint8_t kNoSense = 0x0, kRecoveredError = 0x1, kNotReady = 0x2, kMediumError = 0x3,
                       kHardwareError = 0x4, kIllegalRequest = 0x5, kUnitAttention = 0x6, kBlankCheck = 0x8;
constexpr std::uint8_t kAscBecomingReady = 0x04;   // with ASCQ 01; 00: cause not reportable
constexpr std::uint8_t kAscNoMedium = 0x3A;
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscInvalidField = 0x24;
constexpr std::uint8_t kAscUnrecoveredRead = 0x11;
constexpr std::uint8_t kAscRecoveredWithRetries = 0x17;  // ASCQ 01
constexpr std::uint8_t kAscInternalFailure = 0x44;
constexpr std::uint8_t kAscMediumChanged = 0x28;
constexpr std::uint8_t kAscResetOccurred = 0x29;
constexpr std::uint8_t kAscqFilemark = 0x01;       // with ASC 00
constexpr std::uint8_t kAscqEndOfData = 0x05;      // with ASC 00

constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusCheckCondition = 0x02;

constexpr std::size_t kSenseLength = 18;
constexpr std::size_t kPositionLength = 20;
constexpr std::uint8_t kPositionBop = 0x80;
constexpr std::uint8_t kReadFixed = 0x01, kReadSili = 0x02;
constexpr std::uint8_t kRewindImmed = 0x01;
constexpr std::uint8_t kInquiryEvpd = 0x01;

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::uint32_t be24(const std::uint8_t* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; }

bool media_command(std::uint8_t opcode) {
    return opcode == op::kTestUnitReady || opcode == op::kRewind || opcode == op::kRead6 ||
           opcode == op::kReadPosition;
}

}  // namespace

sim_device::sim_device(const device_config& cfg) : cfg_(cfg), fails_left_(cfg.fail) {
    tests_not_ready_ = cfg.not_ready_first;
    if (cfg.attention_on_load && cfg.type == 1 && !cfg.image.empty()) {
        attention_ = true;
        attention_asc_ = kAscMediumChanged;
    }
}

bool sim_device::load(std::string& error) {
    if (cfg_.type != 1 || cfg_.image.empty()) return true;
    return image_.open(cfg_.image, error);
}

bool sim_device::hangs(const scsimgr::command& cmd) const {
    const std::uint8_t opcode = cmd.cdb[0];
    if (std::find(cfg_.hang.begin(), cfg_.hang.end(), opcode) != cfg_.hang.end()) return true;
    return opcode == op::kRead6 && cfg_.hang_read_at >= 0 && position_ == std::uint64_t(cfg_.hang_read_at);
}

double sim_device::latency(const scsimgr::command& cmd) const {
    const std::uint8_t opcode = cmd.cdb[0];
    if (opcode == op::kRewind && (cmd.cdb[1] & kRewindImmed)) return 0;
    auto it = cfg_.command_latency.find(opcode);
    return it != cfg_.command_latency.end() ? it->second : cfg_.latency;
}

void sim_device::reset() {
    has_pending_ = false;
    if (!cfg_.reset_keeps_position) offset_ = position_ = 0;
    if (cfg_.attention_on_reset) {
        attention_ = true;
        attention_asc_ = kAscResetOccurred;
    }
}

scsimgr::result sim_device::good(std::uint32_t transferred) {
    scsimgr::result r;
    r.outcome = scsimgr::result::kind::good;
    r.target_status = kStatusGood;
    r.transferred = transferred;
    return r;
}

scsimgr::result sim_device::check(const sense& s) {
    scsimgr::result r;
    r.outcome = scsimgr::result::kind::check_condition;
    r.target_status = kStatusCheckCondition;
    std::uint8_t* b = r.sense;
    b[0] = 0x70 | (s.valid ? 0x80 : 0);
    b[2] = std::uint8_t(s.key | (s.filemark ? 0x80 : 0) | (s.eom ? 0x40 : 0) | (s.ili ? 0x20 : 0));
    put_be32(b + 3, std::uint32_t(s.information));
    b[7] = kSenseLength - 8;
    b[12] = s.asc;
    b[13] = s.ascq;
    r.sense_len = kSenseLength;
    // Contingent allegiance: the same sense waits for a REQUEST SENSE.
    std::memcpy(pending_, b, kSenseLength);
    has_pending_ = true;
    return r;
}

bool sim_device::not_ready(sense& s) {
    s = sense{};
    s.key = kNotReady;
    if (!image_.is_open()) {
        s.asc = kAscNoMedium;
        return true;
    }
    if (tests_not_ready_ > 0) {
        s.asc = kAscBecomingReady;
        s.ascq = 0x01;
        return true;
    }
    if (cfg_.not_ready_at >= 0 && position_ >= std::uint64_t(cfg_.not_ready_at)) gone_not_ready_ = true;
    if (gone_not_ready_) {
        s.asc = kAscBecomingReady;
        s.ascq = 0x00;
        return true;
    }
    return false;
}

scsimgr::result sim_device::execute(const scsimgr::command& cmd) {
    const std::uint8_t opcode = cmd.cdb[0];
    if (opcode == op::kRequestSense) return request_sense(cmd);
    has_pending_ = false;  // any other command ends the contingent allegiance

    sense s;
    if (attention_ && opcode != op::kInquiry) {
        attention_ = false;
        s.key = kUnitAttention;
        s.asc = attention_asc_;
        return check(s);
    }
    auto f = fails_left_.find(opcode);
    if (f != fails_left_.end() && f->second != 0) {
        if (f->second > 0) --f->second;
        s.key = kHardwareError;
        s.asc = kAscInternalFailure;
        return check(s);
    }
    if (opcode == op::kInquiry) return inquiry(cmd);
    if (cfg_.type != 1) {
        if (opcode == op::kTestUnitReady) return good();
        s.key = kIllegalRequest;
        s.asc = kAscInvalidOpcode;
        return check(s);
    }
    if (!media_command(opcode)) {
        s.key = kIllegalRequest;
        s.asc = kAscInvalidOpcode;
        return check(s);
    }
    if (opcode == op::kReadPosition && cfg_.position == position_answer::none) {
        // A drive without the command rejects it whatever its state.
        s.key = kIllegalRequest;
        s.asc = kAscInvalidOpcode;
        return check(s);
    }
    if (not_ready(s)) {
        if (opcode == op::kTestUnitReady && tests_not_ready_ > 0) --tests_not_ready_;
        return check(s);
    }
    switch (opcode) {
    case op::kTestUnitReady:
        return good();
    case op::kRewind:
        offset_ = position_ = 0;
        return good();
    case op::kReadPosition:
        return read_position(cmd);
    default:
        return read(cmd);
    }
}

scsimgr::result sim_device::request_sense(const scsimgr::command& cmd) {
    auto f = fails_left_.find(op::kRequestSense);
    if (f != fails_left_.end() && f->second != 0) {
        if (f->second > 0) --f->second;
        sense s;
        s.key = kHardwareError;
        s.asc = kAscInternalFailure;
        return check(s);
    }
    std::uint8_t data[kSenseLength] = {0x70, 0, 0, 0, 0, 0, 0, kSenseLength - 8};
    if (attention_) {
        attention_ = false;
        data[2] = kUnitAttention;
        data[12] = attention_asc_;
    } else if (has_pending_) {
        std::memcpy(data, pending_, kSenseLength);
    } else if (cfg_.type == 1) {
        sense s;
        if (not_ready(s)) {
            data[2] = s.key;
            data[12] = s.asc;
            data[13] = s.ascq;
        }
    }
    has_pending_ = false;
    std::uint32_t n = std::min<std::uint32_t>({cmd.cdb[4], kSenseLength, cmd.data_len});
    if (cmd.data) std::memcpy(cmd.data, data, n);
    return good(cmd.data ? n : 0);
}

scsimgr::result sim_device::inquiry(const scsimgr::command& cmd) {
    if ((cmd.cdb[1] & kInquiryEvpd) || cmd.cdb[2] != 0) {
        sense s;
        s.key = kIllegalRequest;
        s.asc = kAscInvalidField;
        return check(s);
    }
    std::uint8_t data[256] = {};
    data[0] = cfg_.type;
    data[1] = cfg_.type == 1 || cfg_.type == 5 ? 0x80 : 0;  // removable medium
    data[2] = cfg_.version;
    data[3] = (cfg_.version & 7) >= 2 ? 2 : 1;              // response data format
    data[4] = std::uint8_t(cfg_.response_length - 5);
    std::memcpy(data + 8, cfg_.vendor.data(), 8);
    std::memcpy(data + 16, cfg_.product.data(), 16);
    std::memcpy(data + 32, cfg_.revision.data(), 4);
    std::memcpy(data + 36, cfg_.serial.data(), 8);
    std::uint32_t n = std::min<std::uint32_t>({cmd.cdb[4], cfg_.response_length, cmd.data_len});
    if (cmd.data) std::memcpy(cmd.data, data, n);
    return good(cmd.data ? n : 0);
}

scsimgr::result sim_device::read_position(const scsimgr::command& cmd) {
    std::uint8_t data[kPositionLength] = {};
    position_answer form = cfg_.position;
    if (form == position_answer::by_version)
        form = (cfg_.version & 7) >= 2 ? position_answer::scsi2 : position_answer::short_form;
    if (form == position_answer::scsi2) {
        if (position_ == 0) data[0] = kPositionBop;
        put_be32(data + 4, std::uint32_t(position_));   // first block location
        put_be32(data + 8, std::uint32_t(position_));   // last block location
    } else {
        data[0] = std::uint8_t(position_ >> 16);
        data[1] = std::uint8_t(position_ >> 8);
        data[2] = std::uint8_t(position_);
    }
    std::uint32_t n = std::min<std::uint32_t>(kPositionLength, cmd.data_len);
    if (cmd.data) std::memcpy(cmd.data, data, n);
    return good(cmd.data ? n : 0);
}

scsimgr::result sim_device::read(const scsimgr::command& cmd) {
    sense s;
    if (cmd.cdb[1] & kReadFixed) {
        s.key = kIllegalRequest;
        s.asc = kAscInvalidField;
        return check(s);
    }
    const std::uint32_t request = be24(cmd.cdb + 2);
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
        tape_image::item it;
        std::string ignored;
        if (f.key == kMediumError && image_.item_at(offset_, it, ignored) && it.kind != tape_image::item_kind::end) {
            offset_ = it.next;
            ++position_;
        }
        return check(s);
    }

    tape_image::item it;
    std::string error;
    if (!image_.item_at(offset_, it, error)) {
        s.key = kHardwareError;
        s.asc = kAscInternalFailure;
        return check(s);
    }
    switch (it.kind) {
    case tape_image::item_kind::end:
        s.key = kBlankCheck;
        s.ascq = kAscqEndOfData;
        s.eom = true;
        s.valid = true;
        s.information = residue;
        return check(s);
    case tape_image::item_kind::tapemark:
        s.key = kNoSense;
        s.ascq = kAscqFilemark;
        s.filemark = true;
        s.valid = true;
        s.information = residue;
        offset_ = it.next;
        ++position_;
        return check(s);
    case tape_image::item_kind::bad:
        s.key = kMediumError;
        s.asc = kAscUnrecoveredRead;
        s.valid = true;
        s.information = residue;
        offset_ = it.next;
        ++position_;
        return check(s);
    case tape_image::item_kind::data:
        break;
    }
    const std::uint32_t n = std::min({it.length, request, cmd.data_len});
    if (cmd.data && !image_.read_data(it, n, cmd.data, error)) {
        s.key = kHardwareError;
        s.asc = kAscInternalFailure;
        return check(s);
    }
    const bool recovered = cfg_.recovered_at >= 0 && position_ == std::uint64_t(cfg_.recovered_at);
    offset_ = it.next;
    ++position_;
    const bool wrong_length = it.length != request && !(cmd.cdb[1] & kReadSili);
    if (!wrong_length && !recovered) return good(n);
    s.key = recovered ? kRecoveredError : kNoSense;
    if (recovered) {
        s.asc = kAscRecoveredWithRetries;
        s.ascq = 0x01;
    }
    s.ili = wrong_length;
    s.valid = wrong_length;
    s.information = std::int32_t(std::int64_t(request) - std::int64_t(it.length));
    scsimgr::result r = check(s);
    r.transferred = cmd.data ? n : 0;
    return r;
}

}  // namespace sim
