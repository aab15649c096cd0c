// SPDX-License-Identifier: MIT
#include "app/resume/resume_check.h"

#include <cstdio>

namespace {

// Both sides of a message word a data record here, so two records of different length read alike
// except for the number.
std::string record_of(std::uint32_t length) { return "a data record of " + std::to_string(length) + " bytes"; }

std::string held(const resumed_item& it) {
    switch (it.kind) {
    case resumed_item::tapemark:
        return "a tapemark";
    case resumed_item::bad:
        return "an unreadable block";
    case resumed_item::data:
        break;
    }
    return record_of(it.length);
}

// An outcome without words of its own ends up behind the switch, where its number is put into the
// message.
std::string read_as(const read_result& r) {
    switch (r.outcome) {
    case kOutcomeData:
        return record_of(r.length);
    case kOutcomeTapemark:
        return "a tapemark";
    case kOutcomeMediumError:
        return "an unreadable block";
    case kOutcomeEndOfData:
        return "the end of the recorded data";
    case kOutcomeNotReady:
        return "nothing: the drive is not ready";
    default:
        break;
    }
    return "nothing: the READ failed (outcome " + std::to_string(unsigned(r.outcome)) + ")";
}

}  // namespace

// Walks back from the last kept item and moves `first` only at data records, so whatever lies
// between or behind them is read again too. Records of 10000 bytes stop it after two (20000 bytes
// reach 16384); records of 1024 bytes run to the limit of eight.
resume_check checked_items(const std::vector<resumed_item>& items, std::uint64_t kept) {
    resume_check c;
    if (kept == 0) return c;
    // Stands only when the loop meets no data record; otherwise the loop overwrites it.
    c.first = kept - 1;
    std::uint64_t bytes = 0;
    // `i` is one above the index, so the unsigned countdown can end at 0 without wrapping.
    for (std::uint64_t i = kept; i > 0 && c.data_records < kMostCompared; --i) {
        // Both minimums must be met: one record of 65536 bytes still gets a second beside it.
        if (c.data_records >= kFewestCompared && bytes >= kComparedBytes) break;
        const resumed_item& it = items[i - 1];
        if (it.kind != resumed_item::data) continue;
        ++c.data_records;
        bytes += it.length;
        c.first = i - 1;
    }
    return c;
}

std::string item_difference(const resumed_item& it, const read_result& r, const std::uint8_t* tape,
                            const std::uint8_t* image) {
    const std::string differs = "it reads as " + read_as(r) + ", the image holds " + held(it);
    switch (it.kind) {
    case resumed_item::tapemark:
        return r.outcome == kOutcomeTapemark ? "" : differs;
    case resumed_item::bad:
        // An unreadable block may read now or not: neither tells another tape.
        return r.outcome == kOutcomeMediumError || r.outcome == kOutcomeData ? "" : differs;
    case resumed_item::data:
        break;
    }
    // A block a retry read in the copy may fail again now.
    if (r.outcome == kOutcomeMediumError) return "";
    if (r.outcome != kOutcomeData) return differs;
    // Tested before the lengths, so a partly delivered block is told by its two byte counts and
    // not as a record of another length.
    if (r.note.what == block_note::incomplete)
        return "only " + std::to_string(r.note.delivered) + " of its " + std::to_string(r.note.expected) +
               " bytes arrived, the image holds " + held(it);
    // Bytes the drive itself contradicts are no evidence either way.
    if (r.note.kept_as_error()) return "it cannot be read whole now (" + read_as(r) + "), the image holds " + held(it);
    // The byte loop relies on this: with equal lengths, `it.length` bounds both buffers.
    if (r.length != it.length) return differs;
    for (std::uint32_t i = 0; i < it.length; ++i) {
        if (tape[i] == image[i]) continue;
        char b[128];
        // Bytes are counted from 1 here, so a difference at index 0 is told as byte 1.
        std::snprintf(b, sizeof b, "its byte %u of %u is 0x%02X, the image's 0x%02X", unsigned(i + 1),
                      unsigned(it.length), unsigned(tape[i]), unsigned(image[i]));
        return b;
    }
    return "";
}
