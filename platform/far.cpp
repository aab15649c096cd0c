// SPDX-License-Identifier: MIT
#include "platform/far.h"

#include <atomic>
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

// Entries are only ever added, each one written before the count that
// publishes it: lookups, one or more per request, read without the lock,
// which only serialises additions.
std::mutex table_lock;
Region regions[kMaxRegions];
std::atomic<unsigned> region_count;
far_function code[kMaxCode];
std::atomic<unsigned> code_count;

bool holds(const Region& r, const std::uint8_t* b, std::size_t len) {
    // The offset must fit its 16 bits.
    return b >= r.base && b + len <= r.base + r.size && std::size_t(b - r.base) < kSegmentSize;
}

// Where this thread's last lookups found their regions: a request names the
// same two (its block and its data buffer) again and again.
thread_local unsigned recent[2];

// The segment of the region that holds [b, b + len), or -1.
int find_region(const std::uint8_t* b, std::size_t len, unsigned count) {
    for (unsigned i : recent)
        if (i < count && holds(regions[i], b, len)) return int(i);
    for (unsigned i = 0; i < count; ++i) {
        if (holds(regions[i], b, len)) {
            recent[1] = recent[0];
            recent[0] = i;
            return int(i);
        }
    }
    return -1;
}

}  // namespace

far_ptr far_address(const void* p, std::size_t len) {
    if (p == nullptr || len > kFarHugeMax) return 0;
    auto* b = static_cast<const std::uint8_t*>(p);
    int i = find_region(b, len, region_count.load(std::memory_order_acquire));
    if (i >= 0) return (far_ptr(kFirstDataSegment + i) << 16) | far_ptr(b - regions[i].base);
    std::lock_guard<std::mutex> guard(table_lock);
    const unsigned count = region_count.load(std::memory_order_relaxed);
    i = find_region(b, len, count);  // another thread may have added it meanwhile
    if (i >= 0) return (far_ptr(kFirstDataSegment + i) << 16) | far_ptr(b - regions[i].base);
    if (count == kMaxRegions) return 0;
    // Callers register whole objects, so the region is exactly what was asked.
    regions[count] = Region{b, len};
    region_count.store(count + 1, std::memory_order_release);
    return far_ptr(kFirstDataSegment + count) << 16;
}

void* far_resolve(far_ptr fp, std::size_t len) {
    unsigned seg = fp >> 16;
    std::size_t off = fp & 0xFFFF;
    if (seg < kFirstDataSegment || seg >= kFirstDataSegment + region_count.load(std::memory_order_acquire))
        return nullptr;
    const Region& r = regions[seg - kFirstDataSegment];
    if (off + len > r.size) return nullptr;
    return const_cast<std::uint8_t*>(r.base + off);
}

far_ptr far_code(far_function fn) {
    std::lock_guard<std::mutex> guard(table_lock);
    const unsigned count = code_count.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i)
        if (code[i] == fn) return far_ptr(kFirstCodeSegment + i) << 16;
    if (count == kMaxCode) return 0;
    code[count] = fn;
    code_count.store(count + 1, std::memory_order_release);
    return far_ptr(kFirstCodeSegment + count) << 16;
}

bool far_call(far_ptr entry, far_ptr arg) {
    far_function fn = nullptr;
    const unsigned seg = entry >> 16;
    if ((entry & 0xFFFF) == 0 && seg >= kFirstCodeSegment &&
        seg < kFirstCodeSegment + code_count.load(std::memory_order_acquire))
        fn = code[seg - kFirstCodeSegment];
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
