// SPDX-License-Identifier: MIT
#include "common/log_lines.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace log_lines {

namespace {

// The words of each text, once: the formatters put them together, the
// parser takes them apart.
constexpr std::string_view kRunMiddle = " x ", kRunEnd = " bytes";
constexpr std::string_view kTapemark = "Tapemark hit at block ";
constexpr std::string_view kMediumError = "Medium error hit at block ";
// Seven kinds of line begin with these words; parse_block_lines tells them apart by what follows
// the block number.
constexpr std::string_view kBlockAt = "Block at ";
constexpr std::string_view kBlockOf = "Block of ";
constexpr std::string_view kIncompleteMiddle = " could not be read whole: ";
constexpr std::string_view kIncompleteEnd = " bytes arrived -- kept as an error record";
constexpr std::string_view kOf = " of ";
constexpr std::string_view kTruncatedMiddle = " bytes truncated to ";
constexpr std::string_view kBytesAtBlock = " bytes at block ";
constexpr std::string_view kRereadMiddle = " read again: ";
constexpr std::string_view kRereadEnd = " bytes had arrived";
constexpr std::string_view kExtendedEnd = " read whole; blocks up to that length are read from here";
constexpr std::string_view kSenseSays = ": the sense says ", kATapemark = "a tapemark", kBytes = " bytes";
constexpr std::string_view kYet = ", yet ", kKeptAsError = " -- kept as an error record";
constexpr std::string_view kReadsDiffer = " read again: the two reads differ at byte ";
constexpr std::string_view kIsNot = " is not ", kBytesLong = " bytes long: ";
constexpr std::string_view kReadVariable = "read again in variable-block mode, ";
constexpr std::string_view kFixedMode = "Fixed-block mode, ", kBytesABlock = " bytes a block.";
constexpr std::string_view kNotReady = "Drive went not-ready.  Exiting.";
constexpr std::string_view kNoProgress = "The drive did not move at block ";
constexpr std::string_view kEndOfData = "End of data hit at ";
constexpr std::string_view kError = "Error ", kHitAtBlock = " hit at block ";
constexpr std::string_view kInterrupted = "Interrupted by signal ", kStopping = " -- stopping.";
constexpr std::string_view kDoubleTapemark = "Double tapemark -- stopping.";
constexpr std::string_view kCountMet = "Specified copy count met -- stopping.";
constexpr std::string_view kWriteError = "Write error -- stopping.";
constexpr std::string_view kNotWritten = "Lost to the write error: the last ", kItemsRead = " items read";
constexpr std::string_view kFinished = "Finished reading at ";
constexpr std::string_view kRule = "---------------------------------------------";
constexpr std::string_view kRewinding = "Rewinding tape.";
constexpr std::string_view kReading = "Reading...";
constexpr std::string_view kRetry = "Retry ", kAtBlock = " at block ";
constexpr std::string_view kArrived = " bytes arrived";
constexpr std::string_view kReadOnRetry = " read on retry ";
constexpr std::string_view kNoMoreRetries = "No more retries: ";
constexpr std::string_view kResumed = "Resumed at block ", kAlreadyHeld = " already held ", kItems = " items";
constexpr std::string_view kVerifying = "Verifying...";
constexpr std::string_view kVerify = "Verify: ";
// Longer than kVerify but with the same beginning, so parse_verify tries the block lines first and
// takes what is left as an image name.
constexpr std::string_view kVerifyBlock = "Verify: block ", kDiffers = " differs: ";
constexpr std::string_view kCannotReadBack = " cannot be read back -- not verified";
constexpr std::string_view kReadBackFailed = " could not be read back from the image: ",
                           kNotFurther = " -- not verified further";
constexpr std::string_view kVerified = "Verified ", kBlocksColon = " blocks: ", kDifferences = " differences";
constexpr std::string_view kCreatedBy = " created by ", kOn = " on ";
constexpr std::string_view kOptionsHead = "Options are as follows:";
// The leading space is also what sends a line to parse_option.
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kRewind = "Rewind at beginning and end.";
constexpr std::string_view kNoRewind = "No rewind at beginning and end.";
constexpr std::string_view kCopyAllBlocks = "Copy all blocks.";
constexpr std::string_view kCopy = "Copy ", kBlocksDot = " blocks.";
constexpr std::string_view kUntilEod = "Copy until EOD.";
constexpr std::string_view kUntilMarks = "Copy until double tapemark.";
// The two spaces belong to the text: parse_option compares the whole line, so closing them up
// would stop logs with this line from being recognised.
constexpr std::string_view kAppending = "Appending log  after EOT.";

// Indexed by the value of retry_stop, and parse_no_more_retries turns the index back into one: the
// order must follow the enumerators.
constexpr std::string_view kRetryStops[] = {
    "the drive does not space back",
    "the tape is not one block back after spacing",
    "the tape is not behind the block after reading it again",
};
// Indexed by the value of difference in both directions, as kRetryStops is by retry_stop; a new
// enumerator needs its text at the same place.
constexpr std::string_view kDifferenceTexts[] = {
    "the drive went not ready", "the tape ends here", "a tapemark in the image, not on the tape",
    "a tapemark on the tape",   "unreadable now",     "another length",
    "other bytes",
};

// A text put together from pieces: words, numbers as printf's %u and %d
// write them.
class text {
public:
    // Copies the piece at once, so the view need live no longer than the call.
    text& operator<<(std::string_view s) {
        s_.append(s);
        return *this;
    }
    text& operator<<(std::uint64_t v) { return *this << std::string_view(std::to_string(v)); }
    // Without this overload a 32-bit unsigned value would be ambiguous between the 64-bit and the
    // int one.
    text& operator<<(std::uint32_t v) { return *this << std::uint64_t(v); }
    text& operator<<(int v) { return *this << std::string_view(std::to_string(v)); }
    // Swapped out rather than moved: GCC 12's inliner takes a move of a short
    // string for an over-read (-Wstringop-overread) under link-time
    // optimisation.
    std::string done() {
        // The swap leaves the text empty, so a second done() gives an empty string.
        std::string out;
        out.swap(s_);
        return out;
    }

private:
    std::string s_;
};

// Takes a line apart from the front; each step false, and the line left
// unusable, when what it wants is not there.
class cursor {
public:
    // Holds a view, not a copy: the line must outlive the cursor. Copying a cursor is cheap, and
    // the parsers do so to try several endings from one place.
    explicit cursor(std::string_view s) : s_(s) {}
    bool at_end() const { return s_.empty(); }

