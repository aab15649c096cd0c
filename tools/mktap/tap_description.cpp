// SPDX-License-Identifier: MIT
#include "tools/mktap/tap_description.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/tap_format.h"

namespace mktap {
namespace {

// Expands a description into a flat list of items and writes that list as a tape image. parse
// resolves repeats and random lengths and cuts files into records by their size; write_image later
// walks the list, generating contents or reading them from the source files. Random values come
// from a state that stream derives from the seed, the item's index and a salt, and that splitmix
// advances and mixes. An item's position in the list is therefore part of its contents: inserting
// one changes the generated records behind it.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Independent streams for lengths and contents of one item.
std::uint64_t stream(std::uint64_t seed, std::uint64_t index, std::uint64_t salt) {
    // Salt 1 is used for lengths and 2 for contents, so drawing a random length does not affect
    // the record's bytes.
    std::uint64_t s = seed ^ (salt * 0xD1B54A32D192ED03ull);
    // Called for its step of s; the mixed result is not needed, as the caller draws from the
    // returned state.
    splitmix(s);
    s ^= index * 0x9E3779B97F4A7C15ull;
    return s;
}

// Digits alone are let through, and at most 12 of them, so strtoull meets no sign and cannot
// overflow. out may be set even when the range test fails; use it only after true.
bool number(const std::string& s, std::uint64_t lo, std::uint64_t hi, std::uint64_t& out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 12) return false;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return out >= lo && out <= hi;
}

bool length_word(const std::string& s, std::uint32_t lo, std::uint64_t seed, std::uint64_t index,
                 std::uint32_t& out, std::string& why) {
    std::uint64_t v;
    if (s.rfind("rand:", 0) == 0) {
        const std::string range = s.substr(5);
        const std::size_t dash = range.find('-');
        std::uint64_t a, b;
        if (dash == std::string::npos || !number(range.substr(0, dash), lo, tap::kLongestRecord, a) ||
            !number(range.substr(dash + 1), lo, tap::kLongestRecord, b) || a > b) {
            why = "rand: takes a range MIN-MAX of record lengths from " + std::to_string(lo) + " to " +
                  std::to_string(tap::kLongestRecord);
            return false;
        }
        // For rand:100-2000 the modulus is 1901, the remainder 0 to 1900 and the length 100 to
        // 2000. Equal bounds give modulus 1 and so that length.
        std::uint64_t st = stream(seed, index, 1);
        out = std::uint32_t(a + splitmix(st) % (b - a + 1));
        return true;
    }
    if (!number(s, lo, tap::kLongestRecord, v)) {
        why = lo == 0 ? "a record length must be from 0 to 16777215"
                      : "a record length must be from 1 to 16777215 (a data record of 0 bytes reads as two "
                        "tapemarks: write 2xtm)";
        return false;
    }
    out = std::uint32_t(v);
    return true;
}

// A file: record's bytes, read from its file.
bool read_source(const item& it, std::uint8_t* into, std::string& error) {
    // A short read at the end of the file sets no errno, so zero after a failure means the file
    // has shrunk since parse took its size.
    errno = 0;
    std::FILE* in = std::fopen(it.source.c_str(), "rb");
    const bool ok = in != nullptr && ::fseeko(in, off_t(it.offset), SEEK_SET) == 0 &&
                    std::fread(into, 1, it.length, in) == it.length;
    // The message is made before fclose, which may change errno.
    if (!ok) error = "cannot read " + it.source + ": " + (errno != 0 ? std::strerror(errno) : "it is shorter now");
    if (in != nullptr) std::fclose(in);
    return ok;
}

}  // namespace

