// SPDX-License-Identifier: MIT
// An image read the plainest way, all of it in memory and word by word, to
// check the streaming reader against: nothing in it is shared with
// common/tap_reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oracle {

enum class kind { data, error, tapemark };

struct item {
    kind what;
    std::uint32_t length;
    std::uint64_t offset, next;
};

struct tape {
    bool whole = false;            // items up to the end-of-medium word or the file's end, nothing broken
    std::vector<item> items;       // before the end of the tape
    std::uint64_t end = 0;         // the end-of-medium word's offset, or the file's size
    bool end_of_medium = false;
};

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline tape read(const std::uint8_t* data, std::size_t size) {
    tape t;
    std::uint64_t at = 0;
    while (at < size) {
        if (size - at < 4) return t;
        const std::uint32_t w = le32(data + at);
        if (w == 0xFFFFFFFFu) {
            t.end = at;
            t.end_of_medium = t.whole = true;
            return t;
        }
        if (w == 0) {
            t.items.push_back({kind::tapemark, 0, at, at + 4});
            at += 4;
            continue;
        }
        if ((w >> 24) != 0 && (w >> 24) != 0x80) return t;  // gaps and reserved classes
        const std::uint32_t length = w & 0xFFFFFF;
        std::uint64_t next = 0;
        if (size - at >= 8ull + length && le32(data + at + 4 + length) == w)
            next = at + 8 + length;
        else if ((length & 1) && size - at >= 9ull + length && le32(data + at + 5 + length) == w)
            next = at + 9 + length;
        else
            return t;
        t.items.push_back({(w >> 31) ? kind::error : kind::data, length, at, next});
        at = next;
    }
    t.end = size;
    t.whole = true;
    return t;
}

}  // namespace oracle