    bool word(std::string_view w) {
        // substr stops at the end of the line, so a line shorter than the word compares unequal
        // instead of being read past its end. On a mismatch the cursor stays where it was.
        if (s_.substr(0, w.size()) != w) return false;
        s_.remove_prefix(w.size());
        return true;
    }

    // Decimal digits as printf writes an unsigned number: no sign, no
    // leading zero, within `max`.
    bool number(std::uint64_t& v, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
        std::size_t n = 0;
        std::uint64_t value = 0;
        while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
            const unsigned digit = unsigned(s_[n] - '0');
            // Tested before multiplying, so nothing can wrap. With max 4294967295 and value
            // 429496729, a digit 5 gives the limit 429496729 and passes; a digit 6 gives 429496728
            // and is refused. A max below 9 would make max - digit itself wrap.
            if (value > (max - digit) / 10) return false;
            value = value * 10 + digit;
            ++n;
        }
        // "0" passes, "007" and a missing number do not. The cursor and v change only below this
        // line, so a failed call leaves both as they were.
        if (n == 0 || (n > 1 && s_[0] == '0')) return false;
        s_.remove_prefix(n);
        v = value;
        return true;
    }
    bool number(std::uint32_t& v) {
        std::uint64_t w = 0;
        // Read in 64 bits against the 32-bit limit, so a number too large is refused rather than
        // cut down.
        if (!number(w, std::numeric_limits<std::uint32_t>::max())) return false;
        v = std::uint32_t(w);
        return true;
    }

