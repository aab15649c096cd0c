// SPDX-License-Identifier: MIT
#include "app/copy/end_summary.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "app/exit_status.h"
#include "scsi/block_read.h"
#include "scsi/sense_text.h"

namespace {

// Builds the closing texts of a copy purely from an end_facts value, without printing or keeping
// state. end_line joins the reason for the stop, the losses, what the image keeps and the exit
// status, each worded by a helper that returns a fragment without a line end. block_mode_hint and
// terminal_summary stand apart from it, and an empty string from end_line or block_mode_hint means
// there is nothing to say.
constexpr std::uint8_t kIllegalRequest = 5;
// The positions the end line names of the 1-byte blocks read as tapemarks.
constexpr std::size_t kOneByteBlocksNamed = 5;

// Only exactly 1 takes the singular: "0 items", "1 item", "2 items".
std::string counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string where(const end_facts& f) {
    // f.block has two meanings: with block_known it is a tape position, otherwise a count of items
    // read, giving "at block 12" or "after 12 items read".
    return f.block_known ? "at block " + std::to_string(f.block)
                         : "after " + counted(f.block, "item", "items") + " read";
}

// What stopped the reading, in words.
std::string stop_words(const end_facts& f) {
    switch (f.stop) {
    case stop_reason::end_of_data:
        return "read to the end of data";
    case stop_reason::double_tapemark:
        if (f.volume_goes_on)
            return "read to a double tapemark behind a file's header labels, where the labels say the volume "
                   "goes on (--follow-labels reads on to the end-of-volume labels)";
        return "read to the double tapemark";
    case stop_reason::count:
        return "read as many items as the copy count asked";
    case stop_reason::not_ready:
        return "the drive went not ready " + where(f);
    case stop_reason::read_error: {
        std::string what = "the READ " + where(f) + " ended in Error " + std::to_string(f.outcome) + ": ";
        // Without a sense key there is nothing for sense_text to describe, so an aborted command
        // gets wording of its own.
        if (f.key == 0 && f.outcome == kOutcomeAbortedCommand)
            return what + "it failed without sense data (aborted at its time-out, or a transport error)";
        return what + sense_text(f.key, f.asc, f.ascq);
    }
    case stop_reason::no_progress:
        return "a READ left the drive where it stood " + where(f);
    case stop_reason::connection_lost:
        return "the connection to the drive was lost " + where(f) + " and where the tape stands could not be checked";
    case stop_reason::signal:
        return "interrupted by signal " + std::to_string(f.signal) + " " + where(f);
    // end_line returns before asking for words on a write error, so this shares the fallback text.
    case stop_reason::write_error:
    case stop_reason::none:
        break;
    }
    return "the reading did not end";
}

// The 1-byte blocks read as tapemarks, where they stand, and the option
// that would have kept them.
// `count` blocks, the first of them at `at` (fewer than `count` when there
// are many).
std::string one_byte_words(std::uint64_t count, const std::vector<unsigned long>& at) {
    // A position of 0 is left out of the list though its block still counts: count 3 with
    // positions 12, 0 and 40 gives "3 blocks ... at blocks 12, 40".
    std::vector<unsigned long> known;
    for (unsigned long b : at)
        if (b != 0) known.push_back(b);
    std::string s = count == 1 ? "1 block of 1 byte read as a tapemark"
                               : std::to_string(count) + " blocks of 1 byte read as tapemarks";
    if (!known.empty()) {
        s += known.size() == 1 ? " at block " : " at blocks ";
        for (std::size_t i = 0; i < known.size() && i < kOneByteBlocksNamed; ++i)
            s += (i == 0 ? "" : ", ") + std::to_string(known[i]);
        // The dots appear when more than five positions are known, or when fewer positions were
        // kept than blocks counted. Seven known positions print five and then ", ...".
        if (known.size() > kOneByteBlocksNamed || count > at.size()) s += ", ...";
    }
    return s + " (--keep-1-byte-blocks records such blocks as data)";
}

// What the image lacks although the reading went on.
std::string losses(const end_facts& f) {
    std::string said;
    // Puts the comma before each part but the first, so the parts can be absent in any
    // combination: "2 error records, 1 block not whole".
    auto add = [&](const std::string& part) { said += (said.empty() ? "" : ", ") + part; };
    if (f.kept.error_records != 0) add(counted(f.kept.error_records, "error record", "error records"));
    if (f.kept.not_whole != 0) add(counted(f.kept.not_whole, "block not whole", "blocks not whole"));
    if (f.kept.one_byte_blocks != 0) add(one_byte_words(f.kept.one_byte_blocks, f.kept.one_byte_marks));
    if (f.verify_differences != 0)
        add(counted(f.verify_differences, "difference", "differences") + " found by --verify");
    return said;
}

std::string status_words(const end_facts& f) {
    // The number printed is the converted one, while the tests below compare f.status as the
    // program returns it.
    const int seen = exit_status::seen(f.status);
    const std::string status = "Exit status " + std::to_string(seen);
    if (f.strict && f.status == exit_status::kIncomplete) return status + " (--strict).";
    // Without --strict, these two statuses are the ones that say what the option would have
    // changed; other statuses are printed alone.
    if (!f.strict && (f.status == exit_status::kDone || f.status == exit_status::kRecordFailed))
        return status + "; --strict makes it " + std::to_string(exit_status::kIncomplete) + ".";
    return status + ".";
}

}  // namespace

