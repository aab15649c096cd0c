// SPDX-License-Identifier: MIT
#include "tools/iscsi-tape/tape_description.h"

#include <sstream>

#include "common/tap_format.h"

namespace tape_description {
namespace {

// Builds test tapes in memory from a short text. parse turns the words into items that carry their
// position and the seed in force; fill makes a block's bytes from those two values, and image
// frames them with record and ends the tape. Nothing is kept between calls, so the same text gives
// the same bytes.
constexpr std::uint32_t kMaxRepeat = 1000000;

// Ten digits at most keep v far inside 64 bits, so max can be tested before the value is narrowed.
// On failure value keeps what it had.
bool number(const std::string& text, std::uint32_t max, std::uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v > max) return false;
    value = std::uint32_t(v);
    return true;
}

void put_word(std::string& out, std::uint32_t value) {
    std::uint8_t w[tap::kWordSize];
    tap::put_le32(w, value);
    out.append(reinterpret_cast<const char*>(w), sizeof w);
}

}  // namespace

bool parse(const std::string& text, std::vector<item>& out, std::string& error) {
    std::istringstream words(text);
    std::string word;
    std::uint32_t seed = 1;
    // After a failure out holds the items of the words before the bad one.
    out.clear();
    while (words >> word) {
        if (word.rfind("seed=", 0) == 0) {
            if (!number(word.substr(5), 0xFFFFFFFFu, seed)) {
                error = "bad seed in \"" + word + "\"";
                return false;
            }
            continue;
        }
        std::uint32_t repeat = 1;
        std::string what = word;
        // Splits at the first x: 3x512 gives 3 and 512, while x512 has an empty count and is
        // refused.
        const std::size_t x = word.find('x');
        if (x != std::string::npos) {
            if (!number(word.substr(0, x), kMaxRepeat, repeat) || repeat == 0) {
                error = "bad repeat count in \"" + word + "\" (1 to " + std::to_string(kMaxRepeat) + ")";
                return false;
            }
            what = word.substr(x + 1);
        }
        item it;
        it.seed = seed;
        if (what == "tm") {
            it.tapemark = true;
        } else if (!number(what, tap::kLongestRecord, it.length) || it.length == 0) {
            error = "bad block length in \"" + word + "\" (1 to " + std::to_string(tap::kLongestRecord) + " bytes, or tm)";
            return false;
        }
        for (std::uint32_t i = 0; i < repeat; ++i) {
            // The size before the push is the item's position: in "2x512 tm 80" the last block
            // gets number 3.
            it.number = std::uint32_t(out.size());
            out.push_back(it);
        }
    }
    return true;
}

void fill(const item& block, std::uint8_t* out) {
    // Bits 16-23 of a full-period generator: different for every block,
    // and a period of 2^24 bytes, longer than any block, so a block read at
    // the wrong place or shifted by a byte shows.
    std::uint32_t x = block.seed * 2654435761u ^ (block.number + 1) * 40503u;
    for (std::uint32_t i = 0; i < block.length; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = std::uint8_t(x >> 16);
    }
}

std::string image(const std::vector<item>& items) {
    std::string out;
    std::vector<std::uint8_t> block;
    for (const item& it : items) {
        if (it.tapemark) {
            put_word(out, tap::kTapemark);
            continue;
        }
        // fill writes through a bare pointer, so the buffer must have the block's length first.
        block.resize(it.length);
        fill(it, block.data());
        out += record(std::string(reinterpret_cast<const char*>(block.data()), it.length));
    }
    put_word(out, tap::kEndOfMedium);
    return out;
}

// The same length stands before and after the bytes, so a reader can step over the record in
// either direction.
std::string record(const std::string& bytes) {
    std::string out;
    put_word(out, std::uint32_t(bytes.size()));
    out += bytes;
    put_word(out, std::uint32_t(bytes.size()));
    return out;
}

}  // namespace tape_description
