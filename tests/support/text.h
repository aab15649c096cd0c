// SPDX-License-Identifier: MIT
// The program's log and the emulated bus's trace, read back as text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// The log with its CR LF line ends turned into "\n"; "bare LF at byte N"
// instead when a line end is not CR LF.
std::string log_lines(const std::string& bytes);
// The time texts ("Wed Dec 02 14:05:09 2026" and its line end) masked as "<TIME>\n".
std::string mask_times(const std::string& text);
// Both: the log as a test compares it.
std::string readable_log(const std::string& bytes);
// The copy's own lines of a log (readable): from behind "Reading..." up to
// the finish line; "no events in:" and the log when either is missing.
std::string copy_events(const std::string& log_bytes);
// Seconds from the log header's time to the finish line's (virtual seconds
// on a bus with a virtual clock); -1 when either is missing.
long log_seconds(const std::string& log_bytes);

// The lines of `text` that hold `piece` (all when it is empty), without line ends.
std::vector<std::string> lines_with(const std::string& text, const std::string& piece = "");
// How many of `lines` hold `piece`.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& piece);
// The emulated bus's trace lines of executed commands ("... exec cdb=..."), in order.
std::vector<std::string> executed_commands(const std::string& trace);
// How often `piece` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& piece);

// Bytes written out as a test expects them: hex bytes ("0a ff"), runs
// ("00x36": 36 zero bytes) and quoted text ("'A1'32": A1 blank-padded to 32
// bytes), separated by blanks.
std::vector<std::uint8_t> bytes(const std::string& layout);

}  // namespace support
