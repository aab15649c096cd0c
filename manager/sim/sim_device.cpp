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

// Added with spacing, locating, the block limits and vital product data.
constexpr std::uint8_t kAscqBeginningOfPartition = 0x04;  // with ASC 00
constexpr std::uint8_t kSpaceCodeMask = 0x0F;             // SPACE byte 1
constexpr std::uint8_t kSpaceBlocks = 0, kSpaceFilemarks = 1, kSpaceEndOfData = 3;
constexpr std::uint32_t kSpaceCountSign = 0x800000, kSpaceCountModulus = 0x1000000;  // bytes 2-4, signed
constexpr std::uint8_t kLocateImmed = 0x01, kLocateCp = 0x02, kLocateBt = 0x04;  // LOCATE byte 1
constexpr std::size_t kLocateAddress = 3;                 // LOCATE bytes 3-6, big-endian
constexpr std::size_t kBlockLimitsLength = 6;             // granularity, maximum (3 bytes), minimum (2)
constexpr std::uint8_t kPositionBpu = 0x04;               // READ POSITION byte 0: position unknown
constexpr std::uint8_t kVpdSupportedPages = 0x00, kVpdUnitSerial = 0x80;
constexpr std::size_t kVpdHeaderLength = 4;               // type, page code, reserved, page length
constexpr std::size_t kVpdMaxPageLength = 255;            // the page length is one byte
constexpr std::uint8_t kUnstableFlip = 0xFF;              // XORed into one byte of an unstable block

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::uint32_t be24(const std::uint8_t* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; }
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | be24(p + 1); }

bool media_command(std::uint8_t opcode) {
    return opcode == op::kTestUnitReady || opcode == op::kRewind || opcode == op::kRead6 ||
           opcode == op::kReadPosition || opcode == op::kSpace6 || opcode == op::kLocate10;
}

template <class Fault>
const Fault* fault_at(const std::vector<Fault>& faults, std::uint64_t block) {
    for (const auto& f : faults)
        if (f.block == block) return &f;
    return nullptr;
}

}  // namespace

sim_device::sim_device(const device_config& cfg) : cfg_(cfg), fails_left_(cfg.fail) {
    tests_not_ready_ = cfg.not_ready_first;
    for (const auto& f : cfg.marginal_at) history_[f.block];
    for (const auto& f : cfg.short_at)
        if (f.once) history_[f.block];
    for (auto block : cfg.unstable_at) history_[block];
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
    return opcode == op::kRead6 && cfg_.hang_read_at.count(position_) != 0;
}

double sim_device::latency(const scsimgr::command& cmd) const {
    const std::uint8_t opcode = cmd.cdb[0];
    if (opcode == op::kRewind && (cmd.cdb[1] & kRewindImmed)) return 0;
    if (opcode == op::kLocate10 && (cmd.cdb[1] & kLocateImmed)) return 0;
    auto it = cfg_.command_latency.find(opcode);
    return it != cfg_.command_latency.end() ? it->second : cfg_.latency;
}