    // As printf's %d or %ld writes a number that fits in `T`.
    template <typename T>
    bool signed_number(T& v) {
        const bool negative = word("-");
        std::uint64_t magnitude = 0;
        // The negative side reaches one further: for a 32-bit T, 2147483648 is taken behind a
        // minus sign and refused without one.
        const std::uint64_t most = std::uint64_t(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
        // "-0" is refused, since printf does not write it for an integer.
        if (!number(magnitude, most) || (negative && magnitude == 0)) return false;
        v = negative ? T(-std::int64_t(magnitude)) : T(magnitude);
        return true;
    }

    // Two capital hexadecimal digits, as %02X writes a byte.
    bool hex_byte(unsigned& v) {
        if (s_.size() < 2) return false;
        unsigned value = 0;
        for (int i = 0; i < 2; ++i) {
            const char c = s_[std::size_t(i)];
            if (c >= '0' && c <= '9') value = value * 16 + unsigned(c - '0');
            else if (c >= 'A' && c <= 'F') value = value * 16 + unsigned(c - 'A' + 10);
            else return false;
        }
        s_.remove_prefix(2);
        v = value;
        return true;
    }

    // The rest of the line up to a final `end`, which must close it; the
    // text before it at least one character.
    bool text_before(std::string_view end, std::string& out) {
        // With <= a line that is nothing but `end` fails, which keeps the text from being empty.
        // As `end` is looked for at the very end, the text before it may contain the same words.
        if (s_.size() <= end.size() || s_.substr(s_.size() - end.size()) != end) return false;
        out.assign(s_.substr(0, s_.size() - end.size()));
        s_ = {};
        return true;
    }

    std::string_view rest() const { return s_; }
    void skip_all() { s_ = {}; }

private:
    std::string_view s_;
};

// The enumerator is the index, with no range check: `why` must be one of the values the table
// covers.
std::string_view stop_text(retry_stop why) { return kRetryStops[static_cast<int>(why)]; }
std::string_view difference_text(difference what) { return kDifferenceTexts[static_cast<int>(what)]; }

// The lines that start with "Block at " or "Block of ".
bool parse_block_lines(std::string_view t, line& l) {
    {
        cursor c(t);
        // From here c stays behind the block number, and each ending is tried on a copy of it.
        if (c.word(kBlockAt) && c.number(l.block)) {
            cursor after = c;
            // "Block at 7 could not be read whole: 512 of 1024 bytes arrived -- kept as an error
            // record" gives block 7, delivered 512 and expected 1024.
            if (after.word(kIncompleteMiddle) && after.number(l.delivered) && after.word(kOf) &&
                after.number(l.expected) && after.word(kIncompleteEnd) && after.at_end()) {
                l.what = kind::incomplete;
                return true;
            }
            after = c;
            if (after.word(kRereadMiddle) && after.number(l.delivered) && after.word(kOf) &&
                after.number(l.expected) && after.word(kRereadEnd) && after.at_end()) {
                l.what = kind::reread;
                return true;
            }
            after = c;
            // Begins with " read again: " as the reread line does. That try has failed by now at
            // the word "the", where it wanted a number, and has stored nothing.
            if (after.word(kReadsDiffer) && after.number(l.at_byte) && after.word(kKeptAsError) && after.at_end()) {
                l.what = kind::reads_differ;
                return true;
            }
            // Drops the number of a line that broke off behind it, so that a later match does not
            // carry it.
            l.at_byte = 0;
            after = c;
            if (after.word(kSenseSays)) {
                // The sense names either a tapemark or a length. With the flag set the length is
                // not looked for and expected stays 0; otherwise "100 bytes, yet 80 bytes arrived"
                // gives expected 100 and delivered 80.
                l.flag = after.word(kATapemark);
                if ((l.flag || (after.number(l.expected) && after.word(kBytes))) && after.word(kYet) &&
                    after.number(l.delivered) && after.word(kArrived) && after.word(kKeptAsError) && after.at_end()) {
                    l.what = kind::contradiction;
                    return true;
                }
                l.flag = false;
                l.expected = l.delivered = 0;
            }
            after = c;
            // The length the block does not have is the fixed one and goes to expected; the length
            // found goes to delivered. Two kinds share this beginning, so the variable-mode ending
            // is tried on a further copy.
            if (after.word(kIsNot) && after.number(l.expected) && after.word(kBytesLong)) {
                cursor variable = after;
                if (variable.word(kReadVariable) && variable.number(l.delivered) && variable.word(kBytes) &&
                    variable.at_end()) {
                    l.what = kind::read_variable;
                    return true;
                }
                if (after.number(l.delivered) && after.word(kArrived) && after.word(kKeptAsError) && after.at_end()) {
                    l.what = kind::wrong_length;
                    return true;
                }
                l.expected = l.delivered = 0;
            }
            after = c;
            if (after.word(kReadOnRetry) && after.number(l.attempt) && after.at_end()) {
                l.what = kind::read_on_retry;
                return true;
            }
        }
    }
    cursor c(t);
    // Here the length comes first and the block number last, the other way round from the "Block
    // at " lines.
    if (c.word(kBlockOf) && c.number(l.expected)) {
        cursor after = c;
        // "Block of 70000 bytes truncated to 65536 bytes at block 3" gives expected 70000, size
        // 65536 and block 3.
        if (after.word(kTruncatedMiddle) && after.number(l.size) && after.word(kBytesAtBlock) &&
            after.number(l.block) && after.at_end()) {
            l.what = kind::truncated;
            return true;
        }
        after = c;
        if (after.word(kBytesAtBlock) && after.number(l.block) && after.word(kExtendedEnd) && after.at_end()) {
            l.what = kind::extended;
            return true;
        }
    }
    // The line may hold numbers from a try that failed halfway; parse() throws it away when told
    // false.
    return false;
}

bool parse_retry(std::string_view t, line& l) {
    cursor c(t);
    if (!(c.word(kRetry) && c.number(l.attempt) && c.word(kOf) && c.number(l.limit) && c.word(kAtBlock) &&
          c.number(l.block)))
        return false;
    cursor after = c;
    // The line with two numbers goes first, because the sense form below takes any text. A sense
    // text of the shape "100 of 200 bytes arrived" would therefore be read as a short retry.
    if (after.word(": ") && after.number(l.delivered) && after.word(kOf) && after.number(l.expected) &&
        after.word(kArrived) && after.at_end()) {
        l.what = kind::retry_short;
        return true;
    }
    // A sense text may begin with a number and so have filled delivered before the try failed.
    l.delivered = l.expected = 0;
    after = c;
    // A retry line with nothing behind the colon is not accepted.
    if (!after.word(": ") || after.at_end()) return false;
    l.what = kind::retry_sense;
    // What is left is the tail of t, so its length gives its start; it is copied into the line
    // because t is only a view.
    l.text = std::string(t.substr(t.size() - after.rest().size()));
    return true;
}

bool parse_no_more_retries(std::string_view t, line& l) {
    cursor c(t);
    if (!c.word(kNoMoreRetries)) return false;
    // Tries the reasons in turn from behind the fixed words; the index that fits is the value of
    // the enumerator.
    for (int i = 0; i < int(std::size(kRetryStops)); ++i) {
        cursor after = c;
        if (after.word(kRetryStops[i]) && after.word(kAtBlock) && after.number(l.block) && after.at_end()) {
            l.what = kind::no_more_retries;
            l.stop = retry_stop(i);
            return true;
        }
    }
    return false;
}

bool parse_verify(std::string_view t, line& l) {
    cursor c(t);
    if (c.word(kVerifyBlock) && c.number(l.block) && c.word(kDiffers)) {
        for (int i = 0; i < int(std::size(kDifferenceTexts)); ++i)
            if (c.rest() == kDifferenceTexts[i]) {
                l.what = kind::verify_differs;
                l.differs = difference(i);
                return true;
            }
    }
    cursor f(t);
    // The reason may be any text that is not empty, so it is bounded from the end of the line and
    // not by its first match.
    if (f.word(kVerifyBlock) && f.number(l.block) && f.word(kReadBackFailed) && f.text_before(kNotFurther, l.text)) {
        l.what = kind::verify_read_failed;
        return true;
    }
    // An image may be called "block 5 x": the tries above then read 5 as a block number, which
    // must not stay in a line about the image as a whole.
    l.block = 0;
    cursor u(t);
    if (u.word(kVerify) && u.text_before(kCannotReadBack, l.text)) {
        l.what = kind::verify_unreadable;
        return true;
    }
    l.text.clear();
    return false;
}

// "Resumed at block N: NAME already held M items": the name between the
// fixed words, read from the end, since a name may hold anything.
bool parse_resumed(std::string_view t, line& l) {
    cursor c(t);
    // Leaves "NAME already held M" in the text, still to be split.
    if (!(c.word(kResumed) && c.number(l.block) && c.word(": ") && c.text_before(kItems, l.text))) return false;
    // The last occurrence counts. In "a already held 3 already held 40" the name is "a already
    // held 3" and the count 40.
    const std::size_t held = l.text.rfind(kAlreadyHeld);
    // At 0 the name would be empty.
    if (held == std::string::npos || held == 0) return false;
    // This cursor looks into l.text itself, so the count must be read before the resize below cuts
    // it off.
    cursor count(std::string_view(l.text).substr(held + kAlreadyHeld.size()));
    if (!count.number(l.count) || !count.at_end()) return false;
    l.text.resize(held);
    l.what = kind::resumed;
    return true;
}

bool parse_not_written(std::string_view t, line& l) {
    cursor c(t);
    if (!(c.word(kNotWritten) && c.number(l.count) && c.word(kItemsRead) && c.at_end())) return false;
    l.what = kind::not_written;
    return true;
}

bool parse_option(std::string_view t, line& l) {
    cursor c(t);
    if (!c.word(kIndent)) return false;
    // Keeps the whole option for the comparisons below, while c moves on through its words.
    const std::string_view o = c.rest();
    if (o == kRewind || o == kNoRewind) {
        l.what = kind::rewind_option;
        // The flag means the same as no_rewind: true for the line that says there is no rewinding.
        l.flag = o == kNoRewind;
        return true;
    }
    if (o == kUntilEod || o == kUntilMarks) {
        l.what = kind::until_option;
        // True for the double tapemark, false for the end of data, as until_option takes it.
        l.flag = o == kUntilMarks;
        return true;
    }
    if (o == kAppending) {
        l.what = kind::appending_option;
        return true;
    }
    if (c.word(kFixedMode)) {
        cursor n = c;
        // A length of 0 is refused: in head_options it stands for no fixed-block mode, and
        // head_option_lines writes no line for it.
        if (n.number(l.size) && n.word(kBytesABlock) && n.at_end() && l.size != 0) {
            l.what = kind::fixed_option;
            return true;
        }
        l.size = 0;
        // Leaves at once because c has moved past the mode's words; going on would let
        // "Fixed-block mode, Copy 5 blocks." pass as a count.
        return false;
    }
    if (o == kCopyAllBlocks) {
        l.what = kind::count_option;
        // These words stand for the number, so a count goes through count_option and back
        // unchanged.
        l.copy_count = kCopyAll;
        return true;
    }
    // Signed, because count_option writes the count as an int and a negative one has to come back
    // too.
    if (c.word(kCopy) && c.signed_number(l.copy_count) && c.word(kBlocksDot) && c.at_end()) {
        l.what = kind::count_option;
        return true;
    }
    return false;
}

// The event lines whose words stand around numbers only.
bool parse_event(std::string_view t, line& l) {
    cursor c(t);
    // "12 x 512 bytes" gives count 12 and size 512.
    if (c.number(l.count) && c.word(kRunMiddle) && c.number(l.size) && c.word(kRunEnd) && c.at_end()) {
        l.what = kind::run;
        return true;
    }
    struct numbered {
        std::string_view front;
        kind what;
    };
    // Three lines of one shape, a front and then the block number up to the end. A new cursor for
    // each starts again at the front.
    for (const numbered& n : {numbered{kTapemark, kind::tapemark}, numbered{kMediumError, kind::medium_error},
                              numbered{kEndOfData, kind::end_of_data}}) {
        cursor b(t);
        if (b.word(n.front) && b.number(l.block) && b.at_end()) {
            l.what = n.what;
            return true;
        }
    }
    cursor m(t);
    if (m.word(kNoProgress) && m.number(l.block) && m.word(kStopping) && m.at_end()) {
        l.what = kind::no_progress;
        return true;
    }
    l.block = 0;
    cursor e(t);
    // The code may be negative: "Error -3 hit at block 8" gives code -3 and block 8.
    if (e.word(kError) && e.signed_number(l.code) && e.word(kHitAtBlock) && e.number(l.block) && e.at_end()) {
        l.what = kind::error;
        return true;
    }
    cursor s(t);
    if (s.word(kInterrupted) && s.signed_number(l.code) && s.word(kStopping) && s.at_end()) {
        l.what = kind::interrupted;
        return true;
    }
    cursor v(t);
    // "Verified 120 blocks: 2 differences" gives count 120 and differences 2.
    if (v.word(kVerified) && v.number(l.count) && v.word(kBlocksColon) && v.number(l.differences) &&
        v.word(kDifferences) && v.at_end()) {
        l.what = kind::verified;
        return true;
    }
    return false;
}

}  // namespace

