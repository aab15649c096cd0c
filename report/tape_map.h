// SPDX-License-Identifier: MIT
// What is on a tape, as the picture and the report draw it, and the
// picture itself: an SVG map of the tape files in tape order.
//
// `tape_map` is a plain value.  Its counts and marks come from a walk of
// the image and the copy's record (report/tape_facts.h fills them); what a
// file holds (`kind`) and the names of its labels come from whoever
// recognises them, and stay empty when nobody does.  Items are numbered as
// the record's events and tapcheck's listing number them: every record and
// tapemark from the start of the tape, 1 first.
//
// The map is a pure function of the value: the same value gives the same
// bytes.  Every text taken from the tape or the record is escaped, and
// bytes that are no UTF-8 become U+FFFD, so that the result is well-formed
// XML whatever the tape holds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tape_map {

// A place inside a tape file: the item, and the file's bytes before it
// (where the picture puts it).
struct mark {
    std::uint64_t item = 0;
    std::uint64_t at = 0;
    std::uint32_t length = 0;  // the record's length; for a size change its new size
};

struct file {
    std::uint32_t number = 0;      // 1 first, counting every tapemark, as the record does
    std::uint64_t first_item = 0;  // its first record's item
    std::uint64_t records = 0;     // error records included
    std::uint64_t error_records = 0;
    std::uint64_t bytes = 0;
    std::uint32_t smallest = 0, largest = 0;
    std::uint32_t first_size = 0;  // its first record's length
    // Records whose length differs from the one before them in this file,
    // errors (error records) and blocks the drive had trouble with but that
    // were read whole (the record's read_on_retry and recovered events).
    // At most kMostMarks of each are kept; the counts tell the rest.
    std::vector<mark> size_changes, errors, recovered;
    std::uint64_t size_change_count = 0, recovered_count = 0;
    std::uint32_t tapemarks_after = 0;  // tapemarks directly behind it
    std::string kind;                   // "" when not known
    std::vector<std::string> label_names;
    std::string sha256;                 // of its records' data, from the record; "" when not known
};

constexpr std::size_t kMostMarks = 256;

struct tape {
    std::string name;                  // the image's file name, as the title shows it
    std::uint32_t leading_tapemarks = 0;  // tapemarks before the first file with records
    std::vector<file> files;           // the files with records, in tape order
    std::uint64_t records = 0, error_records = 0, bytes = 0, tapemarks = 0;
    // How the image ends: "" when sound (the end-of-medium word), else in
    // words ("unfinished: ...", "damaged at byte N: ...").
    std::string state;
};

// ---- the layout, in whole pixels

// The widths of segments holding `bytes` each in `room` pixels: shares of
// the room by bytes, none below `minimum`, summing to `room` exactly (the
// rounding's remainders go to the largest fractions, the earlier first).
// When the minimum alone does not fit, every width is `minimum`.
std::vector<int> segment_widths(const std::vector<std::uint64_t>& bytes, int room, int minimum);

// Where a mark `at` bytes into a segment of `bytes` bytes and `width`
// pixels starts, so that a mark of `mark_width` pixels stays inside it.
int mark_offset(std::uint64_t at, std::uint64_t bytes, int width, int mark_width);

struct box {
    int x = 0, y = 0, w = 0, h = 0;
};

struct layout {
    int width = 0, height = 0;
    struct segment {
        box body;
        std::vector<box> size_changes, errors, recovered;
        std::vector<box> tapemarks;  // behind it
    };
    std::vector<segment> segments;   // one per file, as tape::files
    std::vector<box> leading_tapemarks;
    int legend_top = 0;
};

// The geometry render_svg draws: the segments on one row, tape order left
// to right, in a picture at least kMapWidth wide; wider when the files do
// not fit at their minimum width.
constexpr int kMapWidth = 960;
constexpr int kMinimumSegment = 28;
constexpr int kMarkWidth = 3;
layout lay_out(const tape& t);

// The colours, as the legend names them.
namespace colour {
constexpr const char* data = "#9ecae1";
constexpr const char* error = "#d62728";
constexpr const char* recovered = "#ff9900";
constexpr const char* size_change = "#08306b";
constexpr const char* tapemark = "#000000";
}  // namespace colour

// ---- text

// `text` made fit for XML and HTML content and attribute values: & < > " '
// as references, bytes that are no UTF-8 and characters XML cannot hold
// (controls but tab and line ends, U+FFFE, U+FFFF) as U+FFFD.
std::string escape(std::string_view text);

// "1.5 MB"-style sizes for the captions: bytes, kB, MB, GB, TB by powers of
// 1000, one decimal below 10.
std::string size_text(std::uint64_t bytes);

// The <svg> element (no XML declaration: it goes inline into a page too).
std::string svg_element(const tape& t);
// A standalone SVG file: the declaration and the element.
std::string svg_document(const tape& t);

}  // namespace tape_map
