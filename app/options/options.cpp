// SPDX-License-Identifier: MIT
#include "app/options/options.h"

#include "app/options/cmdline.h"

options_result parse_options(int argc, char** argv, options& out) {
    out = options{};
    derive_program_name(argc > 0 ? argv[0] : "", out.run.program_name);
    for (int i = 1; i < argc; ++i) out.words.emplace_back(argv[i]);
    if (take_long_options(argc, argv, out.extra) != long_parse::accepted) return {options_verdict::usage, ""};
    const long_settings& x = out.extra;
    if (x.help) return {options_verdict::help, ""};
    if (x.version) return {options_verdict::version, ""};
    if (x.demo_tape) return {options_verdict::demo_tape, ""};
    if (x.list) return {options_verdict::list, ""};
    const char* count_text = nullptr;
    switch (parse_command_line(argc, argv, out.run, &count_text)) {
    case parse_result::accepted:
        break;
    case parse_result::bad_count:
        return {options_verdict::usage, std::string("\nError in count specification \"") + count_text + "\".\n"};
    case parse_result::refused:
        return {options_verdict::usage, ""};
    }
    // Both count blocks from the beginning of the tape.
    if (out.run.no_rewind && (x.resume || x.verify))
        return {options_verdict::refused, std::string("\nError - ") + (x.resume ? "--resume" : "--verify") +
                                              " counts blocks from the beginning of the tape and cannot be used "
                                              "with -r.\n\n"};
    if (x.slots != nullptr && !x.changer)
        return {options_verdict::usage, "\nError - --slots names slots of a changer run: give --changer too.\n"};
    return {x.changer ? options_verdict::changer : options_verdict::copy, ""};
}
