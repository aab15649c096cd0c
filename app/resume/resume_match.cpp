// SPDX-License-Identifier: MIT
#include "app/resume/resume_match.h"

#include <cstdint>
#include <limits>

namespace {

constexpr std::int32_t kAllBlocks = 0x7FFFFFFF;

// The head's lines as log_head writes them, without the two leading blanks.
constexpr std::string_view kHead = "Options are as follows:";
constexpr std::string_view kRewind = "Rewind at beginning and end.";
constexpr std::string_view kNoRewind = "No rewind at beginning and end.";
constexpr std::string_view kAll = "Copy all blocks.";
constexpr std::string_view kUntilEod = "Copy until EOD.";
constexpr std::string_view kUntilMarks = "Copy until double tapemark.";
constexpr std::string_view kAppending = "Appending log  after EOT.";

// The line starting at `at` (without its CR LF); `at` moves behind it.
// False when no whole line starts there.
bool next_line(std::string_view log, std::size_t& at, std::string_view& line) {
    const std::size_t end = log.find("\r\n", at);
    if (end == std::string_view::npos) return false;
    line = log.substr(at, end - at);
    at = end + 2;
    return true;
}

// "  TEXT" → TEXT; false without the two blanks.
bool option_line(std::string_view line, std::string_view& text) {
    if (line.substr(0, 2) != "  ") return false;
    text = line.substr(2);
    return true;
}

// "Copy all blocks." or "Copy N blocks.", N as %ld writes a count.
bool count_line(std::string_view text, std::int32_t& count) {
    if (text == kAll) {
        count = kAllBlocks;
        return true;
    }
    constexpr std::string_view kFront = "Copy ", kBack = " blocks.";
    if (text.size() <= kFront.size() + kBack.size() || text.substr(0, kFront.size()) != kFront ||
        text.substr(text.size() - kBack.size()) != kBack)
        return false;
    std::string_view number = text.substr(kFront.size(), text.size() - kFront.size() - kBack.size());
    const bool negative = number.front() == '-';
    if (negative) number.remove_prefix(1);
    if (number.empty() || number.size() > 10) return false;
    std::int64_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return false;
    count = std::int32_t(value);
    return true;
}

std::string count_text(std::int32_t count) {
    return count == kAllBlocks ? std::string(kAll) : "Copy " + std::to_string(count) + " blocks.";
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// "OPTION: LOG says "THEN", the command line "NOW"".
std::string both_say(const char* option, const char* log_name, std::string_view then, std::string_view now) {
    return std::string(option) + ": " + log_name + " says " + quoted(then) + ", the command line " + quoted(now);
}

}  // namespace

bool read_head_options(std::string_view log, log_options& out) {
    // The first head: a comment behind it may hold any text, the head's too.
    std::size_t at = 0;
    std::string_view line, text;
    do {
        if (!next_line(log, at, line)) return false;
    } while (line != kHead);
    log_options o{};
    if (!next_line(log, at, line) || !option_line(line, text)) return false;
    if (text == kNoRewind) o.no_rewind = true;
    else if (text != kRewind) return false;
    if (!next_line(log, at, line) || !option_line(line, text) || !count_line(text, o.copy_count)) return false;
    if (!next_line(log, at, line) || !option_line(line, text)) return false;
    if (text == kUntilMarks) o.double_tapemark = true;
    else if (text != kUntilEod) return false;
    // The last line is there with -c only; whatever else follows is not the
    // head's.
    o.append_log = next_line(log, at, line) && option_line(line, text) && text == kAppending;
    out = o;
    return true;
}

std::vector<std::string> option_differences(const log_options& then, const log_options& now, const char* log_name) {
    std::vector<std::string> lines;
    if (then.no_rewind != now.no_rewind)
        lines.push_back(both_say("-r", log_name, then.no_rewind ? kNoRewind : kRewind, now.no_rewind ? kNoRewind : kRewind));
    if (then.copy_count != now.copy_count)
        lines.push_back(both_say("-n", log_name, count_text(then.copy_count), count_text(now.copy_count)));
    if (then.double_tapemark != now.double_tapemark)
        lines.push_back(both_say("-t", log_name, then.double_tapemark ? kUntilMarks : kUntilEod,
                                 now.double_tapemark ? kUntilMarks : kUntilEod));
    // Without -c the head has no line for it.
    if (then.append_log && !now.append_log)
        lines.push_back(std::string("-c: ") + log_name + " says " + quoted(kAppending) + ", the command line has no -c");
    if (!then.append_log && now.append_log)
        lines.push_back(std::string("-c: ") + log_name + " has no " + quoted(kAppending) + ", the command line has -c");
    return lines;
}

std::string pad_difference(odd_records form, bool pad, const char* image_name) {
    const std::string image(image_name);
    switch (form) {
    case odd_records::none:
        return "";
    case odd_records::padded:
        return pad ? "" : "--pad: " + image + " has a pad byte behind its odd records, the command line has no --pad";
    case odd_records::unpadded:
        return pad ? "--pad: " + image + " has no pad byte behind its odd records, the command line has --pad" : "";
    case odd_records::mixed:
        break;
    }
    return "--pad: " + image + " has odd records with a pad byte and without one; neither form goes on with it";
}
