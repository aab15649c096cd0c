// SPDX-License-Identifier: MIT
// Long options ("--name"): everything the program offers beyond its classic
// short options.  They are taken out of the command line before the classic
// parser sees it, wherever they stand; an unknown one refuses the command
// line (never a file name).  The word behind "-n" is its count, whatever it
// looks like; the word behind "--drive" is its number; a number behind
// "--changer" is the changer's, unless it is the last word (the tape-file
// argument).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

enum class progress_mode { automatic, on, off };

struct long_settings {
    bool no_clobber = false;  // --no-clobber: an existing image is refused, not replaced
    bool help = false;        // --help: usage with every option on standard output, status 0
    bool demo_tape = false;   // --demo-tape: the bundled demonstration tape's path, status 0
    bool version = false;     // --version
    bool list = false;        // --list: the drive list with serial numbers, then exit
    bool strict = false;      // --strict: a copy that is not complete and faithful ends with a status of its own
    bool pad = false;         // --pad: standard SIMH images (a pad byte behind each odd record)
    // --keep-1-byte-blocks: a 1-byte block is recorded as a 1-byte record,
    // not read as a tapemark.
    bool keep_one_byte_blocks = false;
    unsigned drive = 0;       // --drive N: the answer to the drive prompt; 0 when not given
    // --drive PATH: the drive by its device (/dev/sg1, /dev/nst0, a link to
    // one; a bare name is taken under /dev); nullptr when not given.
    const char* drive_path = nullptr;
    progress_mode progress = progress_mode::automatic;  // automatic: when standard error is a terminal
    unsigned retries = 0;     // --retries N: read a failed block again up to N times
    bool resume = false;      // --resume: go on with an interrupted copy into the same files
    bool verify = false;      // --verify: read the tape again and compare it with the image
    bool no_ready_test = false;  // --no-ready-test: each READ alone, without a TEST UNIT READY before it
    bool changer = false;     // --changer [N]: copy every tape of a medium changer's slots
    unsigned changer_number = 0;  // its N (the number in the changer list); 0 when not given
    const char* slots = nullptr;  // --slots LIST: only these slots; nullptr: every full one
    // --follow-labels: -t reads on over a double tapemark behind header
    // labels, to the one behind the end-of-volume (EOF/EOV) labels.
    bool follow_labels = false;
    bool report = false;      // --report: NAME.html, a report on the tape and its copy, at the finish
    // The drive's block mode.  --fixed: read fixed blocks of the drive's
    // current length; --block-size N: set N with MODE SELECT first, then read
    // fixed blocks of it (fixed is set too); --variable: set variable-block
    // mode with MODE SELECT first.
    bool fixed = false;
    std::uint32_t block_size = 0;  // 0: not given
    bool variable = false;
};

// The longest --block-size accepted: READ(6)'s and the block descriptor's 24 bits.
constexpr std::uint32_t kLargestBlockSize = 0xFFFFFF;

// The longest --retries accepted.
constexpr unsigned kMostRetries = 100;

enum class long_parse { accepted, refused };

// Removes the long options from words[1..n-1] (n is updated) and records
// them; refused with `why` naming the option and what is wrong with it.
long_parse take_long_options(int& n, char** words, long_settings& s, std::string& why);

// The lines the --help text adds behind the classic usage text: each one
// "  --name [ARG]  meaning".
void print_long_options_help(std::FILE* to);