// Writes the line with its newline but no closing zero, and returns the place behind it. The
// caller provides the room: at most 20 digits, 3 characters, 10 digits, 6 characters and the
// newline, 40 in all.
char* put_run(char* out, std::uint64_t count, std::uint32_t size) {
    // printf costs more than the rest of a block's work in the program.
    const auto put = [](char* p, std::uint64_t value) {
        // The largest 64-bit value, 18446744073709551615, has 20 digits.
        char digits[20];
        std::size_t n = 0;
        // The digits come lowest first, 512 as 2, 1, 5, and are copied out backwards. The test
        // stands at the end so that 0 still gives one digit.
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) *p++ = digits[--n];
        return p;
    };
    char* p = put(out, count);
    std::memcpy(p, kRunMiddle.data(), kRunMiddle.size());
    p = put(p + kRunMiddle.size(), size);
    std::memcpy(p, kRunEnd.data(), kRunEnd.size());
    p += kRunEnd.size();
    *p++ = '\n';
    return p;
}

std::string run(std::uint64_t count, std::uint32_t size) {
    char line[kRunLineSize];
    // Built from the two ends of what was written, as there is no closing zero to find.
    return std::string(line, put_run(line, count, size));
}

std::string tapemark(std::uint64_t block) { return (text() << kTapemark << block << "\n").done(); }
// The newline in front starts a line of its own even when the output stands in the middle of one.
// parse() wants the line without it, which is what strip() is for.
std::string medium_error(std::uint64_t block) { return (text() << "\n" << kMediumError << block << "\n").done(); }
std::string incomplete(std::uint64_t block, std::uint64_t delivered, std::uint64_t expected) {
    return (text() << "\n" << kBlockAt << block << kIncompleteMiddle << delivered << kOf << expected << kIncompleteEnd
                   << "\n")
        .done();
}
// The order of the arguments follows the sentence: the full length, what was kept of it, then the
// block.
std::string truncated(std::uint64_t expected, std::uint32_t kept, std::uint64_t block) {
    return (text() << "\n" << kBlockOf << expected << kTruncatedMiddle << kept << kBytesAtBlock << block << "\n").done();
}
std::string reread(std::uint64_t block, std::uint64_t delivered, std::uint64_t expected) {
    return (text() << "\n" << kBlockAt << block << kRereadMiddle << delivered << kOf << expected << kRereadEnd << "\n")
        .done();
}
std::string extended(std::uint64_t expected, std::uint64_t block) {
    return (text() << "\n" << kBlockOf << expected << kBytesAtBlock << block << kExtendedEnd << "\n").done();
}
std::string contradiction(std::uint64_t block, bool tapemark, std::uint64_t said, std::uint64_t arrived) {
    text t;
    t << "\n" << kBlockAt << block << kSenseSays;
    // With `tapemark` set, `said` is not used and does not show in the text.
    if (tapemark) t << kATapemark;
    else t << said << kBytes;
    return (t << kYet << arrived << kArrived << kKeptAsError << "\n").done();
}
std::string reads_differ(std::uint64_t block, std::uint64_t at_byte) {
    return (text() << "\n" << kBlockAt << block << kReadsDiffer << at_byte << kKeptAsError << "\n").done();
}
// `fixed` and `length` come back from parse() as expected and delivered.
std::string read_variable(std::uint64_t block, std::uint64_t fixed, std::uint64_t length) {
    return (text() << "\n" << kBlockAt << block << kIsNot << fixed << kBytesLong << kReadVariable << length << kBytes
                   << "\n")
        .done();
}
std::string wrong_length(std::uint64_t block, std::uint64_t fixed, std::uint64_t arrived) {
    return (text() << "\n" << kBlockAt << block << kIsNot << fixed << kBytesLong << arrived << kArrived
                   << kKeptAsError << "\n")
        .done();
}
// Bare words with no newline before or behind, unlike the texts around it.
std::string not_ready() { return std::string(kNotReady); }
std::string no_progress(std::uint64_t block) {
    return (text() << "\n" << kNoProgress << block << kStopping << "\n").done();
}
std::string end_of_data(std::uint64_t block) { return (text() << "\n" << kEndOfData << block << "\n").done(); }
std::string error(int outcome, std::uint64_t block) {
    return (text() << "\n" << kError << outcome << kHitAtBlock << block << "\n").done();
}
std::string interrupted(int signal) { return (text() << "\n" << kInterrupted << signal << kStopping << "\n").done(); }
std::string double_tapemark() { return (text() << "\n" << kDoubleTapemark << "\n").done(); }
std::string count_met() { return (text() << "\n" << kCountMet << "\n").done(); }
std::string write_error() { return (text() << "\n" << kWriteError << "\n").done(); }
std::string not_written(std::uint64_t items) {
    return (text() << "\n" << kNotWritten << items << kItemsRead << "\n").done();
}
// `when` goes in as it is. parse() takes whatever follows the fixed words as its text and does not
// recognise the line if that is empty.
std::string finished(std::string_view when) { return (text() << "\n" << kFinished << when << "\n").done(); }

