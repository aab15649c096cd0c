// SPDX-License-Identifier: MIT
#include "app/options/long_options.h"

#include <cstring>
#include <string>

namespace {

// The retry range is written out in this text and does not follow kMostRetries; change both
// together.
const char kLongOptionsHelp[] =
    " Long options, anywhere on the command line:\n"
    "\n"
    "  --drive N      answer the drive prompt with N, the number in the drive list\n"
    "  --drive DEV    the drive whose device DEV is (/dev/sg1, /dev/nst0, a link to one)\n"
    "  --list         list the tape drives with their serial numbers and exit\n"
    "  --strict       exit status 5 when the image is not a complete, faithful copy\n"
    "  --pad          write standard SIMH images: a pad byte behind each odd record\n"
    "  --keep-1-byte-blocks  record a 1-byte block as a 1-byte record, not as a tapemark\n"
    "  --progress     show a progress line on standard error\n"
    "  --no-progress  no progress line, even on a terminal\n"
    "  --no-clobber   refuse an existing image instead of replacing it\n"
    "  --retries N    read a block that fails again, up to N times (0 to 100)\n"
    "  --resume       go on with an interrupted copy into the same files\n"
    "  --verify       read the tape again after the copy and compare it with the image\n"
    "  --follow-labels  with -t: read on over two tapemarks behind a file's header\n"
    "                 labels, to those behind the end-of-volume labels\n"
    "  --report       write NAME.html beside the image: a page on the tape and its copy,\n"
    "                 with a map of its files\n"
    "  --no-ready-test  each READ alone, without a TEST UNIT READY before it: half the\n"
    "                 commands; a drive that is not ready says so in the READ's sense\n"
    "\n"
    "  --fixed        read in fixed-block mode, with the drive's current block length\n"
    "  --block-size N  set the drive's block length to N bytes (MODE SELECT), then\n"
    "                 read in fixed-block mode\n"
    "  --variable     set the drive to variable-block mode (MODE SELECT) first\n"
    "\n"
    "  --changer [N]  copy every tape of medium changer N (the only one when not given):\n"
    "                 each full slot's tape into NAME-BARCODE.TAP (NAME-SLOTnnn without a\n"
    "                 barcode), a record of the run in NAME.json; exit status 7 unless\n"
    "                 every tape was copied completely\n"
    "  --slots LIST   with --changer: only these slots, e.g. 1-4,7\n"
    "\n"
    "  --help         show this text and exit\n"
    "  --version      show the program's version and exit\n"
    "  --demo-tape    show where the bundled demonstration tape is and exit\n"
    "\n";

// A drive or changer number: decimal digits only, 1 or more, no sign.
bool parse_positive(const char* text, unsigned& out) {
    if (*text == '\0') return false;
    unsigned long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + unsigned(*p - '0');
        // Testing after each digit keeps v small enough that even a very long digit string cannot
        // overflow it. 1000000 itself still passes, and `out` is left alone on failure.
        if (v > 1000000) return false;
    }
    if (v == 0) return false;
    out = unsigned(v);
    return true;
}

// --drive's word: a number in the drive list, or anything that is no
// number, which names the drive's device.  "0" and digits with a sign or
// blanks are neither.
bool take_drive(const char* text, long_settings& s) {
    if (parse_positive(text, s.drive)) return true;
    // strspn measures the leading run of digits, signs and blanks; if that run is the whole word,
    // it was meant as a number and is refused. So "+3" and "2000000" fail, while "sg1" goes on as
    // a device name.
    if (*text == '\0' || std::strspn(text, "0123456789+- \t") == std::strlen(text)) return false;
    // The pointer is kept, not the characters, so the argument words must outlive the settings.
    s.drive_path = text;
    return true;
}

// Unlike parse_positive this accepts 0, so an empty word has to be told apart from a zero before
// the loop.
bool parse_retries(const char* text, unsigned& out) {
    if (*text == '\0') return false;
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10u + unsigned(*p - '0');
        // The limit is tested at each digit, so value never gets beyond 1009 (100 * 10 + 9) before
        // the word is refused, and it cannot wrap back into range.
        if (value > kMostRetries) return false;
    }
    out = value;
    return true;
}

