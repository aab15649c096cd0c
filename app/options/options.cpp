// SPDX-License-Identifier: MIT
#include "app/options/options.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "app/options/cmdline.h"

namespace {

// Spellings users try for help or version.  Alone, such a word is the
// tape-file argument, as it always was.
bool help_spelling(const char* w) {
    // Whole words are compared, so a name that merely begins like one of these, such as "-vol1",
    // is not matched.
    for (const char* h : {"-h", "-help", "-?", "-V", "-v"})
        if (std::strcmp(w, h) == 0) return true;
    return false;
}

// rfind with position 0 tests only the start of the path. The slash in the prefix keeps a name
// such as "/device" from matching.
bool under_dev(const std::string& path) { return path == "/dev" || path.rfind("/dev/", 0) == 0; }

}  // namespace

std::string device_name_problem(const char* name) {
    struct stat st {};
    // stat follows symbolic links, so a link to a device node counts as a device. A name that does
    // not exist yet makes stat fail and is not one.
    const bool device = ::stat(name, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
    // Where the files would go: the argument's directory, links resolved.
    std::string dir = name;
    const std::size_t slash = dir.find_last_of('/');
    // "T1" gives ".", "/T1" gives "/" and "tapes/T1" gives "tapes". The root needs its own case
    // because cutting at position 0 would leave an empty string.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    char resolved[PATH_MAX];
    // The name is tested as written and then by its resolved directory, which catches a relative
    // name given while the working directory is /dev. If the directory cannot be resolved, only
    // the written form counts.
    const bool in_dev = under_dev(name) || (::realpath(dir.c_str(), resolved) != nullptr && under_dev(resolved));
    if (!device && !in_dev) return "";
    return std::string("\nError - \"") + name + "\" " + (device ? "is a device" : "is a path in /dev") +
           ": the tape-file argument is the base name of the image and log to write (NAME.TAP, NAME.LOG).\n"
           "Choose the drive with --drive N, N its number in --list's drive list.\n\n";
}

std::string file_name_problem(const char* name) {
    // What the image's name would be without its suffix: its last part
    // must name a file, not a directory.
    const std::string base = derive_file_name(name, "");
    // Finds the last component by the same rules as derive_file_name, drive prefix included; keep
    // the two in step. The test runs on the cut name: ".." loses its last dot and becomes ".", and
    // "dir/.x" becomes "dir/", so both are refused.
    std::size_t part = base.find_last_of("/\\");
    part = part == std::string::npos ? 0 : part + 1;
    if (part == 0 && base.size() >= 2 && base[1] == ':') part = 2;
    const std::string last = base.substr(part);
    if (!last.empty() && last != "." && last != "..") return "";
    return std::string("\nError - \"") + name +
           "\" has no file name: the tape-file argument is the base name of the image and log to write "
           "(NAME.TAP, NAME.LOG), such as tapes/T1.\n\n";
}

// Runs in a fixed order: long options out of argv, then the requests that need no tape-file
// argument, then the classic parser on what is left, then the checks that need both sets of
// settings. The first problem found decides the result.
options_result parse_options(int argc, char** argv, options& out) {
    out = options{};
    derive_program_name(argc > 0 ? argv[0] : "", out.run.program_name);
    // The words are copied before take_long_options shifts argv, since afterwards the line as
    // given could not be recovered.
    for (int i = 1; i < argc; ++i) out.words.emplace_back(argv[i]);
    std::string why;
    if (take_long_options(argc, argv, out.extra, why) != long_parse::accepted)
        return {options_verdict::usage, "\nError - " + why + ".\n\n"};
    const long_settings& x = out.extra;
    // These four come before parse_command_line, which would refuse a line such as "--help" alone
    // for want of a tape-file argument. If several are given, the first in this order wins.
    if (x.help) return {options_verdict::help, ""};
    if (x.version) return {options_verdict::version, ""};
    if (x.demo_tape) return {options_verdict::demo_tape, ""};
    if (x.list) return {options_verdict::list, ""};
    const char* count_text = nullptr;
    // argc was lowered by take_long_options, so the classic parser sees only the kept words.
    // count_text is set only for bad_count and is read only in that case.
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
    // From here on tape_file is not null, because parse_command_line sets it whenever it accepts a
    // line.
    if (std::string device = device_name_problem(out.run.tape_file); !device.empty())
        return {options_verdict::refused, device};
    if (std::string nameless = file_name_problem(out.run.tape_file); !nameless.empty())
        return {options_verdict::refused, nameless};
    options_result go{x.changer ? options_verdict::changer : options_verdict::copy, ""};
    // Such a word gets here only as the tape-file argument; in front of another word, "-h" was
    // already refused as an unknown short option. The run still goes ahead: "-V" gives "-V.TAP"
    // and "-V.LOG", and the notice names both.
    if (help_spelling(out.run.tape_file))
        go.notice = std::string("scsi2tap: \"") + out.run.tape_file + "\" is taken as the tape-file argument: the copy goes to " +
                    derive_file_name(out.run.tape_file, ".TAP") + " and " + derive_file_name(out.run.tape_file, ".LOG") +
                    ". --help shows the usage.\n";
    return go;
}
