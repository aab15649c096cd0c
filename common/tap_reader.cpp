// SPDX-License-Identifier: MIT
#include "common/tap_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/tap_format.h"

namespace tap {

// Finds where each item of a tape image starts and ends, and walks the items in both directions.
// classify, measure and plain_item apply the format rules to bytes already at hand; reader fetches
// those bytes through a read_fn. view and glance refill the same window, so a pointer from either
// holds only until the next call. at tries plain_item on the window first and leaves the rest to
// measure; before finds a start from the closing word and has at confirm it. data then copies a
// record's bytes, from the window if they are all there.
kind classify(std::uint32_t word) {
    if (word == kTapemark) return kind::tapemark;
    // The exact words must be tested before the mask: 0xFFFFFFFF and 0xFFFFFFFE both have bits of
    // kReservedMask set and would otherwise count as reserved. 0x80000050 passes all the tests and
    // is an error record of 80 bytes.
    if (word == kEndOfMedium) return kind::end_of_medium;
    if (word == kEraseGap) return kind::erase_gap;
    if (word & kReservedMask) return kind::reserved;
    return (word & kErrorFlag) ? kind::error : kind::data;
}

extent measure(std::uint32_t leading, std::uint64_t available, const std::uint8_t* closing, std::size_t closing_n) {
    extent e;
    e.word = leading;
    if (available < kWordSize) return e;  // torn
    e.what = classify(leading);
    switch (e.what) {
    case kind::tapemark:
    case kind::end_of_medium:
        e.fit = extent::whole;
        e.size = kWordSize;
        return e;
    case kind::erase_gap:
    case kind::reserved:
        e.fit = extent::marker;
        return e;
    case kind::data:
    case kind::error:
        break;
    }
    e.length = leading & kLengthMask;
    e.size = 2 * kWordSize + std::uint64_t(e.length);
    // The whole size is checked before the closing bytes are touched. A caller that could not
    // supply the closing word passes null and gets cut_off too.
    if (available < e.size || closing == nullptr || closing_n < kWordSize) {
        e.fit = extent::cut_off;
        return e;
    }
    e.found = get_le32(closing);
    if (e.found == leading) {
        e.fit = extent::whole;
        return e;
    }
    if (e.length & 1) {
        // Reading one byte further on takes five closing bytes. With length 81 the data ends at
        // byte 85: an unpadded closing word stands at 85 and the item takes 89 bytes, a padded one
        // stands at 86 and it takes 90.
        e.pad_possible = available > e.size && closing_n > kWordSize;
        if (e.pad_possible && get_le32(closing + 1) == leading) {
            e.fit = extent::whole;
            e.padded = true;
            e.size += 1;
            return e;
        }
    }
    e.fit = extent::mismatch;
    return e;
}

extent measure_at(const std::uint8_t* data, std::size_t n) {
    if (n < kWordSize) return measure(0, n, nullptr, 0);
    const std::uint32_t leading = get_le32(data);
    const std::uint64_t closing_at = kWordSize + std::uint64_t(leading & kLengthMask);
    // Tapemarks and markers may come through here as well; measure decides them from the leading
    // word alone and ignores the null.
    if (closing_at >= n) return measure(leading, n, nullptr, 0);
    return measure(leading, n, data + closing_at, std::size_t(std::min<std::uint64_t>(kWordSize + 1, n - closing_at)));
}

bool plain_item(const std::uint8_t* p, std::size_t n, std::uint32_t& word, std::size_t& size) {
    if (n < kWordSize) return false;
    word = get_le32(p);
    if (word == kTapemark || word == kEndOfMedium) {
        size = kWordSize;
        return true;
    }
    const std::uint32_t length = word & kLengthMask;
    // The bound is computed in 64 bits and tested first, so the closing word is read only when it
    // lies inside the n bytes. The whole word is compared, error flag included.
    if ((word & kReservedMask) != 0 || 2 * kWordSize + std::uint64_t(length) > n ||
        get_le32(p + kWordSize + length) != word)
        return false;
    size = 2 * kWordSize + length;
    return true;
}

read_fn memory(const std::uint8_t* data, std::size_t n) {
    // Only the pointer is captured, so the bytes must outlive the returned function. The test on
    // offset keeps n - offset from wrapping.
    return [data, n](std::uint64_t offset, std::uint8_t* into, std::size_t k) -> std::int64_t {
        if (offset >= n) return 0;
        k = std::size_t(std::min<std::uint64_t>(k, n - offset));
        std::memcpy(into, data + offset, k);
        return std::int64_t(k);
    };
}

read_fn file(int fd) {
    return [fd](std::uint64_t offset, std::uint8_t* into, std::size_t n) -> std::int64_t {
        for (;;) {
            // pread takes its own offset and leaves the descriptor's file position alone.
            const ssize_t r = ::pread(fd, into, n, off_t(offset));
            if (r < 0 && errno == EINTR) continue;
            return std::int64_t(r);
        }
    };
}

// The window is never smaller than small_, 8 bytes, so the longest region at asks for, a closing
// word and one byte more, fits in it. window_size_ is declared before window_ and is therefore set
// when the allocation uses it.
reader::reader(std::uint64_t size, read_fn read, std::size_t window)
    : size_(size), read_(std::move(read)), window_size_(std::max(window, sizeof small_)),
      window_(new std::uint8_t[window_size_]) {}

reader::~reader() = default;

// Short reads are continued until n bytes are in. errno is saved at once, before another call can
// change it; 0 marks a file that ended early.
bool reader::read_exact(std::uint64_t offset, std::uint8_t* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const std::int64_t r = read_(offset + got, into + got, n - got);
        if (r <= 0) {
            read_error_ = r < 0 ? errno : 0;
            return false;
        }
        got += std::size_t(r);
    }
    return true;
}

