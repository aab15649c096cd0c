// SPDX-License-Identifier: MIT
#include "tests/support/text.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <regex>
#include <sstream>

namespace support {

namespace {

// The weekday and month are capture groups of their own. Users that want the whole time wrap the
// pattern in another pair of parentheses, which opens first and so is group 1.
const char kTimePattern[] =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";

long parse_time(const std::string& text) {
    std::tm tm{};
    if (strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm) == nullptr) return -1;
    // Read as UTC, whatever the zone of the test's environment; log_seconds needs only the
    // difference of two such values.
    return long(timegm(&tm));
}

}  // namespace

// Turns CR LF into LF. A bare LF replaces the whole result with a message, so a comparison with
// the expected text fails and shows the place: "a\r\nb\n" gives "bare LF at byte 4", counted in
// the original bytes. A CR without LF is kept.
std::string log_lines(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            text.push_back('\n');
            ++i;
        } else if (bytes[i] == '\n') {
            return "bare LF at byte " + std::to_string(i);
        } else {
            text.push_back(bytes[i]);
        }
    }
    return text;
}

std::string mask_times(const std::string& text) {
    // Only a time that ends its line is masked; the newline is part of the match and is put back
    // by the replacement.
    static const std::regex time_text(std::string(kTimePattern) + "\n");
    return std::regex_replace(text, time_text, "<TIME>\n");
}

std::string readable_log(const std::string& bytes) { return mask_times(log_lines(bytes)); }

std::string copy_events(const std::string& log_bytes) {
    const std::string log = readable_log(log_bytes);
    const std::string reading = "\nReading...\n\n";
    const std::size_t from = log.find(reading);
    const std::size_t to = log.find("\nFinished reading at");
    // A missing mark returns the log itself behind a message, so the failing test shows what was
    // there. The bare LF message from log_lines ends up here too.
    if (from == std::string::npos || to == std::string::npos || to < from) return "no events in:\n" + log;
    return log.substr(from + reading.size(), to - from - reading.size());
}

long log_seconds(const std::string& log_bytes) {
    // Works on log_lines, not readable_log, because masking would remove the times. The matches
    // point into this string, so it must outlive them.
    const std::string text = log_lines(log_bytes);
    std::smatch head, finish;
    if (!std::regex_search(text, head, std::regex(std::string(" on (") + kTimePattern + ")"))) return -1;
    if (!std::regex_search(text, finish, std::regex(std::string("Finished reading at (") + kTimePattern + ")")))
        return -1;
    const long a = parse_time(head[1].str()), b = parse_time(finish[1].str());
    return a < 0 || b < 0 ? -1 : b - a;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& piece) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(piece) != std::string::npos) out.push_back(line);
    return out;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& piece) {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line that holds the piece twice adds one.
    for (const auto& l : lines) n += l.find(piece) != std::string::npos;
    return n;
}

std::vector<std::string> executed_commands(const std::string& trace) { return lines_with(trace, " exec cdb="); }

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The piece must not be
    // empty, or the search would never advance.
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Builds bytes from tokens separated by blanks: "12 00x3 'AB'4" gives 12 00 00 00 41 42 20 20.
std::vector<std::uint8_t> bytes(const std::string& layout) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < layout.size()) {
        if (layout[i] == ' ') {
            ++i;
        } else if (layout[i] == '\'') {
            const std::size_t close = layout.find('\'', i + 1);
            std::string text = layout.substr(i + 1, close - i - 1);
            i = close + 1;
            std::size_t width = text.size();
            // A width must follow the closing quote directly; after a blank it would be read as a
            // hex byte. It is decimal, and a width below the text's length cuts the text.
            if (i < layout.size() && std::isdigit(static_cast<unsigned char>(layout[i]))) {
                std::size_t digits = 0;
                width = std::stoul(layout.substr(i), &digits);
                i += digits;
            }
            text.resize(width, ' ');
            out.insert(out.end(), text.begin(), text.end());
        } else {
            const std::size_t end = std::min(layout.find(' ', i), layout.size());
            const std::string w = layout.substr(i, end - i);
            i = end;
            // The value before the x is hex, the repeat count behind it decimal. So "0x12" is not
            // the byte 12 but twelve zero bytes.
            const std::size_t x = w.find('x');
            if (x != std::string::npos)
                out.insert(out.end(), std::stoul(w.substr(x + 1)), std::uint8_t(std::stoul(w.substr(0, x), nullptr, 16)));
            else
                out.push_back(std::uint8_t(std::stoul(w, nullptr, 16)));
        }
    }
    return out;
}

}  // namespace support