std::string comment_rule() { return (text() << "\n" << kRule << "\n").done(); }
std::string rewinding() { return (text() << "\n" << kRewinding << "\n").done(); }
std::string reading() { return (text() << "\n" << kReading << "\n\n").done(); }

// The sense text is put in unchanged; parse_retry reads it back as the rest of the line, so it
// should be neither empty nor hold a line break.
std::string retry_sense(unsigned attempt, unsigned limit, std::uint64_t block, std::string_view sense) {
    return (text() << "\n" << kRetry << std::uint32_t(attempt) << kOf << std::uint32_t(limit) << kAtBlock << block
                   << ": " << sense << "\n")
        .done();
}
std::string retry_short(unsigned attempt, unsigned limit, std::uint64_t block, std::uint64_t delivered,
                        std::uint64_t expected) {
    return (text() << "\n" << kRetry << std::uint32_t(attempt) << kOf << std::uint32_t(limit) << kAtBlock << block
                   << ": " << delivered << kOf << expected << kArrived << "\n")
        .done();
}
std::string read_on_retry(std::uint64_t block, unsigned attempt) {
    return (text() << "\n" << kBlockAt << block << kReadOnRetry << std::uint32_t(attempt) << "\n").done();
}
std::string no_more_retries(retry_stop why, std::uint64_t block) {
    return (text() << "\n" << kNoMoreRetries << stop_text(why) << kAtBlock << block << "\n").done();
}

