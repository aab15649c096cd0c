#include "tools/tapcheck/tap_walk.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/tap_format.h"

namespace tapcheck {

namespace {

std::string hex_word(std::uint32_t w) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, w);
    return text;
}

std::string at_byte(std::uint64_t offset) { return "byte " + std::to_string(offset); }

class walker {
public:
    walker(std::uint64_t size, const read_fn& read, const line_fn& line) : size_(size), read_(read), line_(line) {}

    walk_result run() {
        std::uint64_t at = 0;
        while (at < size_ && !failed()) {
            std::uint32_t w = 0;
            if (!word(at, w)) break;
            if (w == tap::kTapemark) {
                flush_run();
                ++r_.tapemarks;
                ++block_;
                say("Tapemark hit at block " + std::to_string(block_));
                at += tap::kWordSize;
                r_.whole_end = at;
                continue;
            }
            if (w == tap::kEndOfMedium) {
                flush_run();
                r_.end_of_medium = true;
                r_.end_of_medium_offset = at;
                say("End-of-medium word at " + at_byte(at));
                at += tap::kWordSize;
                r_.whole_end = at;
                break;
            }
            if (!is_record_word(w)) {
                damage(at, "length word " + hex_word(w) + " is neither a record, a tapemark nor the end-of-medium word");
                break;
            }
            std::uint64_t next = 0;
            if (!record(at, w, next)) break;
            const std::uint32_t length = w & tap::kLengthMask;
            ++block_;
            if (w & tap::kErrorFlag) {
                flush_run();
                ++r_.error_records;
                say("Medium error hit at block " + std::to_string(block_) + " (error record of " +
                    std::to_string(length) + " bytes)");
            } else {
                ++r_.data_records;
                if (run_count_ != 0 && length == run_size_) {
                    ++run_count_;
                } else {
                    flush_run();
                    run_size_ = length;
                    run_count_ = 1;
                }
            }
            at = next;
            r_.whole_end = at;
        }
        // The run before a damage is whole and listed too.
        flush_run();
        if (failed()) return r_;
        if (!r_.end_of_medium) {
            r_.status = walk_result::unfinished;
            return r_;
        }
        if (at < size_) log_record(at);
        return r_;
    }

private:
    static bool is_record_word(std::uint32_t w) { return (w & tap::kReservedMask) == 0; }

    bool failed() const { return r_.status == walk_result::damaged || r_.status == walk_result::unreadable; }

    void say(const std::string& text) {
        if (line_) line_(text);
    }

    void damage(std::uint64_t offset, const std::string& problem) {
        r_.status = walk_result::damaged;
        r_.damage_offset = offset;
        r_.problem = problem;
    }

    bool word(std::uint64_t offset, std::uint32_t& w) {
        if (size_ - offset < tap::kWordSize) {
            damage(offset, "a torn length word: the file ends with only " + std::to_string(size_ - offset) +
                               " of its 4 bytes");
            return false;
        }
        std::uint8_t bytes[tap::kWordSize];
        if (!read_(offset, bytes, sizeof bytes)) {
            r_.status = walk_result::unreadable;
            r_.damage_offset = offset;
            r_.problem = "cannot read the length word";
            return false;
        }
        w = tap::get_le32(bytes);
        return true;
    }

    // Whether the trailing word that stands at `offset` equals w; false
    // (without damage) when it lies beyond the file.
    bool trailing_matches(std::uint64_t offset, std::uint32_t w, bool& read_error) {
        read_error = false;
        if (offset > size_ || size_ - offset < tap::kWordSize) return false;
        std::uint8_t bytes[tap::kWordSize];
        if (!read_(offset, bytes, sizeof bytes)) {
            r_.status = walk_result::unreadable;
            r_.damage_offset = offset;
            r_.problem = "cannot read the trailing length word";
            read_error = true;
            return false;
        }
        return tap::get_le32(bytes) == w;
    }

