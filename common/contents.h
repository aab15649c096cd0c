// SPDX-License-Identifier: MIT
// What a tape file holds, told from its records: the first few records'
// bytes and the pattern of its block sizes.  Standard tape labels (ANSI/ISO
// in ASCII, IBM in EBCDIC) are decoded into their fields; archive and
// stream formats (tar, cpio, dump, VMS BACKUP, gzip, compress, bzip2, xz)
// and plain text are named; anything else is "unknown" with its block
// sizes.  Pure functions over bytes: no file, no system call.
//
// The formats are one table (contents.cpp, kFormats): a new kind is a row
// there and a name in `kind`.  The labels' byte layouts stand in one place
// too (contents.cpp, kLabelLayouts).
//
// `survey_image` walks a .tap image once through the shared reader
// (common/tap_reader.h), one window at a time, and gives every tape file's
// counts, block sizes and contents: the same value for tapcheck, the
// copy's record and whoever draws the tape.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/tap_reader.h"

namespace contents {

enum class kind {
    empty,  // no record at all: two tapemarks in a row
    unknown,
    ansi_labels,  // ANSI/ISO standard labels, ASCII
    ibm_labels,   // IBM standard labels, EBCDIC
    tar_v7,
    tar_ustar,
    tar_gnu,
    tar_pax,
    cpio_binary,
    cpio_odc,
    cpio_newc,
    cpio_crc,
    dump,        // Unix dump (BSD, Linux, UFS2)
    vms_backup,  // a VMS BACKUP saveset
    gzip,
    compress,
    bzip2,
    xz,
    ascii_text,
    ebcdic_text,
};

// "ansi_labels", "tar_ustar", ...: the name the records and --json use.
const char* kind_name(kind k);
// "ANSI labels", "tar (ustar)", ...: for people.
const char* kind_words(kind k);

// ---- labels

enum class label_group {
    none,     // no label record
    header,   // VOL, UVL, HDR, UHL: a file begins behind them
    trailer,  // EOF, UTL: a file ended, the volume goes on or ends
    volume_end,  // EOV: the file goes on on the next volume
};

// One label record, its fields decoded to ASCII and trimmed of blanks.
struct label_field {
    std::string name;   // "volume_serial", "file_identifier", ... (contents.cpp's layouts)
    std::string value;  // dates as YYYY-MM-DD when they are valid, else as written
};
struct label {
    std::string id;       // "VOL1", "HDR2", "UTL3", ...
    bool ebcdic = false;  // written in EBCDIC (an IBM label)
    label_group group = label_group::none;
    std::vector<label_field> fields;  // those the layout names that are not blank
    // The field's value; "" when the label has none.
    const std::string& field(const std::string& name) const;
};

// The label record in `bytes` (n of them, the record being `length` long):
// true and `out` when it is one (80 bytes, a known identifier, in ASCII or
// EBCDIC).
bool decode_label(const std::uint8_t* bytes, std::size_t n, std::uint32_t length, label& out);
// The group of a record's label, looking only at its first four bytes
// (`n` of them at most) and its length: cheap enough for every block read.
label_group group_of(const std::uint8_t* bytes, std::size_t n, std::uint32_t length);

// Follows the label groups as a tape is read, block by block: whether a
// double tapemark stands behind a header label group (the labels then say
// that a file, maybe an empty one, lies between them and its trailer labels,
// so the volume goes on).  A plain value; no heap.
class label_tracker {
public:
    void record(const std::uint8_t* bytes, std::size_t n, std::uint32_t length);
    void error_record() { record(nullptr, 0, 0); }
    void tapemark();
    // At a tapemark: whether the tape file before the file it just closed
    // was a header label group (HDR1 HDR2, tapemark, tapemark).
    bool volume_goes_on() const { return before_ == label_group::header; }
    // The tape files closed so far.
    std::uint64_t files_closed() const { return closed_; }

private:
    label_group current_ = label_group::none;
    bool current_empty_ = true;
    label_group last_ = label_group::none;   // of the file the latest tapemark closed
    label_group before_ = label_group::none; // of the one before it
    std::uint64_t closed_ = 0;
};

// ---- recognition

// Up to kSampleRecords of a tape file's first records, each up to
// kSampleBytes, with their full lengths.
constexpr std::size_t kSampleRecords = 16;
constexpr std::size_t kSampleBytes = 4096;

struct sample_record {
    std::vector<std::uint8_t> head;  // the record's first bytes
    std::uint32_t length = 0;        // its full length
    bool error = false;              // an error record: its bytes are no data
};

// Consecutive records of one size.
struct size_run {
    std::uint32_t size = 0;
    std::uint64_t count = 0;
};

struct recognition {
    contents::kind what = kind::unknown;
    std::vector<label> labels;  // label files: every label, in order
};

// What the records say; `runs` the file's block sizes (the whole file's, or
// none when they are not known), which some formats hold to a pattern (a
// saveset's blocks are all of its block size).
recognition recognise(const std::vector<sample_record>& records, const std::vector<size_run>& runs);

// ---- a whole image

// The most runs a file's survey keeps; more are counted, not listed.
constexpr std::size_t kMostRuns = 64;

struct file_survey {
    std::uint32_t number = 0;       // 1 first: one more than the tapemarks before it
    std::uint64_t first_block = 0;  // the tape position of its first item (0 at the beginning of tape)
    std::uint64_t records = 0;      // error records included
    std::uint64_t error_records = 0;
    std::uint64_t bytes = 0;
    std::uint32_t smallest = 0, largest = 0;
    std::vector<size_run> runs;     // the first kMostRuns runs of record sizes (error records in them)
    std::uint64_t more_runs = 0;    // runs beyond those
    bool closed = false;            // a tapemark ends it
    recognition contents;

