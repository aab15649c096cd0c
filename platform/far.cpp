#include "platform/far.h"

#include <mutex>

namespace platform {
namespace {

constexpr std::size_t kSegmentSize = 0x10000;
constexpr unsigned kMaxRegions = 256;
constexpr unsigned kMaxCode = 16;
// Data segments are numbered from 0x1000 and code segments from 0xF000, so a
// data address can never be taken for code and a null pointer names nothing.
constexpr std::uint16_t kFirstDataSegment = 0x1000;
constexpr std::uint16_t kFirstCodeSegment = 0xF000;

struct Region {
    const std::uint8_t* base;
    std::size_t size;
};

std::mutex table_lock;
Region regions[kMaxRegions];
unsigned region_count;
far_function code[kMaxCode];
unsigned code_count;

}  // namespace

far_ptr far_address(const void* p, std::size_t len) {
    if (p == nullptr || len > kSegmentSize) return 0;
    auto* b = static_cast<const std::uint8_t*>(p);
    std::lock_guard<std::mutex> guard(table_lock);
    for (unsigned i = 0; i < region_count; ++i) {
        const Region& r = regions[i];
        if (b >= r.base && b + len <= r.base + r.size) {
            return (far_ptr(kFirstDataSegment + i) << 16) | far_ptr(b - r.base);
        }
    }
    if (region_count == kMaxRegions) return 0;
    // Callers register whole objects, so the region is exactly what was asked.
    regions[region_count] = Region{b, len};
    return far_ptr(kFirstDataSegment + region_count++) << 16;
}

void* far_resolve(far_ptr fp, std::size_t len) {
    unsigned seg = fp >> 16;
    std::size_t off = fp & 0xFFFF;
    std::lock_guard<std::mutex> guard(table_lock);
    if (seg < kFirstDataSegment || seg >= kFirstDataSegment + region_count) return nullptr;
    const Region& r = regions[seg - kFirstDataSegment];
    if (off + len > r.size) return nullptr;
    return const_cast<std::uint8_t*>(r.base + off);
}

far_ptr far_code(far_function fn) {
    std::lock_guard<std::mutex> guard(table_lock);
    for (unsigned i = 0; i < code_count; ++i)
        if (code[i] == fn) return far_ptr(kFirstCodeSegment + i) << 16;
    if (code_count == kMaxCode) return 0;
    code[code_count] = fn;
    return far_ptr(kFirstCodeSegment + code_count++) << 16;
}

bool far_call(far_ptr entry, far_ptr arg) {
    far_function fn = nullptr;
    {
        std::lock_guard<std::mutex> guard(table_lock);
        unsigned seg = entry >> 16;
        if ((entry & 0xFFFF) == 0 && seg >= kFirstCodeSegment && seg < kFirstCodeSegment + code_count)
            fn = code[seg - kFirstCodeSegment];
    }
    if (fn == nullptr) return false;
    fn(arg);
    return true;
}

void far_store(std::uint8_t* dst, far_ptr fp) {
    dst[0] = std::uint8_t(fp);
    dst[1] = std::uint8_t(fp >> 8);
    dst[2] = std::uint8_t(fp >> 16);
    dst[3] = std::uint8_t(fp >> 24);
}

far_ptr far_load(const std::uint8_t* src) {
    return far_ptr(src[0]) | far_ptr(src[1]) << 8 | far_ptr(src[2]) << 16 | far_ptr(src[3]) << 24;
}

}  // namespace platform
