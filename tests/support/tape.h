// SPDX-License-Identifier: MIT
// Tape images for the tests.  They are made from mktap's description
// language (tools/mktap/tap_description.h), so that every record holds the
// contents mktap gives it, and read back through tapcheck's walk
// (tools/tapcheck/tap_walk.h), so that the tests and tapcheck agree on what
// an image holds.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tapcheck/tap_walk.h"

namespace support {

// The image mktap writes for `description` with `seed`, odd records padded
// when `pad`.  A description mktap refuses throws std::invalid_argument
// with its message.
std::string tape_image(const std::string& description, bool pad = false, std::uint64_t seed = 1);
// Writes that image to `path`; returns the path.
std::string make_tape(const std::string& path, const std::string& description, bool pad = false,
                      std::uint64_t seed = 1);
// The contents mktap gives the record at item number `index`.
std::string record_contents(std::uint64_t index, std::size_t length, std::uint64_t seed = 1);

// One length word (little-endian), for images laid out by hand.
std::string length_word(std::uint32_t w);

// Images no copy writes, put together piece by piece: descriptions (each
// piece numbers its items from 0, as mktap alone would), bare length words,
// raw bytes, and an end cut off.
class image_bytes {
public:
    explicit image_bytes(const std::string& description = "", bool pad = false) { add(description, pad); }
    image_bytes& add(const std::string& description, bool pad = false);
    image_bytes& word(std::uint32_t w);
    image_bytes& raw(const std::string& bytes);
    image_bytes& cut(std::size_t n);
    const std::string& bytes() const { return bytes_; }
    operator const std::string&() const { return bytes_; }

private:
    std::string bytes_;
};

// ---- reading back

// The image as tapcheck walks it: the walk's result and listing, and every
// whole item with its place (up to the damage, where there is one).
struct image_item {
    enum kind_t { data, error, tapemark, end_of_medium, log } kind;
    std::uint64_t offset;  // of its first byte
    std::uint64_t end;     // behind its last byte
    std::uint32_t length;  // a record's data bytes
};

struct image_reading {
    tapcheck::walk_result walk;
    std::vector<std::string> lines;  // the walk's listing, in the log's words
    std::vector<image_item> items;   // the whole items, in order
};
image_reading read_image(const std::string& bytes);

// One line per whole item: "data 512", "bad 512", "tapemark", "end of
// medium", "log record 1234"; then "damaged at N" where the walk stopped.
std::string item_list(const std::string& bytes);
// The data of every data and error record before the end-of-medium word.
std::vector<std::string> record_data(const std::string& bytes);
// The data of the log record behind the end-of-medium word; "" without one.
std::string log_record(const std::string& bytes);
// Where each whole item ends.
std::vector<std::uint64_t> item_ends(const std::string& bytes);
// The image's first `n` items closed by the end-of-medium word: what a copy
// of the tape writes when it stops after them.
std::string first_items(const std::string& image, std::size_t n);

// Equal bytes; otherwise the sizes and the first difference, with the item
// of `want` that it falls in.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

}  // namespace support