    // The record whose leading word w stands at `at`; `next` is where the
    // following item begins.
    bool record(std::uint64_t at, std::uint32_t w, std::uint64_t& next) {
        const std::uint64_t length = w & tap::kLengthMask;
        const std::uint64_t trailing = at + tap::kWordSize + length;
        const std::string what = std::string(w & tap::kErrorFlag ? "error record" : "record") + " of " +
                                 std::to_string(length) + " bytes";
        if (size_ - at < length + 2 * tap::kWordSize) {
            damage(at, what + " runs past the end of the file (" + std::to_string(size_) + " bytes)");
            return false;
        }
        bool read_error = false;
        const bool unpadded = trailing_matches(trailing, w, read_error);
        if (read_error) return false;
        if ((length & 1) == 0) {
            if (!unpadded) {
                damage(at, what + ": the trailing length word at " + at_byte(trailing) + " is " +
                               hex_word(peek(trailing)) + ", not " + hex_word(w));
                return false;
            }
            next = trailing + tap::kWordSize;
            return true;
        }
        const bool padded = !unpadded && trailing_matches(trailing + 1, w, read_error);
        if (read_error) return false;
        if (!unpadded && !padded) {
            damage(at, what + ": no trailing length word " + hex_word(w) + " at " + at_byte(trailing) +
                           " (unpadded) or at " + at_byte(trailing + 1) + " (padded)");
            return false;
        }
        const odd_records found = unpadded ? odd_records::unpadded : odd_records::padded;
        if (r_.convention == odd_records::none) {
            r_.convention = found;
            first_odd_ = at;
        } else if (r_.convention != found) {
            damage(at, "odd-length " + what + " is " + convention_name(found) + ", but the one at " +
                           at_byte(first_odd_) + " is " + convention_name(r_.convention));
            return false;
        }
        next = trailing + (padded ? 1 : 0) + tap::kWordSize;
        return true;
    }

    std::uint32_t peek(std::uint64_t offset) {
        std::uint8_t bytes[tap::kWordSize] = {};
        if (size_ - offset >= tap::kWordSize) read_(offset, bytes, sizeof bytes);
        return tap::get_le32(bytes);
    }

    // Behind the end-of-medium word only one thing may stand: a record
    // holding the log.
    void log_record(std::uint64_t at) {
        std::uint32_t w = 0;
        if (!word(at, w)) return;
        if (w == tap::kEndOfMedium) {
            damage(at, "a second end-of-medium word");
            return;
        }
        if (!is_record_word(w) || (w & tap::kErrorFlag)) {
            damage(at, "length word " + hex_word(w) + " behind the end-of-medium word is not a log record");
            return;
        }
        std::uint64_t next = 0;
        if (!record(at, w, next)) {
            r_.problem = "log record: " + r_.problem;
            return;
        }
        r_.log_record = true;
        r_.log_offset = at + tap::kWordSize;
        r_.log_length = w;
        r_.whole_end = next;
        say("Log record of " + std::to_string(w) + " bytes at " + at_byte(at));
        if (next != size_)
            damage(next, std::to_string(size_ - next) + " bytes follow the log record");
    }

    void flush_run() {
        if (run_count_ == 0) return;
        say(std::to_string(run_count_) + " x " + std::to_string(run_size_) + " bytes");
        run_count_ = 0;
    }

    std::uint64_t size_;
    const read_fn& read_;
    const line_fn& line_;
    walk_result r_;
    std::uint64_t block_ = 0;
    std::uint64_t run_count_ = 0;
    std::uint32_t run_size_ = 0;
    std::uint64_t first_odd_ = 0;
};

}  // namespace

walk_result walk(std::uint64_t size, const read_fn& read, const line_fn& line) {
    return walker(size, read, line).run();
}

walk_result walk_bytes(const std::uint8_t* data, std::size_t n, std::vector<std::string>* lines) {
    const read_fn read = [data, n](std::uint64_t offset, std::uint8_t* into, std::size_t k) {
        if (offset > n || n - offset < k) return false;
        std::memcpy(into, data + offset, k);
        return true;
    };
    line_fn line;
    if (lines) line = [lines](const std::string& text) { lines->push_back(text); };
    return walk(n, read, line);
}

const char* convention_name(odd_records c) {
    switch (c) {
    case odd_records::unpadded:
        return "unpadded";
    case odd_records::padded:
        return "padded";
    case odd_records::none:
        break;
    }
    return "none";
}

}  // namespace tapcheck
