// SPDX-License-Identifier: MIT
#include "tools/tapcheck/tap_walk.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/log_lines.h"
#include "common/tap_format.h"

namespace tapcheck {

namespace {

// Walks the items of a tape image from byte 0 and works out its structure and its first damage.
// The walker takes one item at a time from tap::reader, hands it to the visitor, and folds equal
// data records into runs that become listing lines. It checks that odd-length records agree in
// their padding, and after the end-of-medium word it looks for further such words and one log
// record. Counts, offsets and the verdict gather in a single walk_result. A walker serves one run,
// since its counters are not reset; walk makes a new one for each image.
std::string hex_word(std::uint32_t w) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, w);
    return text;
}

std::string at_byte(std::uint64_t offset) { return "byte " + std::to_string(offset); }

class walker {
public:
    // The reader wants a byte count or a negative value, while the caller's function says just yes
    // or no, so the lambda translates. The functions are held by reference and must outlive the
    // walker.
    walker(std::uint64_t size, const read_fn& read, const line_fn& line, const item_fn& visit)
        : size_(size),
          reader_(size,
                  [&read](std::uint64_t offset, std::uint8_t* into, std::size_t n) -> std::int64_t {
                      return read(offset, into, n) ? std::int64_t(n) : -1;
                  }),
          line_(line),
          visit_(visit) {}

    // No line here assigns the sound status: it is what remains of the result's initial state when
    // no damage, read failure or missing end-of-medium word is found.
    walk_result run() {
        std::uint64_t at = 0;
        tap::item it;
        while (next(at, it)) {
            if (it.what == tap::kind::end_of_medium) {
                // Open runs are listed before any other line, so the listing keeps tape order.
                flush_run();
                r_.end_of_medium = true;
                r_.end_of_medium_offset = at;
                say("End-of-medium word at " + at_byte(at));
                at = r_.whole_end = it.next;
                break;
            }
            // The visitor sees the item before the padding check. A record that breaks the
            // convention is therefore still handed over, though it is neither counted nor included
            // in whole_end.
            if (visit_) visit_(it, reader_);
            // Blocks count from 1 and include tapemarks and error records: after two data records
            // a tapemark is block 3.
            ++block_;
            if (it.what == tap::kind::tapemark) {
                flush_run();
                ++r_.tapemarks;
                say(std::string(log_lines::strip(log_lines::tapemark(block_))));
            } else if (!odd_record_agrees(it)) {
                break;
            } else if (it.what == tap::kind::error) {
                flush_run();
                ++r_.error_records;
                r_.errors.push_back({block_, it.offset, it.length});
                say(std::string(log_lines::strip(log_lines::medium_error(block_))) + " (error record of " +
                    std::to_string(it.length) + " bytes)");
            } else {
                ++r_.data_records;
                // Lengths 10240, 10240, 512 give a run of two, which is listed when the 512
                // arrives and starts a run of one. A tapemark or error record also ends a run, so
                // equal records on either side of it are not joined.
                if (run_count_ != 0 && it.length == run_size_) {
                    ++run_count_;
                } else {
                    flush_run();
                    run_size_ = it.length;
                    run_count_ = 1;
                }
            }
            // whole_end moves on only after an item has passed its checks, so it marks the end of
            // the last good item.
            at = r_.whole_end = it.next;
        }
        // The run before a damage is whole and listed too.
        flush_run();
        if (failed()) return r_;
        if (!r_.end_of_medium) {
            r_.status = walk_result::unfinished;
            return r_;
        }
        behind_end_of_medium(at);
        return r_;
    }

private:
    bool failed() const { return r_.status == walk_result::damaged || r_.status == walk_result::unreadable; }

    void say(const std::string& text) {
        if (line_) line_(text);
    }

    void damage(std::uint64_t offset, const std::string& problem) {
        r_.status = walk_result::damaged;
        r_.damage_offset = offset;
        r_.problem = problem;
    }

    // The item at `at`; false at the end of the file or, with the problem
    // told, at damage.
    bool next(std::uint64_t at, tap::item& it) {
        tap::problem why;
        switch (reader_.at(at, it, why)) {
        case tap::reader::step::item:
            return true;
        case tap::reader::step::end_of_file:
            return false;
        case tap::reader::step::failed:
            break;
        }
        // A read failure is kept apart from damage, since it tells nothing about the image's
        // contents. The failing offset shows which word was meant: the item's own start is the
        // leading word, anything else the trailing one.
        if (why.cause == tap::problem::unreadable) {
            r_.status = walk_result::unreadable;
            r_.damage_offset = why.offset;
            r_.problem = why.offset == at ? "cannot read the length word" : "cannot read the trailing length word";
            return false;
        }
        // The shape is kept besides the text, because behind_end_of_medium words the same damage
        // differently.
        shape_ = why.shape;
        damage(at, problem_text(at, why.shape));
        return false;
    }

    std::string problem_text(std::uint64_t at, const tap::extent& e) const {
        const std::string what = std::string(e.what == tap::kind::error ? "error record" : "record") + " of " +
                                 std::to_string(e.length) + " bytes";
        // A record is its length word, its data and the length word again. At byte 0 with 80 bytes
        // of data the trailing word is at 84; with 81 bytes it is at 85 unpadded or 86 padded,
        // which is why the odd case names two places.
        const std::uint64_t trailing = at + tap::kWordSize + e.length;
        switch (e.fit) {
        case tap::extent::torn:
            return "a torn length word: the file ends with only " + std::to_string(size_ - at) + " of its 4 bytes";
        case tap::extent::marker:
            return "length word " + hex_word(e.word) + " is neither a record, a tapemark nor the end-of-medium word";
        case tap::extent::cut_off:
            return what + " runs past the end of the file (" + std::to_string(size_) + " bytes)";
        case tap::extent::mismatch:
            if ((e.length & 1) == 0)
                return what + ": the trailing length word at " + at_byte(trailing) + " is " + hex_word(e.found) +
                       ", not " + hex_word(e.word);
            return what + ": no trailing length word " + hex_word(e.word) + " at " + at_byte(trailing) +
                   " (unpadded) or at " + at_byte(trailing + 1) + " (padded)";
        case tap::extent::whole:
            break;
        }
        return what;
    }

