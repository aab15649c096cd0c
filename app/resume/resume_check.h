// SPDX-License-Identifier: MIT
// Whether the tape in the drive is the one the interrupted copy read, before
// --resume joins it to the image (pure).
//
// A tapemark or an unreadable block is the same on every tape, so the last
// item alone tells nothing when it is one.  The resume reads again the last
// data records before the resume point and every item behind them up to it,
// and each must be the image's: a data record byte for byte, a tapemark a
// tapemark, an unreadable block unreadable or readable now.  Blocks are
// numbered as the log numbers them: the first block of the tape is block 1.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "scsi/block_read.h"

// One whole item of the interrupted copy's image.
struct resumed_item {
    enum kind_t : std::uint8_t { data, bad, tapemark } kind;
    std::uint32_t length;
    std::uint64_t offset;  // of its first length word
    std::uint64_t end;     // behind its closing length word (a pad byte before that counted)
};

// The data records read again: back from the resume point until there are
// at least kFewestCompared of them holding kComparedBytes together, or
// kMostCompared.  One record can be the same on two tapes (a record of
// zeros that ends a tar archive, a trailer label); two seldom are, and
// short records say little each, so more of them are read, up to a few
// reads more than one.
constexpr unsigned kFewestCompared = 2;
constexpr std::uint64_t kComparedBytes = 16384;
constexpr unsigned kMostCompared = 8;

struct resume_check {
    std::uint64_t first = 0;     // the first item read again (a tape position, from 0)
    unsigned data_records = 0;   // the data records among the items read again; 0: the image holds
                                 // none, and only its last item is read again, to see the position
};

// The items read again before the copy goes on behind the first `kept`
// (none when `kept` is 0).
resume_check checked_items(const std::vector<resumed_item>& items, std::uint64_t kept);

// "" when the block read again (`r`, its data at `tape`) is the image's item
// `it` (a data record's bytes at `image`); otherwise what differs, in words:
// "it reads as a tapemark, the image holds a data record of 1024 bytes".
// A record that reads as an unreadable block now tells nothing either way
// (a retry may have read it in the copy): "", but it was not compared.
std::string item_difference(const resumed_item& it, const read_result& r, const std::uint8_t* tape,
                            const std::uint8_t* image);
