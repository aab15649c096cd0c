// Image bytes built item by item, for tables of test images.
#pragma once
#include <cstdint>
#include <string>

namespace tapcheck {

struct image {
    std::string bytes;
    image& word(std::uint32_t w) {
        for (int i = 0; i < 4; ++i) bytes.push_back(char(w >> (8 * i)));
        return *this;
    }
    // A record of `length` bytes; with `pad`, an odd one gets a pad byte.
    image& record(std::uint32_t length, std::uint32_t flags = 0, bool pad = false) {
        word(length | flags);
        for (std::uint32_t i = 0; i < length; ++i) bytes.push_back(char(0x41 + i % 26));
        if (pad && (length & 1)) bytes.push_back('\0');
        return word(length | flags);
    }
    image& bad(std::uint32_t length, bool pad = false) { return record(length, 0x80000000u, pad); }
    image& padded(std::uint32_t length) { return record(length, 0, true); }
    image& tm() { return word(0); }
    image& eom() { return word(0xFFFFFFFF); }
    image& raw(const std::string& s) {
        bytes += s;
        return *this;
    }
    image& cut(std::size_t n) {
        bytes.resize(bytes.size() - n);
        return *this;
    }
};

}  // namespace tapcheck