// The number of words at words[i] taken as a recovery option (0: none of
// them; -1: one of them with a bad argument).
int take_recovery_option(char** words, int i, int n, long_settings& s) {
    // The result is a word count so that the caller knows how far to advance: 1 for a flag or a
    // joined "--retries=5", 2 for "--retries 5". Settings change only when the option is good.
    const char* w = words[i];
    if (std::strcmp(w, "--resume") == 0) {
        s.resume = true;
        return 1;
    }
    if (std::strcmp(w, "--verify") == 0) {
        s.verify = true;
        return 1;
    }
    if (std::strncmp(w, "--retries=", 10) == 0) return parse_retries(w + 10, s.retries) ? 1 : -1;
    // The bounds test comes first, so "--retries" as the last word gives -1 without reading behind
    // the end of the list.
    if (std::strcmp(w, "--retries") == 0) return i + 1 < n && parse_retries(words[i + 1], s.retries) ? 2 : -1;
    return 0;
}

// The number of words at words[i] taken as a block-mode option (0: none of
// them; -1: --block-size with a bad argument, `why` saying so).
int take_block_mode_option(char** words, int i, int n, long_settings& s, std::string& why) {
    const char* w = words[i];
    if (std::strcmp(w, "--fixed") == 0) {
        s.fixed = true;
        return 1;
    }
    if (std::strcmp(w, "--variable") == 0) {
        s.variable = true;
        return 1;
    }
    const bool joined = std::strncmp(w, "--block-size=", 13) == 0;
    if (!joined && std::strcmp(w, "--block-size") != 0) return 0;
    // A joined value starts behind the 13 characters of "--block-size="; otherwise it is the next
    // word, or nullptr when there is none.
    const char* value = joined ? w + 13 : i + 1 < n ? words[i + 1] : nullptr;
    std::uint32_t size = 0;
    // A missing or empty value makes this false from the start, which also keeps the loop from
    // dereferencing a null pointer.
    bool digits = value != nullptr && *value != '\0';
    for (const char* p = value; digits && *p; ++p) {
        // size is tested before it is multiplied: at most 16777215 goes in, so at most 167772159
        // comes out, which fits 32 bits. The final range check below catches a last digit that
        // went over the limit.
        digits = *p >= '0' && *p <= '9' && size <= kLargestBlockSize;
        if (digits) size = size * 10 + std::uint32_t(*p - '0');
    }
    // This case has to come before the next one, whose message appends value to a string and needs
    // a real pointer.
    if (value == nullptr) {
        why = "--block-size needs the block length in bytes, from 1 to " + std::to_string(kLargestBlockSize);
        return -1;
    }
    if (!digits || size == 0 || size > kLargestBlockSize) {
        why = std::string("--block-size: \"") + value + "\" is no block length from 1 to " +
              std::to_string(kLargestBlockSize) + " bytes (--variable sets variable-block mode)";
        return -1;
    }
    s.block_size = size;
    // Setting fixed here lets the single test at the end of take_long_options catch "--block-size"
    // together with "--variable".
    s.fixed = true;
    return joined ? 1 : 2;
}

}  // namespace

void print_long_options_help(std::FILE* to) { std::fputs(kLongOptionsHelp, to); }

