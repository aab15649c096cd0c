// SPDX-License-Identifier: MIT
#include "manager/sim/image_check.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "common/tap_format.h"
#include "manager/sim/read_ahead.h"

namespace sim {

namespace {

// The reader skips the data of a record this long when it walks (it reads
// the words alone): tap::reader::view is used below this, a glance above.
constexpr std::uint32_t kLongRecord = tap::reader::kWindow / 8;
// The reader that settles the items across a chunk's end reads this much
// around each: two small reads, not a window's worth of the next chunk.
constexpr std::size_t kEdgeWindow = 8 * 1024;

}  // namespace

check_plan check_plan_for(std::uint64_t size, std::uint64_t stride) {
    check_plan p;
    p.stride = stride;
    const unsigned cpus = std::thread::hardware_concurrency();
    if (size >= kReadAheadFrom && cpus > 1) p.threads = std::min(4u, cpus - 1);
    return p;
}

image_check check_image(int fd, std::uint64_t size, const check_plan& plan) {
    image_check r;
    std::optional<read_ahead> ahead;
    bool may_read_ahead = plan.threads > 0 && plan.chunk >= tap::kWordSize;
    std::uint64_t short_items = 0;  // in a row, walked by the reader alone
    // From `at` on, once enough short items came in a row that reading
    // ahead pays (a tape of long records never starts it).
    auto start_reading_ahead = [&](std::uint64_t at) {
        if (!may_read_ahead || short_items < plan.short_run || size - at <= plan.chunk) return;
        ahead.emplace(fd, size, plan.chunk, plan.ahead, plan.threads, at / plan.chunk);
        if (ahead->reading_ahead()) return;
        ahead.reset();
        may_read_ahead = false;
    };
    tap::reader edge(size, tap::file(fd), kEdgeWindow);
    tap::reader alone(size, tap::file(fd));
    auto note = [&](std::uint64_t offset) {
        if (r.items % plan.stride == 0) r.marks.push_back(offset);
        ++r.items;
    };
    std::uint64_t at = 0;
    while (true) {
        if (!ahead) start_reading_ahead(at);
        if (ahead && at < size) {
            // The items whole in the chunk `at` stands in.
            const std::uint64_t k = at / ahead->chunk_size();
            const std::uint64_t base = k * ahead->chunk_size();
            std::size_t n = 0;
            const std::uint8_t* p = ahead->chunk(k, n);
            while (p != nullptr && at < base + n) {
                const std::size_t rel = std::size_t(at - base);
                std::uint32_t leading = 0;
                std::size_t bytes = 0;
                if (!tap::plain_item(p + rel, n - rel, leading, bytes) ||
                    (bytes > tap::kWordSize && (leading & tap::kLengthMask) >= kLongRecord))
                    break;  // the reader decides
                if (leading == tap::kEndOfMedium) {
                    r.end = at;
                    return r;
                }
                note(at);
                at += bytes;
            }
            // On to the next chunk only from a whole one: a chunk read
            // short (the file cut meanwhile) leaves the item to the reader,
            // which says so, rather than asking for the same chunk again.
            if (p != nullptr && at == base + n && at < size && n == ahead->chunk_size()) continue;
        }
        tap::reader& rd = ahead ? edge : alone;
        tap::item it;
        const tap::reader::step s = rd.at(at, it, r.why);
        if (s == tap::reader::step::failed) {
            r.ok = false;
            return r;
        }
        if (s == tap::reader::step::end_of_file || it.what == tap::kind::end_of_medium) {
            r.end = at;
            return r;
        }
        const bool long_record =
            (it.what == tap::kind::data || it.what == tap::kind::error) && it.length >= kLongRecord;
        short_items = long_record ? 0 : short_items + 1;
        if (ahead && long_record) ahead.reset();
        note(at);
        at = it.next;
    }
}

}  // namespace sim
