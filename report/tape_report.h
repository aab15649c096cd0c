// SPDX-License-Identifier: MIT
// The report on one tape: a single HTML page that needs nothing beside it
// (no style sheet, picture or script of its own elsewhere), for a catalogue
// or a printer.  It holds what the copy's record tells (the drive, its
// serial numbers and whatever else the record says of it, such as the
// density; the times, the options, the checksums, the events), the map
// inline (report/tape_map.h) and the table of the tape files.
//
// `record_facts` is what the page needs of NAME.json, as texts: a plain
// value that report/tape_facts.h reads from the record.  html_page is pure:
// the same values give the same bytes, and every text is escaped.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/tape_map.h"

namespace tape_report {

// A named value, as the page lists it.
struct row {
    std::string name, value;
};

struct event {
    std::string kind;  // as the record spells it: "error_record", "recovered", ...
    std::uint64_t item = 0, block = 0;  // of the first block of its range
    std::uint64_t count = 1;            // blocks in the range (the record keeps runs of like events as one)
    std::uint32_t file = 0, expected = 0, delivered = 0;
    bool loss = false;
};

// The most event entries a page lists; the rest are counted.
constexpr std::size_t kEventsShown = 10000;

struct record_facts {
    bool present = false;   // a record was read
    std::string file;       // its name (beside the image)
    std::string problem;    // a record was there but could not be read: why
    bool complete = false;
    std::string verdict;    // "complete", or what is missing, in words
    std::vector<row> drive;      // every field of the record's drive
    std::vector<row> copy;       // program, times, resumptions, how the reading stopped, the outcome
    std::vector<row> options;    // the command line and the options
    std::vector<row> checksums;  // the image's and the log's
    std::vector<row> more;       // fields of the record the page has no place of its own for
    std::vector<event> events;          // the record's first kEventsShown entries
    std::uint64_t events_left_out = 0;  // entries behind those
    std::vector<std::pair<std::uint32_t, std::string>> file_sha256;  // per tape file number
    // The record's totals, held against the image's: a record of another
    // copy under the same name says other numbers.
    std::uint64_t blocks = 0, tapemarks = 0;
};

// The page.  `generator` names the program that writes it ("tapcheck
// 0.2.0"); the page carries no time of its own, so that it is reproducible.
std::string html_page(const tape_map::tape& t, const record_facts& r, const std::string& generator);

// "512" or "512-10240": a file's block sizes.
std::string block_sizes_text(const tape_map::file& f);

}  // namespace tape_report