// Compacts words in place: i reads, kept writes, and kept never passes i, so no word is
// overwritten before it has been read. When a line is refused, n keeps its old value while words
// and `s` may be partly changed, so neither should be used then.
long_parse take_long_options(int& n, char** words, long_settings& s, std::string& why) {
    s = long_settings{};
    why.clear();
    auto refuse = [&why](std::string text) {
        why = std::move(text);
        return long_parse::refused;
    };
    auto quoted = [](const char* w) { return std::string("\"") + w + "\""; };
    int kept = 1;
    for (int i = 1; i < n; ++i) {
        const char* w = words[i];
        // Matches on two characters, as parse_command_line does, so "-nx" takes a following word
        // too. That word is copied without being looked at: in "-n --list T1", "--list" stays as
        // the count text and is later refused as a bad count. "-n" as the last word falls through
        // to the next test and is kept.
        if (std::strncmp(w, "-n", 2) == 0 && i + 1 < n) {
            words[kept++] = words[i];
            words[kept++] = words[++i];
            continue;
        }
        // A bare "--" is kept for the classic parser, which refuses it unless it is the last word
        // and so the tape-file argument.
        if (std::strncmp(w, "--", 2) != 0 || w[2] == '\0') {
            words[kept++] = words[i];
            continue;
        }
        if (std::strcmp(w, "--no-clobber") == 0) s.no_clobber = true;
        else if (std::strcmp(w, "--help") == 0) s.help = true;
        else if (std::strcmp(w, "--version") == 0) s.version = true;
        else if (std::strcmp(w, "--demo-tape") == 0) s.demo_tape = true;
        else if (std::strcmp(w, "--list") == 0) s.list = true;
        else if (std::strcmp(w, "--strict") == 0) s.strict = true;
        else if (std::strcmp(w, "--pad") == 0) s.pad = true;
        else if (std::strcmp(w, "--keep-1-byte-blocks") == 0) s.keep_one_byte_blocks = true;
        else if (std::strcmp(w, "--follow-labels") == 0) s.follow_labels = true;
        else if (std::strcmp(w, "--progress") == 0) s.progress = progress_mode::on;
        else if (std::strcmp(w, "--no-progress") == 0) s.progress = progress_mode::off;
        else if (std::strcmp(w, "--report") == 0) s.report = true;
        else if (std::strcmp(w, "--no-ready-test") == 0) s.no_ready_test = true;
        else if (std::strncmp(w, "--drive=", 8) == 0) {
            if (!take_drive(w + 8, s))
                return refuse("--drive: " + quoted(w + 8) + " is no drive number (1, 2, ... as --list shows them)");
        } else if (std::strcmp(w, "--drive") == 0) {
            if (i + 1 >= n)
                return refuse("--drive needs the drive's number (1, 2, ... as --list shows them) or its device");
            // i is advanced inside the condition, so the message below quotes the argument and not
            // the option itself.
            if (!take_drive(words[++i], s))
                return refuse("--drive: " + quoted(words[i]) + " is no drive number (1, 2, ... as --list shows them)");
        } else if (std::strncmp(w, "--changer=", 10) == 0) {
            s.changer = true;
            // Text joined with "=" is plainly meant as the number, so a bad one is refused. The
            // separate form below instead leaves a word that is no number for the next turn of the
            // loop.
            if (!parse_positive(w + 10, s.changer_number))
                return refuse("--changer: " + quoted(w + 10) + " is no changer number (1, 2, ... as --list shows them)");
        } else if (std::strcmp(w, "--changer") == 0) {
            // The number is taken only if another word follows it. With "--changer 2 T1", i is 1
            // and n is 4, so 2 is the changer; with "--changer 2", n is 3 and "2" stays as the
            // tape-file argument.
            s.changer = true;
            // The last word is the tape-file argument, whatever it looks like.
            if (i + 2 < n && parse_positive(words[i + 1], s.changer_number)) ++i;
        } else if (std::strncmp(w, "--slots=", 8) == 0) {
            // Only the pointer is stored here; the list's syntax is not checked in this function.
            s.slots = w + 8;
        } else if (std::strcmp(w, "--slots") == 0) {
            if (i + 1 >= n) return refuse("--slots needs a list of slots, such as 1-4,7");
            s.slots = words[++i];
        } else if (const int mode = take_block_mode_option(words, i, n, s, why); mode != 0) {
            // `why` has already been filled by take_block_mode_option, so refuse() is not used
            // here.
            if (mode < 0) return long_parse::refused;
            // The loop's own ++i steps over one word, so only the extra ones are added:
            // "--block-size 512" returns 2 and moves i by 1 here.
            i += mode - 1;
        } else if (const int used = take_recovery_option(words, i, n, s); used > 0) {
            i += used - 1;
        } else if (used < 0) {
            // A negative count comes only from "--retries". The offending value is found again for
            // the message: the text behind "=", else the next word, else nullptr when the option
            // stood last.
            const char* value = std::strchr(w, '=') != nullptr ? std::strchr(w, '=') + 1 : i + 1 < n ? words[i + 1] : nullptr;
            if (value == nullptr) return refuse(std::string(w) + " needs a number from 0 to " + std::to_string(kMostRetries));
            return refuse("--retries: " + quoted(value) + " is no number from 0 to " + std::to_string(kMostRetries));
        } else {
            return refuse("unknown option " + quoted(w) + " (--help lists the options)");
        }
    }
    // Tested after the loop so that the order of the two options does not matter. A block size
    // other than 0 shows that fixed came with "--block-size", so the message names that option.
    if (s.variable && s.fixed)
        return refuse(std::string(s.block_size != 0 ? "--block-size" : "--fixed") +
                      " reads in fixed-block mode, --variable sets variable-block mode: give one of them");
    n = kept;
    // Restores the null that ends an argument vector, now behind the last kept word. The array
    // therefore needs an element at index n, as main's argv has.
    words[n] = nullptr;
    return long_parse::accepted;
}
