// SPDX-License-Identifier: MIT
// One copy's record for machines: what was copied, from which drive, what
// was lost and how the copy ended, kept while the copy runs and written as
// NAME.json (atomically) at the finish; NAME.sha256, the checksums of the
// image and the log in the form `sha256sum -c` reads; and NAME.json read
// back into what a changer run needs of it.  Everything comes in as plain
// values: nothing here asks the drive, the options or the image writer, and
// nothing writes to the console, the log or the image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/record/event_ranges.h"
#include "app/record/record_kinds.h"
#include "common/contents.h"
#include "app/record/record_text.h"
#include "common/copy_count.h"

// The chosen drive, as the scan listed it.
struct drive_description {
    int number = 0;  // in the drive list, from 1
    unsigned adapter = 0;
    unsigned target = 0;
    // The INQUIRY fields as the drive sent them (padded); the record trims them.
    std::string vendor, product, revision, serial;
    // The unit serial number page's text; none when the drive does not serve it (null).
    std::optional<std::string> unit_serial;
    // What MODE SENSE said of the drive and its medium; none when it did
    // not answer (each field null).
    struct mode_page {
        std::uint8_t density_code = 0;
        std::string density_name;  // "" when the name table does not know the code (null)
        std::uint32_t block_length = 0;  // 0: variable-block mode
        bool write_protected = false;
        std::uint8_t buffered_mode = 0;
        std::uint8_t medium_type = 0;
    };
    std::optional<mode_page> mode;
    // READ BLOCK LIMITS, where a run asked it whole (null otherwise).
    struct limits {
        std::uint32_t minimum = 0, maximum = 0;
    };
    std::optional<limits> block_limits;
};

// How the copy read the tape: in variable-block mode, or in fixed-block
// mode with blocks of `block_length` bytes, `blocks_per_read` a READ.
struct block_mode_summary {
    bool fixed = false;
    std::uint32_t block_length = 0;
    std::uint32_t blocks_per_read = 0;
};

// The options the copy ran with.
struct options_summary {
    bool no_rewind = false;        // -r
    bool append_log = false;       // -c
    bool double_tapemark = false;  // -t
    std::int32_t copy_count = kCopyAll;  // as asked (-n), not as counted down
    bool strict = false;
    bool pad = false;
    bool keep_one_byte_blocks = false;  // --keep-1-byte-blocks
    bool no_clobber = false;
    unsigned drive = 0;  // --drive N; 0 when not given (null)
    unsigned retries = 0;
    bool resume = false;
    bool verify = false;
    bool follow_labels = false;  // --follow-labels
    bool report = false;  // --report
    bool fixed = false;            // --fixed (or --block-size)
    std::uint32_t block_size = 0;  // --block-size N; 0 when not given (null)
    bool variable = false;         // --variable
    bool no_ready_test = false;  // --no-ready-test
};

// What the recovery options did in this copy: retries, resuming and the
// verify pass.  recovery.cpp, resume.cpp and verify.cpp count into it.
struct recovery_counts {
    // The blocks not recovered are the image's error records, which the
    // record counts itself (with retries or without).
    std::uint32_t retries = 0;             // re-reads made after a failed read (--retries)
    std::uint32_t recovered_blocks = 0;    // blocks read on a retry, written as data
    bool retries_stopped = false;          // backing up proved impossible; no retries after that
    bool resumed = false;                  // --resume: the copy went on from an earlier one
    std::uint64_t resumed_at = 0;          // items (blocks and tapemarks) the image already held
    bool verified = false;                 // --verify ran over the whole image
    std::uint64_t verify_items = 0;        // items compared
    std::uint64_t verify_differences = 0;  // items that did not match the tape
};

// A tape file's SHA-256 (hex) of its records' data by its number (1
// first), as the image writer's digest threads give them; "" for none.
using file_digest_lookup = std::function<std::string(std::uint32_t number)>;