// An empty image name makes a line that parse_resumed refuses.
std::string resumed(std::uint64_t block, std::string_view image, std::uint64_t items) {
    return (text() << "\n" << kResumed << block << ": " << image << kAlreadyHeld << items << kItems << "\n").done();
}

std::string verifying() { return (text() << "\n" << kVerifying << "\n").done(); }
std::string verify_unreadable(std::string_view image) {
    return (text() << "\n" << kVerify << image << kCannotReadBack << "\n").done();
}
std::string verify_differs(std::uint64_t block, difference what) {
    return (text() << "\n" << kVerifyBlock << block << kDiffers << difference_text(what) << "\n").done();
}
std::string verify_read_failed(std::uint64_t block, std::string_view why) {
    return (text() << "\n" << kVerifyBlock << block << kReadBackFailed << why << kNotFurther << "\n").done();
}
std::string verified(std::uint64_t blocks, std::uint64_t differences) {
    return (text() << "\n" << kVerified << blocks << kBlocksColon << differences << kDifferences << "\n").done();
}

// Ends with the options' heading, so the lines of head_option_lines belong straight behind it.
// read_head_time finds the time behind the last " on " of the title, so `when` must not contain
// those letters itself.
std::string head_title(std::string_view image, std::string_view program, std::string_view version,
                       std::string_view when) {
    return (text() << "\n" << image << kCreatedBy << program << " " << version << kOn << when << "\n" << kOptionsHead
                   << "\n")
        .done();
}
// This and the other option texts come without indent and newline; head_option_lines adds both.
std::string rewind_option(bool no_rewind) { return std::string(no_rewind ? kNoRewind : kRewind); }
std::string count_option(std::int32_t count) {
    // Must come before the number is written: the log would otherwise say "Copy 2147483647
    // blocks."
    if (count == kCopyAll) return std::string(kCopyAllBlocks);
    return (text() << kCopy << int(count) << kBlocksDot).done();
}
std::string until_option(bool double_tapemark) { return std::string(double_tapemark ? kUntilMarks : kUntilEod); }
std::string appending_option() { return std::string(kAppending); }
std::string fixed_option(std::uint32_t block_length) {
    return (text() << kFixedMode << block_length << kBytesABlock).done();
}

