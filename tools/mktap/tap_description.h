// SPDX-License-Identifier: MIT
// mktap's description language and image writer, kept apart from its
// command line so that tests can build the same images and know their bytes.
//
// A description is a list of words separated by blanks or line ends; '#'
// starts a comment that runs to the end of the line.
//   N            one data record of N bytes (1 to 16777215)
//   bad:N        one error record (bit 31 set in its length words)
//   hole:N       a data record of N zero bytes, left as a hole in the file
//   rand:A-B     a data record of a length between A and B, from the seed
//   bad:rand:A-B, hole:rand:A-B  the same for those kinds
//   file:N:PATH  the bytes of the file PATH as data records of N bytes each
//                (the last one shorter when the file ends so): an archive
//                that tar, cpio or dump made, as a tape file
//   tm           a tapemark
//   eom          the end-of-medium word
//   CxWORD       C times WORD, e.g. 3x10240, 2xtm, 5xrand:100-2000
// Record contents are a pure function of the seed and the record's item
// number (every item counted from 0, tapemarks too: the tape position before
// the record is read).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mktap {

enum class kind { data, bad, hole, tapemark, end_of_medium };

struct item {
    mktap::kind kind;
    std::uint32_t length;  // records only
    // A record from a file: its bytes from `offset` of the file `source`
    // ("" : from the seed).
    std::string source = {};
    std::uint64_t offset = 0;
    bool operator==(const item&) const = default;
};

constexpr std::uint64_t kMaxItems = 100000000;

// Expands a description; on error the message names the word and the cause
// (a file: word's file must be readable then, for its size).
bool parse(const std::string& text, std::uint64_t seed, std::vector<item>& out, std::string& error);

// The bytes of the data or error record that stands at item number `index`.
void record_bytes(std::uint64_t seed, std::uint64_t index, std::uint8_t* out, std::size_t len);

// Writes the image; `pad` puts the standard pad byte behind odd records.
bool write_image(const std::string& path, const std::vector<item>& items, std::uint64_t seed, bool pad,
                 std::string& error);

}  // namespace mktap
