// SPDX-License-Identifier: MIT
#include "app/record/record_kinds.h"

#include <cstddef>
#include <iterator>

namespace {

// In the enumerations' order.
const char* const kStopNames[] = {"",          "end_of_data", "double_tapemark", "count",      "not_ready",
                                  "read_error", "signal",     "write_error",     "no_progress",
                                  "connection_lost"};
// Position is the value: event_kind k is spelled by entry k, so a new kind goes to the same place
// in both lists.
const char* const kEventNames[] = {"error_record",   "incomplete",    "truncated",     "reread",
                                   "extended",       "one_byte_block", "read_on_retry", "recovered",
                                   "contradiction",  "reads_differ",  "read_variable", "wrong_length"};
// The sense keys, by number (SPC's names).
const char* const kSenseKeyNames[] = {
    "no_sense",        "recovered_error", "not_ready",    "medium_error",   "hardware_error",  "illegal_request",
    "unit_attention",  "data_protect",    "blank_check",  "vendor_specific", "copy_aborted",   "aborted_command",
    "equal",           "volume_overflow", "miscompare",   "reserved"};
// Lies outside the sense keys 0-15, so one int can carry either a key or a tapemark.
constexpr int kTapemarkOutcome = 0x80;

// These catch a missing or surplus name, but not two names swapped. An enumerator added after the
// last one must also be named here, or the check still passes without its text.
static_assert(std::size(kStopNames) == std::size_t(stop_reason::connection_lost) + 1);
static_assert(std::size(kEventNames) == std::size_t(event_kind::wrong_length) + 1);
static_assert(std::size(kSenseKeyNames) == 16);

// The index of the matching name becomes the enumerator: "count" is found at 3, which is
// stop_reason::count. `out` keeps its value when no name matches.
template <typename E, std::size_t N>
bool from_name(const char* const (&names)[N], const std::string& name, E& out) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) {
            out = E(i);
            return true;
        }
    return false;
}

}  // namespace

const char* stop_reason_name(stop_reason r) { return kStopNames[std::size_t(r)]; }

bool stop_reason_from_name(const std::string& name, stop_reason& out) { return from_name(kStopNames, name, out); }

bool is_clean_stop(stop_reason r) {
    return r == stop_reason::end_of_data || r == stop_reason::double_tapemark || r == stop_reason::count;
}

const char* read_outcome_name(int outcome) {
    // Tested before the range check, which would turn 0x80 into nullptr.
    if (outcome == kTapemarkOutcome) return "tapemark";
    // 2 gives "not_ready"; 16 or -1 gives nullptr, which a caller must test before using it as
    // text.
    if (outcome < 0 || outcome >= int(std::size(kSenseKeyNames))) return nullptr;
    return kSenseKeyNames[outcome];
}

const char* event_kind_name(event_kind k) { return kEventNames[std::size_t(k)]; }

bool event_kind_from_name(const std::string& name, event_kind& out) { return from_name(kEventNames, name, out); }

// Lists the harmless kinds, so a kind added to the enumeration counts as a loss until it is named
// here.
bool is_loss(event_kind k) {
    return k != event_kind::reread && k != event_kind::extended && k != event_kind::read_on_retry &&
           k != event_kind::recovered && k != event_kind::read_variable;
}

// With no losses or differences, a double_tapemark stop is complete only while volume_goes_on is
// false; for end_of_data or count that flag changes nothing.
bool copy_complete(std::uint64_t losses, stop_reason stop, std::uint64_t verify_differences, bool volume_goes_on) {
    // A tape that reads back otherwise than the image leaves it unproven.
    return losses == 0 && is_clean_stop(stop) && verify_differences == 0 &&
           !(volume_goes_on && stop == stop_reason::double_tapemark);
}
