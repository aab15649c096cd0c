// SPDX-License-Identifier: MIT
#include "app/resume/resume_match.h"

#include "common/log_lines.h"

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// "OPTION: LOG says "THEN", the command line "NOW"".
std::string both_say(const char* option, const char* log_name, std::string_view then, std::string_view now) {
    return std::string(option) + ": " + log_name + " says " + quoted(then) + ", the command line " + quoted(now);
}

}  // namespace

// The reading is left to log_lines, which also supplies the option wording that option_differences
// quotes.
bool read_head_options(std::string_view log, log_options& out) { return log_lines::read_head(log, out); }

// Each option is compared on its own, so one call can return several lines, in the order -r, -n,
// -t, -c, --fixed. Both sides of a line are worded by the same log_lines function, which lets the
// user compare them directly.
std::vector<std::string> option_differences(const log_options& then, const log_options& now, const char* log_name) {
    using namespace log_lines;
    std::vector<std::string> lines;
    if (then.no_rewind != now.no_rewind)
        lines.push_back(both_say("-r", log_name, rewind_option(then.no_rewind), rewind_option(now.no_rewind)));
    if (then.copy_count != now.copy_count)
        lines.push_back(both_say("-n", log_name, count_option(then.copy_count), count_option(now.copy_count)));
    if (then.double_tapemark != now.double_tapemark)
        lines.push_back(
            both_say("-t", log_name, until_option(then.double_tapemark), until_option(now.double_tapemark)));
    // Without -c the head has no line for it.
    if (then.append_log && !now.append_log)
        lines.push_back(std::string("-c: ") + log_name + " says " + quoted(appending_option()) +
                        ", the command line has no -c");
    // The two directions of -c are separate cases because only one side has words to quote; the
    // other is told as lacking the option.
    if (!then.append_log && now.append_log)
        lines.push_back(std::string("-c: ") + log_name + " has no " + quoted(appending_option()) +
                        ", the command line has -c");
    // Fixed-block mode has its line only when it was used.
    if (then.fixed_length != now.fixed_length) {
        // Length 0 stands for variable-block mode and has no head line to quote, so it gets words
        // here. With 0 in the log and 512 now, the log side reads "variable-block mode" and the
        // command line side what fixed_option gives for 512.
        const auto mode = [](std::uint32_t length) {
            return length != 0 ? fixed_option(length) : std::string("variable-block mode");
        };
        lines.push_back(both_say("--fixed", log_name, mode(then.fixed_length), mode(now.fixed_length)));
    }
    return lines;
}

// An image without odd records suits either setting, a padded one needs --pad, and an unpadded one
// needs it absent.
std::string pad_difference(odd_records form, bool pad, const char* image_name) {
    const std::string image(image_name);
    switch (form) {
    case odd_records::none:
        return "";
    case odd_records::padded:
        return pad ? "" : "--pad: " + image + " has a pad byte behind its odd records, the command line has no --pad";
    case odd_records::unpadded:
        return pad ? "--pad: " + image + " has no pad byte behind its odd records, the command line has --pad" : "";
    // Mixed records are refused whatever `pad` is, so this case leaves the switch for the return
    // that does not look at it.
    case odd_records::mixed:
        break;
    }
    return "--pad: " + image + " has odd records with a pad byte and without one; neither form goes on with it";
}