std::string end_line(const end_facts& f) {
    // A failed write has said so, naming the file and the cause, and ends
    // with a status of its own.
    if (f.complete || f.stop == stop_reason::write_error) return "";
    std::string line = "Incomplete copy: " + stop_words(f);
    const std::string lost = losses(f);
    // After a clean stop the losses are the reason the copy is incomplete, so they join the
    // sentence: "read to the end of data with 2 error records". After another stop they are a
    // further fact, set off by a semicolon.
    if (!lost.empty()) line += (is_clean_stop(f.stop) ? " with " : "; ") + lost;
    const record_totals& k = f.kept;
    // Items are blocks and tapemarks together: 120 blocks and 3 tapemarks make "123 items".
    line += "; " + f.image + " keeps " + counted(k.blocks + k.tapemarks, "item", "items") + " (" +
            counted(k.blocks, "block", "blocks") + ", " + counted(k.tapemarks, "tapemark", "tapemarks") + ", " +
            counted(k.bytes, "byte", "bytes") + "). " + status_words(f) + "\n";
    return line;
}

std::string block_mode_hint(const end_facts& f) {
    // The sense key is the low four bits of its byte; the mask drops the flags above it, so 0x25
    // still matches 5. A later READ, or a copy already in fixed-block mode, gets no hint.
    if (f.stop != stop_reason::read_error || !f.first_read || (f.key & 0x0F) != kIllegalRequest || f.fixed)
        return "";
    // A length of 0 gives no block size to name, so the general hint below is used.
    if (f.drive_block_length != 0)
        return "The drive is in fixed-block mode, blocks of " + std::to_string(f.drive_block_length) +
               " bytes (MODE SENSE): copy with --fixed to read it so, or with --variable to set it to variable-block "
               "mode first.\n";
    return "Hint: a drive that refuses the first READ may be set to fixed-block mode; this program reads in "
           "variable-block mode (on Linux: mt -f /dev/nstN setblk 0), and `mt status` shows the drive's mode.\n";
}

std::string terminal_summary(const end_facts& f) {
    const record_totals& k = f.kept;
    return "Copy summary:\n  image " + f.image + ", log " + f.log + "\n  " + counted(k.blocks, "block", "blocks") + ", " +
           counted(k.bytes, "byte", "bytes") + ", " + counted(k.error_records, "error record", "error records") +
           ", " + counted(k.tapemarks, "tapemark", "tapemarks") + "; " + elapsed_text(f.seconds) + ", " +
           rate_text(k.bytes, f.seconds) + "\n";
}

std::string elapsed_text(double seconds) {
    char text[48];
    if (seconds < 0) seconds = 0;
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    // Fractions are dropped from a minute upwards. 7509.8 becomes 7509: 7509 / 3600 = 2 h, 125 %
    // 60 = 5 m, 7509 % 60 = 9 s, hence "2h 05m 09s".
    const auto whole = static_cast<unsigned long long>(seconds);
    const unsigned long long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
    if (h == 0) std::snprintf(text, sizeof text, "%llum %02llus", m, s);
    else std::snprintf(text, sizeof text, "%lluh %02llum %02llus", h, m, s);
    return text;
}

std::string rate_text(std::uint64_t bytes, double seconds) {
    // Also keeps the division below from a zero or negative time.
    if (seconds <= 0) return "-";
    double rate = double(bytes) / seconds;
    if (rate < 1000) return std::to_string(static_cast<unsigned long long>(rate)) + " B/s";
    static const char* const kUnits[] = {"kB/s", "MB/s", "GB/s", "TB/s"};
    std::size_t unit = 0;
    rate /= 1000;
    // Rounded to one decimal, 999.96 would read "1000.0".
    while (rate >= 999.95 && unit + 1 < std::size(kUnits)) {
        rate /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", rate, kUnits[unit]);
    return text;
}
