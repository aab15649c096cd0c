// SPDX-License-Identifier: MIT
#include "manager/sense_format.h"

#include <algorithm>
#include <cstring>

#include "common/scsi_defs.h"
#include "common/srb_layout.h"

namespace scsimgr {
namespace {

// Descriptor-format sense: key, ASC and ASCQ in bytes 1-3, additional length
// in byte 7, descriptors from byte 8.
constexpr std::size_t kDescKey = 1;
constexpr std::size_t kDescAsc = 2;
constexpr std::size_t kDescAscq = 3;
constexpr std::size_t kDescAdditionalLength = 7;
constexpr std::size_t kDescFirst = 8;
constexpr std::uint8_t kDescInformation = 0x00;   // VALID in byte 2, 8-byte value from byte 4
constexpr std::uint8_t kDescStreamCommands = 0x04; // FILEMARK/EOM/ILI in byte 3

}  // namespace

// Fixed-format input is copied as it stands, cut to `cap`. Descriptor input is rebuilt in a zeroed
// local buffer and then cut the same way, so fields a short input does not reach read as zero.
std::size_t to_fixed_sense(const std::uint8_t* raw, std::size_t len, std::uint8_t* out, std::size_t cap) {
    if (len == 0 || cap == 0) return 0;
    const std::uint8_t code = raw[0] & scsi::sense::kCodeMask;
    if (code == scsi::sense::kCurrent || code == scsi::sense::kDeferred) {
        std::size_t n = std::min(len, cap);
        std::memcpy(out, raw, n);
        return n;
    }
    if (code != scsi::sense::kDescriptorCurrent && code != scsi::sense::kDescriptorDeferred) return 0;

    std::uint8_t fixed[scsi::sense::kFixedLength] = {};
    fixed[scsi::sense::kResponse] = code == scsi::sense::kDescriptorCurrent ? scsi::sense::kCurrent : scsi::sense::kDeferred;
    if (len > kDescKey) fixed[scsi::sense::kFlagsKey] = raw[kDescKey] & scsi::sense::kKeyMask;
    if (len > kDescAsc) fixed[scsi::sense::kAsc] = raw[kDescAsc];
    if (len > kDescAscq) fixed[scsi::sense::kAscq] = raw[kDescAscq];
    // This field counts the bytes after byte 7, hence the 8 taken off.
    fixed[scsi::sense::kAdditionalLength] = scsi::sense::kFixedLength - 8;

    std::size_t end = len;
    // The length in byte 7 may differ from what arrived, and the smaller bound wins: with len 32
    // and 12 in byte 7, the walk ends at 8 + 12 = 20.
    if (len > kDescAdditionalLength) end = std::min(len, kDescFirst + raw[kDescAdditionalLength]);
    for (std::size_t d = kDescFirst; d + 2 <= end;) {
        const std::uint8_t type = raw[d];
        const std::size_t dlen = raw[d + 1];
        // A descriptor that was cut off ends the walk, so the reads below stay inside `raw`.
        if (d + 2 + dlen > end) break;
        if (type == kDescInformation && dlen >= 10) {
            // Only the low 32 bits fit the fixed format's information field.
            if (raw[d + 2] & 0x80) fixed[scsi::sense::kResponse] |= scsi::sense::kValid;
            // The 8-byte value starts at d + 4, high byte first, so its low half is at d + 8: 00
            // 00 00 00 00 00 02 00 gives 00 00 02 00, or 512.
            std::memcpy(fixed + scsi::sense::kInformation, raw + d + 8, 4);
        } else if (type == kDescStreamCommands && dlen >= 2) {
            // ORed in, because this byte already holds the sense key.
            fixed[scsi::sense::kFlagsKey] |= raw[d + 3] & (scsi::sense::kFilemark | scsi::sense::kEom | scsi::sense::kIli);
        }
        d += 2 + dlen;
    }
    std::size_t n = std::min(scsi::sense::kFixedLength, cap);
    std::memcpy(out, fixed, n);
    return n;
}

}  // namespace scsimgr
