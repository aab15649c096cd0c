// SPDX-License-Identifier: MIT
#include "app/changer/shelf_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/exit_status.h"

namespace {

// Turns the text of --slots into a sorted list without repeats, makes file labels out of barcodes,
// and maps copy statuses to tape outcomes and those to the run's exit status. Nothing here touches
// a device or a file, and no state is kept between calls. The limit below also bounds the loop
// that expands ranges.
constexpr unsigned kMaxSlot = 65535;  // element addresses are 16 bits

enum class number_taken { none, ok, too_large };

// Digits from `p` (all of them, even past the limit).
number_taken take_number(const char*& p, unsigned& out) {
    if (*p < '0' || *p > '9') return number_taken::none;
    unsigned long v = 0;
    bool large = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once past the limit the value stops growing, so a long run of digits cannot overflow it;
        // the digits are still consumed, so that the error can quote them whole.
        if (!large) v = v * 10 + unsigned(*p - '0');
        if (v > kMaxSlot) large = true;
    }
    out = unsigned(v);
    return large ? number_taken::too_large : number_taken::ok;
}

// The digits just taken, up to `p`, said as too large a slot number.
std::string too_large(const char* part, const char* digits, const char* p) {
    return std::string("\"") + part + "\": a slot number is at most " + std::to_string(kMaxSlot) + ", not " +
           std::string(digits, std::size_t(p - digits));
}

}  // namespace

// "7,2-4,3" is expanded to 7, 2, 3, 4, 3 and ends as 2, 3, 4, 7. Empty text, spaces and a trailing
// comma are errors, since each comma must be followed by a number. On failure `out` may hold the
// parts before the bad one.
bool parse_slot_list(const char* text, std::vector<unsigned>& out, std::string& error) {
    out.clear();
    const char* p = text;
    while (true) {
        const char* part = p;
        unsigned first = 0, last = 0;
        const number_taken one = take_number(p, first);
        if (one == number_taken::too_large) {
            error = too_large(part, part, p);
            return false;
        }
        if (one == number_taken::none || first == 0) {
            error = std::string("\"") + part + "\": a slot number (1 to 65535) was expected";
            return false;
        }
        last = first;
        if (*p == '-') {
            const char* digits = ++p;
            const number_taken other = take_number(p, last);
            if (other == number_taken::too_large) {
                error = too_large(part, digits, p);
                return false;
            }
            // "3-3" is accepted as a single slot, while "4-2" and "4-" are refused.
            if (other == number_taken::none || last < first) {
                error = std::string("\"") + part + "\": a range runs from a slot to a later one";
                return false;
            }
        }
        for (unsigned s = first; s <= last; ++s) out.push_back(s);
        if (*p == '\0') break;
        if (*p != ',') {
            error = std::string("\"") + part + "\": slots are separated by commas";
            return false;
        }
        ++p;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

std::string tape_label(const std::string& barcode, unsigned slot) {
    if (barcode.empty()) {
        char text[16];
        std::snprintf(text, sizeof text, "SLOT%03u", slot);
        return text;
    }
    std::string label;
    // Bytes are taken as unsigned and compared with explicit ranges, so the locale has no say: "AB
    // 1/2" becomes "AB_1_2".
    for (unsigned char c : barcode) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        label += kept ? char(c) : '_';
    }
    return label;
}

tape_outcome outcome_of_copy(int status, bool complete) {
    if (status >= 128) return tape_outcome::interrupted;
    switch (status) {
    case exit_status::kDone:
        // A copy that ended well but whose record does not say complete counts only as copied, and
        // that makes the run incomplete.
        return complete ? tape_outcome::complete : tape_outcome::copied;
    // Without its checksums a copy is not one an archive can take as whole.
    case exit_status::kRecordFailed:
    case exit_status::kIncomplete:
    case exit_status::kVerifyDiffers:
        return tape_outcome::copied;
    default:
        return tape_outcome::failed;
    }
}

int shelf_status(const std::vector<tape_outcome>& outcomes, int sig) {
    // A signal outranks the outcomes, even if all tapes were complete. An empty list without a
    // signal gives kDone.
    if (sig != 0) return exit_status::on_signal(sig);
    for (tape_outcome o : outcomes)
        if (o != tape_outcome::complete && o != tape_outcome::empty) return exit_status::kShelfIncomplete;
    return exit_status::kDone;
}
