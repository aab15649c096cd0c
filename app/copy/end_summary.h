// SPDX-License-Identifier: MIT
// The words a copy ends with on standard error, beside the classic finish
// on standard output: why a copy that is no complete image stopped and what
// it kept, a hint for a drive that refused the very first READ, and the
// short summary of every copy for an operator at a terminal.  Pure: the
// finish gathers the facts and decides which of them to print.
#pragma once
#include <cstdint>
#include <string>

#include "app/record/tape_record.h"

// What the finish knows of a copy at its end.
struct end_facts {
    stop_reason stop = stop_reason::none;
    int outcome = 0;                          // the read outcome that stopped the reading (the log's "Error N")
    std::uint8_t key = 0, asc = 0, ascq = 0;  // the sense of the READ that stopped it (0: none)
    bool first_read = false;                  // that READ was the copy's first
    bool fixed = false;                       // the copy read in fixed-block mode
    std::uint32_t drive_block_length = 0;     // MODE SENSE's block length when the drive was chosen
    // Where the reading stopped: the position the log names, or, when the
    // tape's own position is not known (-r), the items read since the copy began.
    std::uint64_t block = 0;
    bool block_known = true;
    int signal = 0;
    record_totals kept;  // what the image holds
    std::uint64_t verify_differences = 0;
    bool complete = true;     // the record's verdict
    bool volume_goes_on = false;  // -t stopped at a double tapemark behind header labels
    bool strict = false;      // --strict was given
    int status = 0;           // the exit status the program returns
    std::string image, log;   // the files' names
    double seconds = 0;       // the reading's time
};

// For a copy its record calls not complete, one line (its own line end
// included): "Incomplete copy: WHY; IMAGE keeps N items (B blocks, M
// tapemarks, X bytes). Exit status S; --strict makes it 5."  WHY names the
// losses, 1-byte blocks read as tapemarks with their positions and the
// option that keeps them.  "" for a complete copy, and for one a failed
// write stopped (said where it failed).
std::string end_line(const end_facts& f);

// ILLEGAL REQUEST on the copy's first READ in variable-block mode: the line
// about the drive's block mode, naming --fixed and --variable when MODE
// SENSE gave a block length; "" otherwise.
std::string block_mode_hint(const end_facts& f);

// Every copy's end at a terminal: the files, the counts, the time and the
// rate: "Copy summary:" and two lines.
std::string terminal_summary(const end_facts& f);

// "1.2 s", "3m 07s", "2h 05m 09s".
std::string elapsed_text(double seconds);
// "512 B/s", "10.7 kB/s", "118.0 MB/s" (powers of 1000); "-" without a time.
std::string rate_text(std::uint64_t bytes, double seconds);
