// SPDX-License-Identifier: MIT
// mktap: makes SIMH .tap images from a compact description, for tests and
// demos.  See --help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "scsi2tap_version.h"
#include "tools/mktap/tap_description.h"

namespace {

// Collects the command line into one description text, has it parsed into items and writes them as
// a tape image. The first bare argument names the output; later ones and the contents of -f files
// join the text in the order given. The same seed goes to parsing, for random lengths, and to
// writing, for contents. The exit status is 2 for a wrong command line, and 1 when a file or the
// description fails.
const char kHelp[] =
    "usage: mktap [-s SEED] [-p] [-f FILE] OUT.tap [WORD...]\n"
    "\n"
    "Writes a SIMH magnetic tape image described by the words (and by FILE).\n"
    "  N            a data record of N bytes (1 to 16777215)\n"
    "  bad:N        an error record: an unreadable block (bit 31 set)\n"
    "  hole:N       a data record of N zero bytes, left as a hole in the file\n"
    "               (sparse: multi-gigabyte images cost no disk space)\n"
    "  rand:A-B     a data record of a length between A and B, chosen by the seed\n"
    "               (also bad:rand:A-B and hole:rand:A-B)\n"
    "  file:N:PATH  the bytes of file PATH as data records of N bytes (the last\n"
    "               one shorter when the file ends so): tar -b 20's archive as\n"
    "               file:10240:ARCHIVE\n"
    "  tm           a tapemark\n"
    "  eom          the end-of-medium word; without it the tape ends with the file\n"
    "  CxWORD       C times WORD: 3x10240, 2xtm, 5xrand:100-2000\n"
    "  # ...        a comment, to the end of the line\n"
    "\n"
    "Record contents are pseudo-random bytes, a function of the seed and the\n"
    "record's item number (all items counted from 0, tapemarks included).\n"
    "\n"
    "  -s SEED      seed for contents and random lengths (default 1)\n"
    "  -p, --pad    pad odd-length records with one byte, as standard SIMH does\n"
    "               (default: no pad byte, as scsi2tap writes its images)\n"
    "  -f FILE      read (more) description words from FILE\n"
    "  -h, --help   this text\n"
    "  --version    the version of mktap (that of scsi2tap)\n"
    "\n"
    "Example: mktap demo.tap '3x10240 tm 2x512 bad:512 81 tm tm eom'\n";

// Returns the exit status, so that main can report and leave in one statement.
int usage(const char* why) {
    std::fprintf(stderr, "mktap: %s\n(mktap --help tells more)\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    bool pad = false;
    std::string out, description;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("mktap %s\n", SCSI2TAP_VERSION);
            return 0;
        }
        if (a == "-p" || a == "--pad") {
            pad = true;
        } else if (a == "-s" || a == "-f") {
            // The next argument is taken as the value whatever it looks like: in "-f -p" the file
            // is named -p.
            if (i + 1 >= argc) return usage((a + " needs a value").c_str());
            std::string v = argv[++i];
            if (a == "-s") {
                char* end = nullptr;
                // strtoull leaves errno alone on success, so an old value would pass for an
                // overflow.
                errno = 0;
                seed = std::strtoull(v.c_str(), &end, 0);
                // Base 0 reads 0x10 as 16 and 010 as 8. strtoull would turn -1 into 2^64-1, hence
                // the test for a minus sign; an empty value also ends at '\0' and needs its own
                // test.
                if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-') return usage("the seed must be a number");
            } else {
                std::ifstream in(v);
                if (!in) {
                    std::fprintf(stderr, "mktap: cannot open %s: %s\n", v.c_str(), std::strerror(errno));
                    return 1;
                }
                std::ostringstream text;
                text << in.rdbuf();
                // The added line end keeps the file's last word apart from what follows and closes
                // a comment on its last line.
                description += text.str() + "\n";
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (out.empty()) {
            // A lone "-" gets here too and is an ordinary file name, not standard output.
            out = a;
        } else {
            description += a + "\n";
        }
    }
    if (out.empty()) return usage("no output file given");
    std::vector<mktap::item> items;
    std::string error;
    // Parsing comes first because write_image truncates the output: a bad description leaves an
    // existing file as it was.
    if (!mktap::parse(description, seed, items, error)) {
        std::fprintf(stderr, "mktap: %s\n", error.c_str());
        return 1;
    }
    if (!mktap::write_image(out, items, seed, pad, error)) {
        std::fprintf(stderr, "mktap: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