// A backward miss places the window so that it ends with the bytes asked for: with a window of
// 262144, 4 bytes at 1000000 load from 737860 on. Nearer the beginning the start is held at 0.
const std::uint8_t* reader::view(std::uint64_t offset, std::size_t n, bool backward) {
    if (offset >= window_start_ && offset + n <= window_start_ + window_len_) return window_.get() + (offset - window_start_);
    // Spacing backwards asks for the words before the last ones asked for: a
    // window that ends here serves the next steps back too.
    const std::uint64_t start = !backward ? offset : offset + n > window_size_ ? offset + n - window_size_ : 0;
    const std::size_t want = std::size_t(std::min<std::uint64_t>(window_size_, size_ - start));
    // A failed read may leave the buffer partly overwritten, so the window counts as empty until
    // the new bytes are complete.
    window_len_ = 0;
    if (read_exact(start, window_.get(), want)) {
        window_start_ = start;
        window_len_ = want;
        return window_.get() + (offset - start);
    }
    // A large read can fail for a bad spot the item does not touch: the
    // bytes asked for alone tell whether this item can be read.
    if (n <= sizeof small_ && read_exact(offset, small_, n)) return small_;
    return nullptr;
}

const std::uint8_t* reader::glance(std::uint64_t offset, std::size_t n, std::uint32_t length) {
    // With the default window the limit is 32 KiB; shorter records go through view, whose full
    // window is likely to hold the next items too.
    if ((offset >= window_start_ && offset + n <= window_start_ + window_len_) || length < window_size_ / 8)
        return view(offset, n, false);
    // A long record's data is not read with its words: the walk over it (the
    // check, spacing) needs only the words, and a READ takes the data
    // straight into its own buffer.  A few KiB serve the items behind it.
    const std::size_t want = std::size_t(std::min<std::uint64_t>({kGlance, window_size_, size_ - offset}));
    window_len_ = 0;
    if (want >= n && read_exact(offset, window_.get(), want)) {
        window_start_ = offset;
        window_len_ = want;
        return window_.get();
    }
    // When the short read fails, view tries again and in the end reads just the n bytes into
    // small_.
    return view(offset, n, false);
}

reader::step reader::at(std::uint64_t offset, item& out, problem& why) {
    why = problem{};
    // The usual item, whole in the window: a tapemark, the end-of-medium
    // word, or a record whose closing word stands right behind its data.
    // The same verdict as measure's, without the general path.
    if (offset >= window_start_ && offset - window_start_ < window_len_) {
        const std::size_t rel = std::size_t(offset - window_start_);
        std::uint32_t leading = 0;
        std::size_t size = 0;
        if (plain_item(window_.get() + rel, window_len_ - rel, leading, size)) {
            // A size of 4 can only be a tapemark or the end-of-medium word, since even an empty
            // error record takes 8 bytes.
            if (size == kWordSize)
                out = item{leading == kTapemark ? kind::tapemark : kind::end_of_medium, leading, 0, false, offset,
                           offset + kWordSize};
            else
                out = item{(leading & kErrorFlag) ? kind::error : kind::data, leading, leading & kLengthMask, false,
                           offset, offset + size};
            return step::item;
        }
    }
    out = item{};
    // Unless an item is found, next stays equal to offset, so a caller that follows it does not
    // move.
    out.offset = out.next = offset;
    if (offset >= size_) return step::end_of_file;
    const std::uint64_t available = size_ - offset;
    auto fail = [&](problem::cause_t cause, std::uint64_t where) {
        why.cause = cause;
        why.offset = where;
        if (cause == problem::unreadable) why.error = read_error_;
        return step::failed;
    };
    if (available < kWordSize) {
        why.shape = measure(0, available, nullptr, 0);
        return fail(problem::damage, offset);
    }
    const std::uint8_t* p = view(offset, kWordSize, false);
    if (p == nullptr) return fail(problem::unreadable, offset);
    // The word is copied out here because glance may refill the window p points into.
    const std::uint32_t leading = get_le32(p);
    const std::uint64_t closing_at = offset + kWordSize + (leading & kLengthMask);
    const std::uint8_t* closing = nullptr;
    std::size_t closing_n = 0;
    const kind k = classify(leading);
    // If the closing word would run past the end of the file, closing stays null and measure
    // reports cut_off. Markers skip this, as their low bits are no length.
    if ((k == kind::data || k == kind::error) && closing_at + kWordSize <= size_) {
        closing_n = std::size_t(std::min<std::uint64_t>(kWordSize + 1, size_ - closing_at));
        closing = glance(closing_at, closing_n, leading & kLengthMask);
        if (closing == nullptr) return fail(problem::unreadable, closing_at);
    }
    const extent e = measure(leading, available, closing, closing_n);
    if (e.fit != extent::whole) {
        why.shape = e;
        return fail(problem::damage, offset);
    }
    out.what = k;
    out.word = leading;
    out.length = e.length;
    out.padded = e.padded;
    out.next = offset + e.size;
    return step::item;
}