// One --resume of the copy: when it started and how many items (blocks
// and tapemarks) the image held when it went on.
struct resumption {
    std::time_t time = 0;
    std::uint64_t resumed_at = 0;
};

// What a copy's NAME.json tells of the copy's history: its first start,
// its resumptions so far, and the SHA-256 of the log it was written with.
struct tape_history {
    std::time_t started = 0;
    std::vector<resumption> resumptions;
    std::string log_sha256;
    // Whether the copy recorded 1-byte blocks as data (--keep-1-byte-blocks);
    // none from a record written before the option.
    std::optional<bool> keep_one_byte_blocks;
};
// false when the file is missing or is no copy's record this program writes.
bool read_tape_history(const std::string& path, tape_history& out);

// The history a resumed copy goes on with.  `earlier` the record found
// beside the image, if any: it is the interrupted copy's when it was
// written with the log as --resume found it (`found_log_sha256`), or when
// its start is the log head's (`log_started`, within two seconds); a record
// of another copy of the same name, or one that a later run of this copy
// left unfinished, is not taken.  Then the copy began at the log head's
// time (or `now` without one) and no earlier resumption is known.
tape_history resumed_history(const std::optional<tape_history>& earlier, const std::string& found_log_sha256,
                             std::optional<std::time_t> log_started, std::time_t now);

// What the finish knows when it writes the record.
struct record_finish {
    int exit_status = 0;  // the status the system will see
    std::string image_file, image_sha256;  // the names as written beside the record
    std::string log_file, log_sha256;
    bool padded = false;   // the image has pad bytes ("simh"), else "simh-e11"
    std::string manager;   // the manager's configuration note (credentials removed)
    file_digest_lookup file_sha256;  // none: every file's is ""
};

// What a copy's record counts so far, as NAME.json's totals give it, and
// the losses that are no error record: blocks kept cut short, and 1-byte
// blocks read as tapemarks.
struct record_totals {
    std::uint64_t blocks = 0;  // error records included
    std::uint64_t error_records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t tapemarks = 0;
    std::uint64_t not_whole = 0;
    // 1-byte blocks read as tapemarks, and where the first of them stand
    // (the log's positions; 0 for one an earlier copy kept), in tape order:
    // at most kOneByteMarksKept, whatever their number.
    std::uint64_t one_byte_blocks = 0;
    std::vector<unsigned long> one_byte_marks;
    static constexpr std::size_t kOneByteMarksKept = 8;
};

class tape_record {
public:
    // Kept for every tape of a changer run.
    void set_command_line(int argc, const char* const* argv);  // the words after argv[0]
    void set_command_words(std::vector<std::string> words) { command_line_ = std::move(words); }
    const std::vector<std::string>& command_words() const { return command_line_; }
    void set_drive(const drive_description& drive) { drive_ = drive; }
    // The block limits, once a run asked them whole.
    void set_drive_limits(std::uint32_t minimum, std::uint32_t maximum) {
        if (drive_) drive_->block_limits = drive_description::limits{minimum, maximum};
    }
    void set_block_mode(const block_mode_summary& mode) { block_mode_ = mode; }

    // A changer run's next tape: everything but the command line and the
    // drive starts again, the recovery counts too.
    void next_tape();
    // The copy begins: its start time and the options it runs with.
    void start(std::time_t when, const options_summary& options);
    // --resume, after start: the copy began as `history` says, and goes on
    // now (the time start gave) behind the image's `resumed_at` items,
    // which becomes its latest resumption.  Sets the recovery counts'
    // resumed and resumed_at.
    void resumed(const tape_history& history, std::uint64_t resumed_at);
    std::time_t started() const { return started_; }
    void add_comment(const char* text, std::size_t n);  // a piece of the operator's comment
    const std::string& comment() const { return comment_; }