    // All odd records of an image follow one convention: a change half-way
    // means the reading went astray or two images were joined.
    bool odd_record_agrees(const tap::item& it) {
        // Even lengths have no pad byte in either form and so say nothing about the convention.
        if ((it.length & 1) == 0) return true;
        const odd_records found = it.padded ? odd_records::padded : odd_records::unpadded;
        if (r_.convention == odd_records::none) {
            // The first odd record, data or error, sets the convention for the image, and its
            // offset is kept so that a later clash can name both places.
            r_.convention = found;
            first_odd_ = it.offset;
            return true;
        }
        if (r_.convention == found) return true;
        damage(it.offset, std::string("odd-length ") + (it.what == tap::kind::error ? "error record" : "record") +
                              " of " + std::to_string(it.length) + " bytes is " + convention_name(found) +
                              ", but the one at " + at_byte(first_odd_) + " is " + convention_name(r_.convention));
        return false;
    }

    // Behind the end-of-medium word stand at most more end-of-medium words
    // and then a record holding the log.
    void behind_end_of_medium(std::uint64_t at) {
        tap::item it;
        // Leaves the loop at the end of the file, at a failure or at the first other item. In the
        // last case at still points to that item's start.
        while (next(at, it) && it.what == tap::kind::end_of_medium) {
            ++r_.extra_end_of_medium;
            say("End-of-medium word at " + at_byte(at) + " again (not damage: SIMH's converter writes two)");
            at = r_.whole_end = it.next;
        }
        if (failed()) {
            // A bad marker is reported as something that is not a log record, and a bad record
            // gets a prefix naming it as the log. The torn-word text already fits and is left
            // alone, as is a read failure.
            if (r_.status == walk_result::damaged && shape_.fit == tap::extent::marker)
                r_.problem = "length word " + hex_word(shape_.word) + " behind the end-of-medium word is not a log record";
            else if (r_.status == walk_result::damaged && shape_.fit != tap::extent::torn)
                r_.problem = "log record: " + r_.problem;
            return;
        }
        // Nothing follows the end-of-medium words, which is sound. This test comes before the item
        // is used, since at the end of the file no new one was read.
        if (at >= size_) return;
        if (it.what != tap::kind::data) {
            damage(at, "length word " + hex_word(it.word) + " behind the end-of-medium word is not a log record");
            return;
        }
        if (!odd_record_agrees(it)) return;
        r_.log_record = true;
        // The offset points to the data behind the length word. For a log of 100 bytes at byte
        // 1000 it is 1004, and the item ends at 1108.
        r_.log_offset = at + tap::kWordSize;
        r_.log_length = it.length;
        r_.whole_end = it.next;
        say("Log record of " + std::to_string(it.length) + " bytes at " + at_byte(at));
        // The log record must be the last thing in the image. With the item ending at 1108 and a
        // size of 1120, damage is set at 1108 with 12 bytes left over; the log fields stay filled
        // in.
        if (it.next != size_) damage(it.next, std::to_string(size_ - it.next) + " bytes follow the log record");
    }

    void flush_run() {
        // A count of 0 means that no run is open, so callers may flush freely without making an
        // empty line.
        if (run_count_ == 0) return;
        char text[log_lines::kRunLineSize];
        const char* end = log_lines::put_run(text, run_count_, run_size_);
        // The text's length comes from the returned end pointer, not from a terminating zero.
        say(std::string(log_lines::strip(std::string_view(text, std::size_t(end - text)))));
        run_count_ = 0;
    }

    std::uint64_t size_;
    tap::reader reader_;
    const line_fn& line_;
    const item_fn& visit_;
    walk_result r_;
    tap::extent shape_;  // of the damage found
    std::uint64_t block_ = 0;
    // A count of 0 marks the absence of a run, whatever run_size_ still holds from the one before.
    std::uint64_t run_count_ = 0;
    std::uint32_t run_size_ = 0;
    std::uint64_t first_odd_ = 0;
};

}  // namespace

walk_result walk(std::uint64_t size, const read_fn& read, const line_fn& line, const item_fn& visit) {
    // The temporary walker lives until run has returned, so the references it holds to the
    // arguments stay valid.
    return walker(size, read, line, visit).run();
}

walk_result walk_bytes(const std::uint8_t* data, std::size_t n, std::vector<std::string>* lines) {
    const read_fn read = [data, n](std::uint64_t offset, std::uint8_t* into, std::size_t k) {
        // The offset is tested first, so that n - offset cannot wrap; comparing with the
        // difference also avoids an overflow in offset + k.
        if (offset > n || n - offset < k) return false;
        std::memcpy(into, data + offset, k);
        return true;
    };
    // Without a list the function stays empty, and the walker tests for that before each line.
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
    // none is what an image without odd-length records keeps. It shares the last return with
    // values outside the enumeration.
    case odd_records::none:
        break;
    }
    return "none";
}

}  // namespace tapcheck