// The order is a contract with read_head, which takes the rewind, count and until lines one after
// the other, then the two that may be absent.
std::string head_option_lines(const head_options& o) {
    text t;
    t << kIndent << rewind_option(o.no_rewind) << "\n";
    t << kIndent << count_option(o.copy_count) << "\n";
    t << kIndent << until_option(o.double_tapemark) << "\n";
    if (o.append_log) t << kIndent << kAppending << "\n";
    if (o.fixed_length != 0) t << kIndent << fixed_option(o.fixed_length) << "\n";
    return t.done();
}

bool read_head(std::string_view log, head_options& out) {
    // The line starting at `at` (without its CR LF); false when no whole
    // line starts there.
    std::size_t at = 0;
    // Wants CR LF, so the log must have been through stored(). A last line without its ending does
    // not count as a line.
    const auto next = [&](line& l) {
        const std::size_t end = log.find("\r\n", at);
        if (end == std::string_view::npos) return false;
        l = parse(log.substr(at, end - at));
        at = end + 2;
        return true;
    };
    // The first head: a comment behind it may hold any text, the head's too.
    line l;
    // Passes over the title and whatever else stands before the heading; a log without one ends
    // the search with false.
    do {
        if (!next(l)) return false;
    } while (l.what != kind::options_head);
    // Filled apart from `out`, which is written only when the three required lines were there.
    head_options o{};
    if (!next(l) || l.what != kind::rewind_option) return false;
    o.no_rewind = l.flag;
    if (!next(l) || l.what != kind::count_option) return false;
    o.copy_count = l.copy_count;
    if (!next(l) || l.what != kind::until_option) return false;
    o.double_tapemark = l.flag;
    // The last line is there with -c only; whatever else follows is not the
    // head's.
    const bool more = next(l);
    // `more` is false when the log ends here, which is no failure: both remaining options are then
    // simply off.
    o.append_log = more && l.what == kind::appending_option;
    // After the appending line one more has to be read; without it, the line already in l is the
    // candidate. Reading again in that case would skip the fixed-block line.
    if (o.append_log ? next(l) && l.what == kind::fixed_option : more && l.what == kind::fixed_option)
        o.fixed_length = l.size;
    out = o;
    return true;
}