bool parse(const std::string& text, std::uint64_t seed, std::vector<item>& out, std::string& error) {
    out.clear();
    std::size_t i = 0;
    unsigned word_number = 0;
    while (true) {
        while (i < text.size()) {
            if (text[i] == '#') {
                while (i < text.size() && text[i] != '\n') ++i;
            } else if (std::strchr(" \t\r\n", text[i]) != nullptr) {
                ++i;
            } else {
                break;
            }
        }
        if (i >= text.size()) return true;
        // A '#' ends a word even without a blank before it, so a file: path can hold neither
        // blanks nor '#'.
        std::size_t end = text.find_first_of(" \t\r\n#", i);
        std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? text.size() : end;
        ++word_number;
        std::string why;
        auto fail = [&] {
            error = "word " + std::to_string(word_number) + " (\"" + word + "\"): " + why;
            return false;
        };

        std::uint64_t count = 1;
        std::string body = word;
        const std::size_t x = word.find('x');
        // An x is a repeat sign only behind leading digits: 3x10240 splits, while file:512:box.tar
        // stays whole.
        if (x != std::string::npos && x > 0 && word.find_first_not_of("0123456789") == x) {
            if (!number(word.substr(0, x), 1, kMaxItems, count)) {
                why = "a repeat count must be from 1 to " + std::to_string(kMaxItems);
                return fail();
            }
            body = word.substr(x + 1);
        }
        // Tested before anything is added; count is at most kMaxItems here, so the sum cannot
        // wrap.
        if (out.size() + count > kMaxItems) {
            why = "more than " + std::to_string(kMaxItems) + " items";
            return fail();
        }
        if (body == "tm" || body == "eom") {
            out.insert(out.end(), count, item{body == "tm" ? kind::tapemark : kind::end_of_medium, 0});
            continue;
        }
        if (body.rfind("file:", 0) == 0) {
            // The path starts behind the second colon and may contain more of them.
            const std::size_t colon = body.find(':', 5);
            std::uint64_t block = 0;
            if (colon == std::string::npos || !number(body.substr(5, colon - 5), 1, tap::kLongestRecord, block) ||
                colon + 1 == body.size()) {
                why = "file: takes a record length from 1 to 16777215 and a file: file:10240:archive.tar";
                return fail();
            }
            const std::string path = body.substr(colon + 1);
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                why = "cannot read " + path + ": " + std::strerror(errno);
                return fail();
            }
            if (st.st_size == 0) {
                why = path + " is empty: it makes no record";
                return fail();
            }
            const std::uint64_t size = std::uint64_t(st.st_size);
            // Rounds up: 25000 bytes in blocks of 10240 make 3 records, the last of 4520 bytes.
            const std::uint64_t records = (size + block - 1) / block;
            if (out.size() + count * records > kMaxItems) {
                why = "more than " + std::to_string(kMaxItems) + " items";
                return fail();
            }
            // Each repeat starts again at offset 0. Only path, offset and length are stored; the
            // bytes are read when the image is written.
            for (std::uint64_t n = 0; n < count; ++n)
                for (std::uint64_t at = 0; at < size; at += block)
                    out.push_back(item{kind::data, std::uint32_t(std::min(block, size - at)), path, at});
            continue;
        }
        kind k = kind::data;
        std::uint32_t lo = 1;
        if (body.rfind("bad:", 0) == 0) {
            k = kind::bad;
            // An error record may be empty because its flag keeps the length word from being zero,
            // which would read as a tapemark.
            lo = 0;
            body = body.substr(4);
        } else if (body.rfind("hole:", 0) == 0) {
            k = kind::hole;
            body = body.substr(5);
        }
        // Prefixes do not combine, so bad:hole:5 ends here. The cast matters because isdigit is
        // undefined for negative char values.
        if (body.empty() || (!std::isdigit(static_cast<unsigned char>(body[0])) && body.rfind("rand:", 0) != 0)) {
            why = "expected a record length, rand:MIN-MAX, bad:..., hole:..., file:N:PATH, tm or eom";
            return fail();
        }
        for (std::uint64_t n = 0; n < count; ++n) {
            std::uint32_t len;
            // out.size() is the position this item is about to take, so repeats of a rand: word
            // draw separate lengths.
            if (!length_word(body, lo, seed, out.size(), len, why)) return fail();
            out.push_back(item{k, len});
        }
    }
}

// Each draw gives 8 bytes, lowest first whatever the host's byte order; 10 bytes take two draws
// and drop the rest of the second. A shorter record is thus a prefix of a longer one with the same
// seed and index.
void record_bytes(std::uint64_t seed, std::uint64_t index, std::uint8_t* out, std::size_t len) {
    std::uint64_t st = stream(seed, index, 2);
    for (std::size_t j = 0; j < len; j += 8) {
        std::uint64_t v = splitmix(st);
        for (std::size_t k = 0; k < 8 && j + k < len; ++k) out[j + k] = std::uint8_t(v >> (8 * k));
    }
}

bool write_image(const std::string& path, const std::vector<item>& items, std::uint64_t seed, bool pad,
                 std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t buffer_size = 0;
    bool ok = true;
    // ok stays false after the first failure, and the writes behind it are skipped.
    auto word = [&](std::uint32_t v) {
        std::uint8_t b[tap::kWordSize];
        tap::put_le32(b, v);
        ok = ok && std::fwrite(b, 1, sizeof b, f) == sizeof b;
    };
    for (std::size_t n = 0; n < items.size() && ok; ++n) {
        const item& it = items[n];
        if (it.kind == kind::tapemark) {
            word(tap::kTapemark);
            continue;
        }
        if (it.kind == kind::end_of_medium) {
            word(tap::kEndOfMedium);
            continue;
        }
        const std::uint32_t w = it.length | (it.kind == kind::bad ? tap::kErrorFlag : 0);
        // The pad byte is not counted in the length words: a padded record of 81 bytes has 82
        // between two words of 81.
        const std::size_t padded = it.length + ((pad && (it.length & 1)) ? 1 : 0);
        word(w);
        if (it.kind == kind::hole) {
            // Seeking past the end leaves a gap that reads as zeros. The closing length word is
            // what extends the file over it.
            ok = ok && ::fseeko(f, off_t(padded), SEEK_CUR) == 0;
        } else {
            if (buffer_size < padded) {
                buffer = std::make_unique<std::uint8_t[]>(padded);
                buffer_size = padded;
            }
            // An empty error record has no bytes (and no buffer yet).
            if (padded > 0 && !it.source.empty()) {
                // Leaves at once so that read_source's message is not replaced by the one at the
                // end; the partly written image remains.
                if (!read_source(it, buffer.get(), error)) {
                    std::fclose(f);
                    return false;
                }
                if (padded > it.length) buffer[it.length] = 0;
                ok = ok && std::fwrite(buffer.get(), 1, padded, f) == padded;
            } else if (padded > 0) {
                record_bytes(seed, n, buffer.get(), it.length);
                // The buffer is reused, so the pad position may hold a byte of an earlier record.
                if (padded > it.length) buffer[it.length] = 0;
                ok = ok && std::fwrite(buffer.get(), 1, padded, f) == padded;
            }
        }
        word(w);
    }
    // Buffered data may reach the disk only now, so a full disk can first show as a failing
    // fclose.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

}  // namespace mktap
