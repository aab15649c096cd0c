// SPDX-License-Identifier: MIT
// The command line, parsed once into a value that nothing changes
// afterwards: the classic options, the long ones and the words as given.
// Every part of the program is handed it by const reference.
#pragma once
#include <string>
#include <vector>

#include "app/options/long_options.h"
#include "app/options/settings.h"

struct options {
    run_settings run;
    long_settings extra;
    std::vector<std::string> words;  // the command line as given (the long options still in it)
};

// What the command line asks for.  `usage`: it is refused with the usage
// text, `reason` (when not empty) printed before it; `refused`: refused with
// `reason` alone.  Both end with exit_status::kUsage.
enum class options_verdict { copy, changer, help, version, demo_tape, list, usage, refused };
struct options_result {
    options_verdict verdict;
    std::string reason;
    // A copy that goes ahead as asked, with a word on standard error first:
    // a tape-file argument that users mean as a request for help.
    std::string notice = {};
};

// Why `name` cannot be a tape-file argument: a device node, or a path in
// /dev, where the image and log would land (the habit of dd and mt, which
// name the drive there).  "" when it can.
std::string device_name_problem(const char* name);
// Why `name` cannot be a tape-file argument: it has no file-name part ("",
// "/", "dir/", "."), so the image would be a hidden ".TAP" or a name in
// another directory.  "" when it can.
std::string file_name_problem(const char* name);

// Parses the whole command line; words[0] names the program.  `argv` is
// reordered (the long options are taken out) and must outlive `out`.
options_result parse_options(int argc, char** argv, options& out);