    // Items in tape order.  `item` counts the items read since the copy
    // began (1 first); `block` is the position the log names.
    void add_data(std::uint32_t length);
    void add_error_record(std::uint32_t length);
    void add_tapemark();
    std::uint32_t tape_file() const { return current_file_; }  // the tape file being read, 1 first
    void add_event(event_kind kind, std::uint32_t item, unsigned long block, std::uint32_t expected,
                   std::uint32_t delivered);
    // The events' closed ranges are kept in a temporary file in `folder`
    // (the record's) rather than in memory: a badly damaged tape names
    // millions.  A changer run's next tape is told again.
    void keep_events_in(const std::string& folder) { events_.keep_in(folder); }

    // After a failed write the image holds fewer items than were read: the
    // record then counts what it holds, each tape file holding records as
    // the image's own walk found it, and names only the events of the
    // first `items` items.
    struct held_file {
        std::uint32_t number = 0;
        std::uint64_t records = 0, error_records = 0, bytes = 0;
        std::uint32_t smallest = 0, largest = 0;
    };
    void keep_held(const std::vector<held_file>& files, std::uint64_t tapemarks, std::uint64_t items);

    // How the reading ended; `outcome` the read outcome that stopped it (0
    // none; named by read_outcome_name), `sig` the signal (0 none).
    void stop(stop_reason reason, int outcome, int sig);

    // -t stopped at a double tapemark behind header labels: the labels say
    // that the volume goes on, so the copy is not complete.
    void set_volume_goes_on(bool v) { volume_goes_on_ = v; }
    bool volume_goes_on() const { return volume_goes_on_; }

    // What the image's tape files hold, surveyed at the finish: the record's
    // "contents" (every tape file with records, its kind and labels, and
    // the volume serial).
    void set_contents(contents::image_survey survey) { contents_ = std::move(survey); }

    // copy_complete over what was recorded.
    bool complete() const;
    record_totals totals() const;
    stop_reason stopped_by() const { return stop_; }

    recovery_counts recovery;

    // NAME.json's text, ended at `end`.
    std::string json_text(const record_finish& finish, std::time_t end) const;
    // Writes it to `path`, ended now, as it is made; false with errno.
    bool write_json(const std::string& path, const record_finish& finish) const;

private:
    struct tape_file_counts {
        std::uint32_t number = 0;
        std::uint64_t records = 0;
        std::uint64_t error_records = 0;
        std::uint64_t bytes = 0;
        std::uint32_t smallest = 0;
        std::uint32_t largest = 0;
    };
    tape_file_counts& file_for_record();
    static void count_record(tape_file_counts& f, std::uint32_t length);
    bool write_to(record_sink& out, const record_finish& finish, std::time_t end) const;

    std::vector<std::string> command_line_;
    std::optional<drive_description> drive_;
    std::time_t started_ = 0;
    std::vector<resumption> resumptions_;
    options_summary options_;
    block_mode_summary block_mode_;
    std::string comment_;
    std::vector<tape_file_counts> files_;
    event_ranges events_;
    std::uint32_t current_file_ = 1;
    std::uint64_t tapemarks_ = 0;
    stop_reason stop_ = stop_reason::none;
    int stop_outcome_ = 0;
    int stop_signal_ = 0;
    bool volume_goes_on_ = false;
    contents::image_survey contents_;
};

// Writes NAME.sha256 for the image and the log (names as written beside
// it); false with errno.
bool record_write_checksums(const std::string& path, const std::string& image_file, const std::string& image_hex,
                            const std::string& log_file, const std::string& log_hex);

// A copy's NAME.json read back: whether it is complete (by copy_complete,
// as the writer decided), its image's SHA-256, and when not complete why,
// in words: "stopped: REASON", "N error record(s)", "N block(s) not whole",
// "N 1-byte block(s) read as tapemark(s)", "N verify difference(s)",
// joined by ", ".
struct tape_summary {
    bool complete = false;
    std::string image_sha256;
    std::string reason;
    std::string volume_serial;  // VOL1's, from the record's contents; "" when none
};
// false when the file is missing or is no copy's record this program writes.
bool read_tape_summary(const std::string& path, tape_summary& out);