reader::step reader::before(std::uint64_t offset, item& out, problem& why) {
    out = item{};
    out.offset = out.next = offset;
    why = problem{};
    if (offset == 0) return step::end_of_file;  // the beginning of the tape
    auto nothing_ends_here = [&] {
        why = problem{};
        why.cause = problem::nothing_ends;
        why.offset = offset;
        return step::failed;
    };
    if (offset > size_ || offset < kWordSize) return nothing_ends_here();
    const std::uint8_t* p = view(offset - kWordSize, kWordSize, true);
    if (p == nullptr) {
        why.cause = problem::unreadable;
        why.error = read_error_;
        why.offset = offset - kWordSize;
        return step::failed;
    }
    const std::uint32_t word = get_le32(p);
    std::uint64_t start = offset - kWordSize;  // a tapemark
    const kind k = classify(word);
    if (k != kind::tapemark) {
        // An end-of-medium word is refused here too: going backwards, only records and tapemarks
        // count.
        if (k != kind::data && k != kind::error) return nothing_ends_here();
        // The leading length word stands the record's length before the
        // trailing one, or one byte further back for a padded odd record.
        const std::uint64_t length = word & kLengthMask;
        const std::uint64_t unpadded = 2 * kWordSize + length;
        auto leading_at = [&](std::uint64_t back) {
            // Keeps offset - back from wrapping below the start of the image. For a closing word
            // of 81 that ends at 90, the leading word is looked for at byte 1, then at byte 0 for
            // the padded layout.
            if (offset < back) return false;
            const std::uint8_t* q = view(offset - back, kWordSize, true);
            return q != nullptr && get_le32(q) == word;
        };
        if (leading_at(unpadded))
            start = offset - unpadded;
        else if ((length & 1) && leading_at(unpadded + 1))
            start = offset - unpadded - 1;
        else
            return nothing_ends_here();
    }
    // Read forwards from there, the item must end here again: the two
    // directions agree on every layout, padded or not.
    const step s = at(start, out, why);
    // at has already filled in why, so its cause and offset are passed on as they are.
    if (s == step::failed) return s;
    if (s != step::item || out.next != offset) return nothing_ends_here();
    return step::item;
}

bool reader::data(const item& it, std::uint32_t count, std::uint8_t* into, std::uint32_t& copied, problem& why,
                  std::uint32_t from) {
    why = problem{};
    // Testing from first keeps the subtraction from wrapping. A request for 50 bytes from byte 90
    // of a 100-byte record is cut to 10.
    count = from >= it.length ? 0 : std::min(count, it.length - from);
    const std::uint64_t at = it.offset + kWordSize + from;
    copied = 0;
    if (at >= window_start_ && at + count <= window_start_ + window_len_) {
        std::memcpy(into, window_.get() + (at - window_start_), count);
        copied = count;
        return true;
    }
    // These reads go straight into the caller's buffer and leave the window as it was. On failure
    // copied counts the bytes that did arrive, and why.offset is the first one missing.
    while (copied < count) {
        const std::int64_t r = read_(at + copied, into + copied, count - copied);
        if (r <= 0) {
            why.cause = problem::unreadable;
            why.error = r < 0 ? errno : 0;
            why.offset = at + copied;
            return false;
        }
        copied += std::uint32_t(r);
    }
    return true;
}

}  // namespace tap
