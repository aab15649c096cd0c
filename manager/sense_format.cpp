#include "manager/sense_format.h"

#include <algorithm>
#include <cstring>

#include "scsi/srb_layout.h"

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
constexpr std::size_t kFixedLength = 18;

}  // namespace

std::size_t to_fixed_sense(const std::uint8_t* raw, std::size_t len, std::uint8_t* out, std::size_t cap) {
    if (len == 0 || cap == 0) return 0;
    const std::uint8_t code = raw[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
        std::size_t n = std::min(len, cap);
        std::memcpy(out, raw, n);
        return n;
    }
    if (code != 0x72 && code != 0x73) return 0;

    std::uint8_t fixed[kFixedLength] = {};
    fixed[srb::kSenseResponse] = code == 0x72 ? 0x70 : 0x71;
    if (len > kDescKey) fixed[srb::kSenseFlagsKey] = raw[kDescKey] & srb::kSenseKeyMask;
    if (len > kDescAsc) fixed[srb::kSenseAsc] = raw[kDescAsc];
    if (len > kDescAscq) fixed[srb::kSenseAscq] = raw[kDescAscq];
    fixed[srb::kSenseAdditionalLength] = kFixedLength - 8;

    std::size_t end = len;
    if (len > kDescAdditionalLength) end = std::min(len, kDescFirst + raw[kDescAdditionalLength]);
    for (std::size_t d = kDescFirst; d + 2 <= end;) {
        const std::uint8_t type = raw[d];
        const std::size_t dlen = raw[d + 1];
        if (d + 2 + dlen > end) break;
        if (type == kDescInformation && dlen >= 10) {
            // Only the low 32 bits fit the fixed format's information field.
            if (raw[d + 2] & 0x80) fixed[srb::kSenseResponse] |= 0x80;
            std::memcpy(fixed + srb::kSenseInformation, raw + d + 8, 4);
        } else if (type == kDescStreamCommands && dlen >= 2) {
            fixed[srb::kSenseFlagsKey] |= raw[d + 3] & (srb::kSenseFilemark | srb::kSenseEom | srb::kSenseIli);
        }
        d += 2 + dlen;
    }
    std::size_t n = std::min(kFixedLength, cap);
    std::memcpy(out, fixed, n);
    return n;
}

}  // namespace scsimgr
