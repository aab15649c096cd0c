// SPDX-License-Identifier: MIT
// The log's lines: every text the copy writes into NAME.LOG (and on the
// console) for an event, made here and read back here, so that the writer,
// --resume and tapcheck cannot drift apart.
//
// Each formatter returns the text exactly as the program prints it, its
// leading and trailing "\n" included ("\nMedium error hit at block 12\n");
// the log turns each "\n" into CR LF.  `parse` takes one line of a log
// without its CR LF and tells which line it is and the numbers it carries;
// a line that is not exactly one of these texts (trailing characters, a
// number out of range, a sign or leading zero printf never writes) is a
// note.  Pure: no system calls, usable by every room and by the tools.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/copy_count.h"

namespace log_lines {

// The copy count that means "every block" (-n not given), as the head's
// "Copy all blocks." tells it.
using ::kCopyAll;

// ---- the events of the copy

// "%u x %u bytes\n": `count` blocks of `size` bytes.  Written for nearly
// every block on a tape of varying sizes, so it is made by hand into the
// caller's buffer of at least kRunLineSize bytes (no NUL); returns the end.
constexpr std::size_t kRunLineSize = 40;
char* put_run(char* out, std::uint64_t count, std::uint32_t size);
std::string run(std::uint64_t count, std::uint32_t size);

std::string tapemark(std::uint64_t block);      // "Tapemark hit at block %lu\n" (no blank line before it)
std::string medium_error(std::uint64_t block);  // "\nMedium error hit at block %lu\n"
// "\nBlock at %lu could not be read whole: %lu of %lu bytes arrived -- kept as an error record\n"
std::string incomplete(std::uint64_t block, std::uint64_t delivered, std::uint64_t expected);
// "\nBlock of %lu bytes truncated to %u bytes at block %lu\n"
std::string truncated(std::uint64_t expected, std::uint32_t kept, std::uint64_t block);
// "\nBlock at %lu read again: %lu of %lu bytes had arrived\n"
std::string reread(std::uint64_t block, std::uint64_t delivered, std::uint64_t expected);
// "\nBlock of %lu bytes at block %lu read whole; blocks up to that length are read from here\n"
std::string extended(std::uint64_t expected, std::uint64_t block);
// "\nBlock at %lu: the sense says a tapemark, yet %lu bytes arrived -- kept as an error record\n",
// or, without `tapemark`, "... the sense says %lu bytes, yet ...": the sense
// contradicted the transfer on a second read too.
std::string contradiction(std::uint64_t block, bool tapemark, std::uint64_t said, std::uint64_t arrived);
// "\nBlock at %lu read again: the two reads differ at byte %lu -- kept as an error record\n"
std::string reads_differ(std::uint64_t block, std::uint64_t at_byte);
// Fixed-block reading met a block that is not `fixed` bytes long:
// "\nBlock at %lu is not %lu bytes long: read again in variable-block mode, %lu bytes\n",
// or, where the drive reads no variable blocks,
// "\nBlock at %lu is not %lu bytes long: %lu bytes arrived -- kept as an error record\n".
std::string read_variable(std::uint64_t block, std::uint64_t fixed, std::uint64_t length);
std::string wrong_length(std::uint64_t block, std::uint64_t fixed, std::uint64_t arrived);
std::string not_ready();                         // "Drive went not-ready.  Exiting." (no line end)
// "\nThe drive did not move at block %lu -- stopping.\n": a read left the
// tape where it stood, so every further read would be the same.
std::string no_progress(std::uint64_t block);
std::string end_of_data(std::uint64_t block);    // "\nEnd of data hit at %lu\n"
std::string error(int outcome, std::uint64_t block);  // "\nError %d hit at block %lu\n"
std::string interrupted(int signal);             // "\nInterrupted by signal %d -- stopping.\n"
std::string double_tapemark();                   // "\nDouble tapemark -- stopping.\n"
std::string count_met();                         // "\nSpecified copy count met -- stopping.\n"
std::string write_error();                       // "\nWrite error -- stopping.\n"
// "\nLost to the write error: the last %llu items read\n": items the run
// lines and the record counted that the image does not hold.
std::string not_written(std::uint64_t items);
// "\nFinished reading at %s\n"; `when` as format_time_text makes it, with
// its own "\n" (so a blank line follows).
std::string finished(std::string_view when);

// Before the copy: the rule around the comment, the rewind, the start.
std::string comment_rule();  // "\n" + 45 dashes + "\n"
std::string rewinding();     // "\nRewinding tape.\n"
std::string reading();       // "\nReading...\n\n": the copy's lines follow it

// ---- --retries

// "\nRetry %u of %u at block %lu: %s\n", the sense in words (the key's
// name and the additional sense code, as the SCSI side names them).
std::string retry_sense(unsigned attempt, unsigned limit, std::uint64_t block, std::string_view sense);
// "\nRetry %u of %u at block %lu: %lu of %lu bytes arrived\n"
std::string retry_short(unsigned attempt, unsigned limit, std::uint64_t block, std::uint64_t delivered,
                        std::uint64_t expected);
std::string read_on_retry(std::uint64_t block, unsigned attempt);  // "\nBlock at %lu read on retry %u\n"
// Why the retries stop for the rest of the copy.
enum class retry_stop { no_space_back, not_one_back, not_behind };
std::string no_more_retries(retry_stop why, std::uint64_t block);  // "\nNo more retries: %s at block %lu\n"

// ---- --resume

// "\nResumed at block %llu: %s already held %llu items\n"
std::string resumed(std::uint64_t block, std::string_view image, std::uint64_t items);

// ---- --verify

std::string verifying();                                   // "\nVerifying...\n"
std::string verify_unreadable(std::string_view image);     // "\nVerify: %s cannot be read back -- not verified\n"
enum class difference { not_ready, tape_ends, tapemark_in_image, tapemark_on_tape, unreadable, length, bytes };
std::string verify_differs(std::uint64_t block, difference what);  // "\nVerify: block %llu differs: %s\n"
// The image itself failed to read back at a block: `why` is the system's
// reason ("Input/output error").
std::string verify_read_failed(std::uint64_t block, std::string_view why);
// "\nVerify: block %llu could not be read back from the image: %s -- not verified further\n"
std::string verified(std::uint64_t blocks, std::uint64_t differences);  // "\nVerified %llu blocks: %llu differences\n"

// ---- the log's head

// The options the head records.  The field order is the one log_options
// has always had (output/log.h), so aggregate initialisations stay.
struct head_options {
    bool no_rewind;
    bool append_log;
    bool double_tapemark;
    std::int32_t copy_count;  // kCopyAll: all blocks
    std::uint32_t fixed_length = 0;  // fixed-block mode's block length; 0: variable (no line)
};

// "\n%s created by %s %s on %s\nOptions are as follows:\n"; `when` as
// format_time_text makes it.
std::string head_title(std::string_view image, std::string_view program, std::string_view version,
                       std::string_view when);
// The option lines' own words, without the two blanks and the line end (the
// words --resume names a difference in).
std::string rewind_option(bool no_rewind);      // "No rewind at beginning and end." / "Rewind at ..."
std::string count_option(std::int32_t count);   // "Copy all blocks." / "Copy %ld blocks."
std::string until_option(bool double_tapemark); // "Copy until double tapemark." / "Copy until EOD."
std::string appending_option();                 // "Appending log  after EOT." (two blanks, as ever)
std::string fixed_option(std::uint32_t block_length);  // "Fixed-block mode, %u bytes a block."
// The option lines as log_head writes them: "  " + the words + "\n" each,
// the appending line with -c only, the fixed-block line last and only in
// fixed-block mode.
std::string head_option_lines(const head_options& o);

// The options of the first head in `log` (CR LF line ends): "Options are
// as follows:" and the lines behind it.  False when the log has no such
// head or a line of it is none that the head writes.
bool read_head(std::string_view log, head_options& out);

// The time text of the first head in `log` (CR LF line ends), as
// head_title was given it without its line end: the title line's text behind
// its last " on ".  False when the log has no head.
bool read_head_time(std::string_view log, std::string& when);

// ---- reading lines back

enum class kind {
    note,  // anything else
    run, tapemark, medium_error, incomplete, truncated, reread, extended, contradiction, reads_differ,
    read_variable, wrong_length, not_ready,
    no_progress, end_of_data, error,
    interrupted, double_tapemark, count_met, write_error, not_written, finished,
    comment_rule, rewinding, reading,
    retry_sense, retry_short, read_on_retry, no_more_retries,
    resumed,
    verifying, verify_unreadable, verify_differs, verify_read_failed, verified,
    options_head,      // "Options are as follows:"
    rewind_option,     // "  No rewind at beginning and end." / "  Rewind at beginning and end."
    count_option,      // "  Copy all blocks." / "  Copy %ld blocks."
    until_option,      // "  Copy until double tapemark." / "  Copy until EOD."
    appending_option,  // "  Appending log  after EOT."
    fixed_option,      // "  Fixed-block mode, %u bytes a block."
};

// One line read back: its kind and what it carries; the fields a kind does
// not carry stay as they are here.
struct line {
    kind what = kind::note;
    std::uint64_t block = 0;      // the block the line names
    std::uint64_t count = 0;      // run: blocks; resumed, not_written: items; verified: blocks
    std::uint32_t size = 0;       // run: bytes a block; truncated: bytes kept; fixed_option: the block length
    std::uint64_t expected = 0;   // incomplete, truncated, reread, extended, retry_short: the block's length;
                                  // read_variable, wrong_length: the fixed length;
                                  // contradiction: the bytes the sense says
    std::uint64_t delivered = 0;  // incomplete, reread, retry_short, contradiction, wrong_length: bytes that
                                  // arrived; read_variable: the block's length
    std::uint64_t at_byte = 0;    // reads_differ: the first byte the two reads differ in
    int code = 0;                 // error: the outcome; interrupted: the signal
    unsigned attempt = 0, limit = 0;        // retry_sense, retry_short; read_on_retry: attempt
    retry_stop stop = retry_stop::no_space_back;  // no_more_retries
    difference differs = difference::not_ready;   // verify_differs
    std::uint64_t differences = 0;          // verified
    std::int32_t copy_count = 0;            // count_option (kCopyAll for "all")
    bool flag = false;            // rewind_option: no rewind; until_option: double tapemark;
                                  // contradiction: the sense says a tapemark
    std::string text;             // finished: the time; resumed, verify_unreadable: the image's name;
                                  // verify_read_failed: the reason;
                                  // retry_sense: the sense in words
    bool operator==(const line&) const = default;
};

line parse(std::string_view text);

// What --resume makes of a line of the copy's part of the log.
enum class role {
    run,       // a run of data records
    tapemark,
    bad,       // an error record (medium error, incomplete block, contradiction, reads that differ)
    finished,  // the copy had reached its end: end of data, double tapemark, count met
    end,       // the copy stopped: not ready, no progress, an error, a signal, a write error, the finish line
    note,      // anything else: no item of the image
};
role role_of(kind k);

// A formatter's text without the line ends around it (for a list of lines).
std::string_view strip(std::string_view text);
// The text as the log stores it: each "\n" as CR LF.
std::string stored(std::string_view text);

}  // namespace log_lines