bool read_head_time(std::string_view log, std::string& when) {
    // The title is the last line with " created by " before the first
    // "Options are as follows:"; a comment may hold anything, but only
    // behind the head.
    std::size_t at = 0;
    // Looks into `log`; empty until a title is found, and then the search for " on " below fails
    // as it should.
    std::string_view title;
    for (;;) {
        const std::size_t end = log.find("\r\n", at);
        if (end == std::string_view::npos) return false;
        const std::string_view l = log.substr(at, end - at);
        at = end + 2;
        if (l == kOptionsHead) break;
        if (l.find(kCreatedBy) != std::string_view::npos) title = l;
    }
    // The last " on " is taken, because an image name in front of it may contain the same letters.
    const std::size_t on = title.rfind(kOn);
    if (on == std::string_view::npos) return false;
    when = std::string(title.substr(on + kOn.size()));
    return true;
}

line parse(std::string_view t) {
    line l;
    if (t.empty()) return l;
    bool found = false;
    // The first character chooses the few forms that can begin with it. A line not settled here
    // goes on to the fixed texts and the event lines.
    switch (t.front()) {
    case 'B':
        found = parse_block_lines(t, l);
        break;
    case 'R':
        // The two fronts differ, so a retry line that fails halfway cannot pass as a resumed one
        // with its numbers left in l.
        found = parse_retry(t, l) || parse_resumed(t, l);
        if (!found && (t == kRewinding || t == kReading)) {
            l.what = t == kRewinding ? kind::rewinding : kind::reading;
            found = true;
        }
        break;
    case 'N':
        found = parse_no_more_retries(t, l);
        break;
    case 'V':
        found = parse_verify(t, l);
        if (!found && t == kVerifying) {
            l.what = kind::verifying;
            found = true;
        }
        break;
    case ' ':
        found = parse_option(t, l);
        break;
    case 'L':
        found = parse_not_written(t, l);
        break;
    case 'F':
        // Something must follow the words, hence the strict comparison of the sizes.
        if (t.substr(0, kFinished.size()) == kFinished && t.size() > kFinished.size()) {
            l.what = kind::finished;
            l.text.assign(t.substr(kFinished.size()));
            found = true;
        }
        break;
    default:
        break;
    }
    if (found) return l;
    // A parser that failed may have filled in some fields; the tries below start clean.
    l = line{};
    struct fixed {
        std::string_view words;
        kind what;
    };
    // Compared whole, so a text with anything before or behind it is not recognised.
    for (const fixed& f : {fixed{kNotReady, kind::not_ready}, fixed{kDoubleTapemark, kind::double_tapemark},
                           fixed{kCountMet, kind::count_met}, fixed{kWriteError, kind::write_error},
                           fixed{kRule, kind::comment_rule}, fixed{kOptionsHead, kind::options_head}})
        if (t == f.words) {
            l.what = f.what;
            return l;
        }
    if (parse_event(t, l)) return l;
    // A new line instead of l, which parse_event may have filled in part.
    return line{};
}

role role_of(kind k) {
    switch (k) {
    case kind::run:
        return role::run;
    case kind::tapemark:
        return role::tapemark;
    case kind::medium_error:
    case kind::incomplete:
    case kind::contradiction:
    case kind::reads_differ:
    case kind::wrong_length:
        // These are the kinds for blocks that could not be taken as good. Truncated, extended and
        // reread blocks are not among them and fall to note.
        return role::bad;
    case kind::end_of_data:
    case kind::double_tapemark:
    case kind::count_met:
        // Not the role of kind::finished, in spite of the name: that kind is listed with the ends
        // below.
        return role::finished;
    case kind::not_ready:
    case kind::no_progress:
    case kind::error:
    case kind::interrupted:
    case kind::write_error:
    case kind::not_written:
    case kind::finished:
        return role::end;
    // Takes the rest: retries, verifying, the head's options and lines not recognised. A new kind
    // lands here without a word from the compiler unless it is given a case.
    default:
        return role::note;
    }
}

std::string_view strip(std::string_view t) {
    while (!t.empty() && t.front() == '\n') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    // Newlines inside the text stay, and so do spaces at its ends, which keeps the indent of an
    // option line. A text of newlines alone gives an empty view.
    return t;
}

std::string stored(std::string_view t) {
    std::string out;
    // The 8 spare bytes are room for the added CRs; with more newlines than that the string simply
    // grows.
    out.reserve(t.size() + 8);
    for (char c : t) {
        // Expects bare newlines: a CR LF already in the text would become CR CR LF, so a text
        // should pass through here once.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace log_lines