bool sim_device::may_delay() const {
    return !cfg_.hang.empty() || !cfg_.hang_read_at.empty() || cfg_.latency > 0 ||
           std::any_of(cfg_.command_latency.begin(), cfg_.command_latency.end(),
                       [](const auto& l) { return l.second > 0; });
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

scsimgr::result sim_device::answer(const scsimgr::command& cmd, const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t n = cmd.data ? std::min(length, cmd.data_len) : 0;
    if (n) std::memcpy(cmd.data, data, n);
    return good(n);
}

scsimgr::result sim_device::illegal(std::uint8_t asc) {
    sense s;
    s.key = kIllegalRequest;
    s.asc = asc;
    return check(s);
}

scsimgr::result sim_device::internal_failure(std::uint32_t transferred) {
    sense s;
    s.key = kHardwareError;
    s.asc = kAscInternalFailure;
    scsimgr::result r = check(s);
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
    // The limits are the drive's, not the tape's: no tape needed.
    if (opcode == op::kReadBlockLimits) return read_block_limits(cmd);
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
    case op::kSpace6:
        return space(cmd);
    case op::kLocate10:
        return locate(cmd);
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
    if ((cmd.cdb[1] & kInquiryEvpd) && cfg_.vpd) return vpd_page(cmd);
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

scsimgr::result sim_device::vpd_page(const scsimgr::command& cmd) {
    std::uint8_t data[kVpdHeaderLength + kVpdMaxPageLength] = {};
    data[0] = cfg_.type;
    data[1] = cmd.cdb[2];
    std::size_t length;
    if (cmd.cdb[2] == kVpdSupportedPages) {
        const std::uint8_t pages[] = {kVpdSupportedPages, kVpdUnitSerial};
        std::memcpy(data + kVpdHeaderLength, pages, sizeof pages);
        length = sizeof pages;
    } else if (cmd.cdb[2] == kVpdUnitSerial) {
        const std::string& serial = cfg_.unit_serial.empty() ? cfg_.serial : cfg_.unit_serial;
        length = std::min<std::size_t>(serial.size(), sizeof data - kVpdHeaderLength);
        std::memcpy(data + kVpdHeaderLength, serial.data(), length);
    } else {
        return illegal(kAscInvalidField);
    }
    data[3] = std::uint8_t(length);
    return answer(cmd, data, std::min<std::uint32_t>(cmd.cdb[4], std::uint32_t(kVpdHeaderLength + length)));
}

scsimgr::result sim_device::read_block_limits(const scsimgr::command& cmd) {
    std::uint8_t data[kBlockLimitsLength] = {};  // byte 0, the granularity: 0
    data[1] = std::uint8_t(cfg_.max_block >> 16);
    data[2] = std::uint8_t(cfg_.max_block >> 8);
    data[3] = std::uint8_t(cfg_.max_block);
    data[4] = std::uint8_t(cfg_.min_block >> 8);
    data[5] = std::uint8_t(cfg_.min_block);
    return answer(cmd, data, kBlockLimitsLength);
}

scsimgr::result sim_device::read_position(const scsimgr::command& cmd) {
    std::uint8_t data[kPositionLength] = {};
    position_answer form = cfg_.position;
    if (form == position_answer::by_version)
        form = (cfg_.version & 7) >= 2 ? position_answer::scsi2 : position_answer::short_form;
    if (form == position_answer::bpu) {
        data[0] = kPositionBpu;
    } else if (form == position_answer::scsi2) {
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

void sim_device::pass_item() {
    tape_image::item it;
    std::string ignored;
    if (image_.item_at(offset_, it, ignored) && it.kind != tape_image::item_kind::end) {
        offset_ = it.next;
        ++position_;
    }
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
        if (f.key == kMediumError) pass_item();
        return check(s);
    }

    auto h = history_.find(position_);
    block_history* history = h != history_.end() ? &h->second : nullptr;
    const unsigned reads_before = history ? history->reads++ : 0;
    if (const marginal_fault* m = fault_at(cfg_.marginal_at, position_); m && reads_before < m->failures) {
        s.key = kMediumError;
        s.asc = kAscUnrecoveredRead;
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
        if (chosen) return chosen_sense(0);
        s.key = kBlankCheck;
        s.ascq = kAscqEndOfData;
        s.eom = true;
        s.valid = true;
        s.information = residue;
        return check(s);
    case tape_image::item_kind::tapemark:
        offset_ = it.next;
        ++position_;
        if (chosen) return chosen_sense(0);
        s.key = kNoSense;
        s.ascq = kAscqFilemark;
        s.filemark = true;
        s.valid = true;
        s.information = residue;
        return check(s);
    case tape_image::item_kind::bad:
        offset_ = it.next;
        ++position_;
        if (chosen) return chosen_sense(0);
        s.key = kMediumError;
        s.asc = kAscUnrecoveredRead;
        s.valid = true;
        s.information = residue;
        return check(s);
    case tape_image::item_kind::data:
        break;
    }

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

    const bool recovered = cfg_.recovered_at.count(position_) != 0;
    offset_ = it.next;
    ++position_;
    if (chosen) return chosen_sense(deliver);
    const bool wrong_length = it.length != request && !(cmd.cdb[1] & kReadSili);
    if (!wrong_length && !recovered) return good(deliver);
    s.key = recovered ? kRecoveredError : kNoSense;
    if (recovered) {
        s.asc = kAscRecoveredWithRetries;
        s.ascq = 0x01;
    }
    s.ili = wrong_length;
    s.valid = wrong_length;
    s.information = std::int32_t(std::int64_t(request) - std::int64_t(it.length));
    scsimgr::result r = check(s);
    r.transferred = deliver;
    return r;
}

scsimgr::result sim_device::space(const scsimgr::command& cmd) {
    const std::uint8_t code = cmd.cdb[1] & kSpaceCodeMask;
    if (code == kSpaceEndOfData) {
        offset_ = image_.end_offset();
        position_ = image_.item_count();
        return good();
    }
    if (code != kSpaceBlocks && code != kSpaceFilemarks) return illegal(kAscInvalidField);
    // The count is a signed 24-bit number: negative spaces backwards.
    const std::uint32_t raw = be24(cmd.cdb + 2);
    const std::int64_t count = (raw & kSpaceCountSign) ? std::int64_t(raw) - kSpaceCountModulus : std::int64_t(raw);
    const bool forward = count > 0;
    const std::int64_t want = forward ? count : -count;
    const bool blocks = code == kSpaceBlocks;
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
        if (it.kind == tape_image::item_kind::end) {
            s.eom = true;
            if (forward) {
                s.key = kBlankCheck;
                s.ascq = kAscqEndOfData;
            } else {
                s.key = kNoSense;
                s.ascq = kAscqBeginningOfPartition;
            }
            return check(s);
        }
        if (forward) {
            offset_ = it.next;
            ++position_;
        } else {
            offset_ = it.offset;
            --position_;
        }
        if (it.kind == tape_image::item_kind::tapemark) {
            if (blocks) {
                // Past the mark going forward, before it going backward.
                s.key = kNoSense;
                s.ascq = kAscqFilemark;
                s.filemark = true;
                return check(s);
            }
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
    if (cmd.cdb[1] & (kLocateBt | kLocateCp)) return illegal(kAscInvalidField);
    const std::uint64_t target = be32(cmd.cdb + kLocateAddress);
    std::uint64_t offset;
    std::string error;
    if (!image_.offset_of(target, offset, error, position_, offset_)) return internal_failure();
    offset_ = offset;
    if (target <= image_.item_count()) {
        position_ = target;
        return good();
    }
    position_ = image_.item_count();
    sense s;
    s.key = kBlankCheck;
    s.ascq = kAscqEndOfData;
    s.eom = true;
    return check(s);
}

}  // namespace sim
