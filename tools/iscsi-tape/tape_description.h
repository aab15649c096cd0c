// SPDX-License-Identifier: MIT
// A tape described in a few words, for the iSCSI test tool: what it writes
// onto a virtual tape and the image that a faithful copy of it gives.
//
//   DESCRIPTION := ITEM { " " ITEM }
//   ITEM        := N            one data block of N bytes (1 to 16,777,215)
//                | KxN          K data blocks of N bytes
//                | tm | Kxtm    one or K tapemarks (filemarks)
//                | seed=S       contents seed for the blocks that follow
//
// Block contents are a function of the seed, the item's position in the
// description (0-based, tapemarks counted) and the byte's offset; a block's
// bytes repeat only after 2^24 of them, beyond the longest block, so a block
// read shifted or pieced together from another block's bytes shows.  Two
// descriptions with the same items up to some point describe the same
// blocks up to there, and an item replaced by another of the same count
// (a 1-byte block by the tapemark a copy records for it) leaves the blocks
// behind it unchanged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tape_description {

struct item {
    bool tapemark = false;
    std::uint32_t length = 0;     // data block length
    std::uint32_t number = 0;     // position in the description, for the contents
    std::uint32_t seed = 1;
};

// False with a message naming the offending word.
bool parse(const std::string& text, std::vector<item>& out, std::string& error);

// The contents of one data block.
void fill(const item& block, std::uint8_t* out);

// The SIMH image that a faithful copy of these items gives, as the program
// writes it: each block a record without pad byte, each tapemark a zero
// word, then the end-of-medium word.
std::string image(const std::vector<item>& items);

// One record of `bytes`, as behind the end-of-medium word with -c.
std::string record(const std::string& bytes);

}  // namespace tape_description