    // The label that names it: HDR1's file identifier of the header labels
    // in front of it; "" when none.
    std::string label_name;
};

struct image_survey {
    std::vector<file_survey> files;  // every tape file: a tapemark closes one, empty ones too
    std::uint64_t tapemarks = 0;
    bool end_of_medium = false;  // the walk reached the end-of-medium word
    bool damaged = false;        // it stopped at damage or a read error, at `problem_offset`
    std::uint64_t problem_offset = 0;
    // VOL1's volume serial, of the first tape file's labels; "" when none.
    std::string volume_serial;
};

// Builds one tape file's survey from its records, in order.
class file_builder {
public:
    explicit file_builder(std::uint32_t number, std::uint64_t first_block);
    // Whether the record's first bytes are wanted (a sample is still open).
    bool wants_bytes() const { return samples_.size() < kSampleRecords; }
    // A record; `head` its first bytes (up to kSampleBytes, may be fewer
    // or none when not wanted).
    void record(const std::uint8_t* head, std::size_t n, std::uint32_t length, bool error);
    // The file's survey, closed by a tapemark or not.
    file_survey finish(bool closed);

private:
    file_survey f_;
    std::vector<sample_record> samples_;
    std::uint32_t last_size_ = 0;  // of the latest record, to count the runs beyond those kept
};

// Builds an image's survey from its items in tape order (records and
// tapemarks before the end-of-medium word), as a walk meets them.  Each
// file's label name comes from the header group before it.
class surveyor {
public:
    void add(const tap::item& it, tap::reader& from);
    // The same for a walk that holds the item's bytes itself: `head` the
    // record's first bytes (up to kSampleBytes; may be fewer or none when
    // wants_bytes is false).
    void add(const tap::item& it, const std::uint8_t* head, std::size_t n);
    // Whether the next record's first bytes are wanted.
    bool wants_bytes() const { return file_.wants_bytes(); }
    // The files so far; the last one is still open (not in the list).
    const image_survey& so_far() const { return s_; }
    // Closes the open file, if it has records, and gives the survey.
    image_survey finish();

private:
    void close(bool by_tapemark);
    image_survey s_;
    std::uint64_t block_ = 0;
    std::uint32_t number_ = 1;
    file_builder file_{1, 0};
    bool open_ = false;  // a record of the file behind the last tapemark was seen
    std::vector<std::uint8_t> head_ = std::vector<std::uint8_t>(kSampleBytes);
};

// Walks the image from its start to the end-of-medium word (or the first
// damage, or the file's end).
image_survey survey_image(tap::reader& from);

// A block-size pattern in words: "3 x 10240, 1 x 2048", "1 x 80", "no
// records"; runs cut short end in ", ...".
std::string runs_text(const file_survey& f);

// Whether a barcode and a volume serial name the same tape: equal, or the
// barcode the serial with a two-character media identifier behind it
// (LTO's "ABC123L6").  Blanks around either do not count.
bool barcode_agrees(const std::string& barcode, const std::string& volume_serial);

// A name for a file on disk from a label's file identifier: letters,
// digits, '.', '-' and '_' kept, anything else '_'; no leading '.'; ""
// when nothing is left.
std::string safe_file_name(const std::string& identifier);

}  // namespace contents
