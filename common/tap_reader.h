// SPDX-License-Identifier: MIT
// Reading a .tap image (the format: common/tap_format.h), shared by the
// writer's sink, the emulated drive, tapcheck and the tests.
//
// `measure` is the one rule for what a whole item is.  It looks only at the
// bytes it is given, so the writer applies it to its buffer and the reader
// to a few bytes around the length words.
//
// `reader` walks an image through a read function, forwards and backwards,
// through a window of at least 256 KiB: it never holds more of the image,
// so images of any size work and a tape of short blocks costs one read per
// window; walking over a long record (32 KiB and more) reads its words
// alone, and its data goes straight to whoever asks for it.  Damage is
// reported with the byte offset of the item it spoils; the wording is left
// to the caller, which knows its audience.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tap {

enum class kind {
    data,           // a record
    error,          // an error record: a block the drive could not read
    tapemark,
    end_of_medium,
    erase_gap,      // SIMH's erase gap: not a tape item to this program
    reserved,       // any other reserved class
};

// What a leading length word announces.
kind classify(std::uint32_t word);

struct extent {
    enum fit_t {
        whole,     // the item is all there: `size` bytes
        torn,      // fewer than 4 bytes: not even a length word
        cut_off,   // the record's data and closing word run past the bytes given
        mismatch,  // the closing length word is not the leading one, padded or not
        marker,    // an erase gap or a reserved word, where an item should start
    } fit = torn;
    kind what = kind::data;
    std::uint32_t word = 0;    // the leading length word
    std::uint32_t length = 0;  // record length (data and error records)
    std::uint64_t size = 0;    // bytes the whole item takes
    bool padded = false;       // an odd record with a pad byte
    bool pad_possible = false; // mismatch: the bytes given reached the padded closing word too
    std::uint32_t found = 0;   // mismatch: the word where the unpadded closing one should stand
};

// The item whose first byte is bytes[0]; `available` bytes stand from
// there to the end of the image or buffer.  Of a record only the closing
// region is looked at: `closing` holds `closing_n` bytes starting where an
// unpadded record's closing word starts (4 + length bytes in), or is null.
// An odd record's closing word is looked for directly behind the data
// first, then one byte later; both cannot match (tap_format.h).
extent measure(std::uint32_t leading, std::uint64_t available, const std::uint8_t* closing, std::size_t closing_n);

// The same over bytes in memory: the item at data[0] of the n given.
extent measure_at(const std::uint8_t* data, std::size_t n);

// The usual item standing whole in the n bytes at p: a tapemark, the
// end-of-medium word, or a record whose closing word stands right behind
// its data.  Its leading word and the bytes it takes; false for anything
// else (too few bytes, a padded record, a reserved word, damage), which
// `measure` decides.  Where it answers, its verdict is measure's: it is
// the quick path of every walk over bytes at hand.
bool plain_item(const std::uint8_t* p, std::size_t n, std::uint32_t& word, std::size_t& size);

// Reads up to n bytes at offset into `into`: the count read (fewer only at
// the end of the file), or -1 when the reading fails.
using read_fn = std::function<std::int64_t(std::uint64_t offset, std::uint8_t* into, std::size_t n)>;

// A read function over bytes in memory.
read_fn memory(const std::uint8_t* data, std::size_t n);
// A read function over an open file (pread, interrupted reads retried); the
// descriptor stays the caller's.
read_fn file(int fd);

struct item {
    kind what = kind::end_of_medium;
    std::uint32_t word = 0;
    std::uint32_t length = 0;
    bool padded = false;
    std::uint64_t offset = 0;  // where its leading length word stands
    std::uint64_t next = 0;    // where the following item starts
};

struct problem {
    enum cause_t {
        none,
        damage,       // `shape` says what: torn, cut_off, mismatch or marker
        nothing_ends, // reading backwards: no item ends at `offset`
        unreadable,   // the read function failed at `offset`
    } cause = none;
    std::uint64_t offset = 0;  // the spoilt item's first byte; unreadable: the bytes that failed
    int error = 0;             // unreadable: errno of the failed read, 0 when the file ended early
    extent shape;
};

class reader {
public:
    static constexpr std::size_t kWindow = 256 * 1024;

    reader(std::uint64_t size, read_fn read, std::size_t window = kWindow);
    ~reader();
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    std::uint64_t size() const { return size_; }

    enum class step { item, end_of_file, failed };

    // The item that starts at `offset`: end_of_file at the file's end;
    // failed with `why` at damage or a read error.  Erase gaps and reserved
    // words are damage.
    step at(std::uint64_t offset, item& out, problem& why);
    // The record or tapemark that ends at `offset`, found from its closing
    // word and confirmed by reading it forwards.  end_of_file at offset 0
    // (the beginning of the tape).
    step before(std::uint64_t offset, item& out, problem& why);
    // Copies `count` bytes of a record's data from byte `from` of it (at
    // most what the record holds there); `copied` receives the bytes put
    // into `into` either way.
    bool data(const item& it, std::uint32_t count, std::uint8_t* into, std::uint32_t& copied, problem& why,
              std::uint32_t from = 0);

private:
    // [offset, offset + n) in the window, read around it when it is not
    // there: from `offset` on, or when reading backwards, the window's worth
    // that ends with it.  Null when the reading fails; the caller keeps to
    // the file's size.
    const std::uint8_t* view(std::uint64_t offset, std::size_t n, bool backward);
    // The closing region of a record of `length` bytes: as view, but for a
    // long record only the few KiB from `offset` on are read.
    const std::uint8_t* glance(std::uint64_t offset, std::size_t n, std::uint32_t length);
    bool read_exact(std::uint64_t offset, std::uint8_t* into, std::size_t n);
    int read_error_ = 0;  // errno of the last read that failed, 0 when the file ended early
    static constexpr std::uint64_t kGlance = 4096;

    std::uint64_t size_;
    read_fn read_;
    std::size_t window_size_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t window_start_ = 0;
    std::size_t window_len_ = 0;
    std::uint8_t small_[8] = {};  // a word read alone when the window read fails
};

}  // namespace tap
