// SPDX-License-Identifier: MIT
#include "app/options/cmdline.h"

#include <cstdio>
#include <cstring>

// Works on the last path component only: "C:\bin\tape.exe" gives "TAPE". `out` must have room for
// kProgramNameMax characters and the NUL, since a longer name is cut to that length.
void derive_program_name(const char* argv0, char* out) {
    const char* p = argv0;
    if (p[0] != '\0' && p[1] == ':') p += 2;  // drive
    const char* name = p;
    for (const char* q = p; *q; ++q)
        if (*q == '/' || *q == '\\') name = q + 1;
    // The search starts at `name`, so a dot in a directory name is not taken for an extension.
    const char* end = std::strrchr(name, '.');
    if (end == nullptr) end = name + std::strlen(name);
    std::size_t n = std::size_t(end - name);
    if (n > kProgramNameMax) n = kProgramNameMax;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[i];
        out[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    out[n] = '\0';
}

// Arithmetic is unsigned, so a long digit string wraps instead of overflowing a signed type. "12x"
// gives 12; text without leading digits gives 0, which parse_command_line reports as a bad count.
std::int32_t parse_count(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10u + std::uint32_t(*p++ - '0');
    // Negation wraps as well: for "-5" this is 4294967291, which becomes -5 in the return.
    if (negative) value = 0u - value;
    return std::int32_t(value);
}

parse_result parse_command_line(int n, const char* const* words, run_settings& s, const char** count_text) {
    s.no_rewind = s.append_log = s.double_tapemark = false;
    s.copy_count = kCopyAll;
    s.tape_file = nullptr;
    int i = 1;
    // The last word is never an option: it is the tape-file argument.
    while (n - i >= 2 && words[i][0] == '-') {
        // Just the character behind the dash decides, so "-rxyz" acts as "-r". A "-" alone yields
        // the NUL here and is refused, unless it is the last word.
        const char c = words[i][1];
        if (c == 'n') {
            // The loop condition guarantees a word here. If it is also the last one, as in "-n 5"
            // with nothing behind it, no tape-file argument is left and the check after the loop
            // refuses the line.
            ++i;
            const std::int32_t count = parse_count(words[i]);
            if (count == 0) {
                *count_text = words[i];
                return parse_result::bad_count;
            }
            s.copy_count = count;
        } else if (c == 'r') {
            s.no_rewind = true;
        } else if (c == 'c') {
            s.append_log = true;
        } else if (c == 't') {
            s.double_tapemark = true;
        } else {
            return parse_result::refused;
        }
        ++i;
    }
    // Exactly one word must remain, so both a missing tape-file argument and a surplus word are
    // refused.
    if (n - i != 1) return parse_result::refused;
    s.tape_file = words[i];
    return parse_result::accepted;
}

void print_usage(std::FILE* to, const char* p) {
    std::fprintf(to,
                 " %s - Read tape into SIMH .TAP file\n"
                 "\n"
                 " Command line syntax is:\n"
                 "\n"
                 "    %s [-r] [-c] [-n count] tape-file\n"
                 "\n"
                 " If -r is specified, suppresses all tape rewinding.\n"
                 " If -c is specified, appends log file data after EOT marker.\n"
                 " If -n count is specified, copies only \"count\" blocks.\n"
                 " If -t is specified, stop at 2 consecutive tape marks.\n"
                 " \"tape-file\" is the base file name; file types are suffixed.\n"
                 " A file type of .TAP is used for the image file.\n"
                 " A file type of .LOG is used for the logging file.\n"
                 "\n",
                 p, p);
}

void print_banner(const char* program_name) {
    std::printf("\n                     %s - Read SCSI Tape to TAP file\n\n", program_name);
    std::printf("Copies every block of a tape in a SCSI tape drive into a SIMH tape image.\n");
    std::printf("Unreadable blocks and tapemarks are kept in the image and named in the log.\n");
    std::printf("\n");
}

std::string derive_file_name(const char* argument, const char* suffix) {
    std::string name = argument;
    std::size_t component = name.find_last_of("/\\");
    component = component == std::string::npos ? 0 : component + 1;
    // Without a slash, a drive prefix such as "C:" still ends before the component begins. The dot
    // test below relies on this start: "tapes.d/T1" keeps its dot, while "a.b.c" becomes "a.b".
    if (component == 0 && name.size() >= 2 && name[1] == ':') component = 2;
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot >= component) name.erase(dot);
    return name + suffix;
}
