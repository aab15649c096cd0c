// SPDX-License-Identifier: MIT
#include "tests/support/tape.h"

#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/tap_format.h"
#include "tests/support/files.h"
#include "tools/mktap/tap_description.h"

namespace support {

namespace {

// mktap's writer writes files; its images pass through one of these.
std::string scratch_path() {
    // The process id keeps test programs that run at the same time apart, and the counter keeps
    // calls within one process apart. It is atomic so that two threads cannot draw the same
    // number.
    static std::atomic<unsigned> n{0};
    // An empty TMPDIR counts as unset; taken as it is, it would put the files in the root
    // directory.
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/s2t-image-" + std::to_string(::getpid()) + "-" +
           std::to_string(n++) + ".tap";
}

void write_tape(const std::string& path, const std::string& description, bool pad, std::uint64_t seed) {
    std::vector<mktap::item> items;
    std::string error;
    // The two exception types let a test tell a refused description from an image that could not
    // be written; both carry mktap's own message.
    if (!mktap::parse(description, seed, items, error)) throw std::invalid_argument("mktap description: " + error);
    if (!mktap::write_image(path, items, seed, pad, error)) throw std::runtime_error(error);
}

}  // namespace

std::string tape_image(const std::string& description, bool pad, std::uint64_t seed) {
    const std::string path = scratch_path();
    try {
        // A write that fails halfway may leave part of an image behind, so the scratch file is
        // removed before the exception goes on. When the description was refused there may be no
        // file at all, which is why unlink's result is ignored.
        write_tape(path, description, pad, seed);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    const std::string bytes = read_file(path);
    ::unlink(path.c_str());
    return bytes;
}

std::string make_tape(const std::string& path, const std::string& description, bool pad, std::uint64_t seed) {
    write_tape(path, description, pad, seed);
    return path;
}

std::string record_contents(std::uint64_t index, std::size_t length, std::uint64_t seed) {
    std::string s(length, '\0');
    // The string has its full length beforehand because the contents are written straight into its
    // storage.
    mktap::record_bytes(seed, index, reinterpret_cast<std::uint8_t*>(s.data()), length);
    return s;
}

image_bytes& image_bytes::add(const std::string& description, bool pad) {
    // An empty description adds no bytes at all, so a default image_bytes starts out empty and can
    // be built from raw pieces alone, as first_items does.
    if (!description.empty()) bytes_ += tape_image(description, pad);
    return *this;
}

std::string length_word(std::uint32_t w) {
    std::uint8_t b[tap::kWordSize];
    tap::put_le32(b, w);
    // The length is passed explicitly because a word may hold zero bytes: 0x200 is 00 02 00 00,
    // which would end at its first byte if read as a C string.
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

image_bytes& image_bytes::word(std::uint32_t w) {
    bytes_ += length_word(w);
    return *this;
}

image_bytes& image_bytes::raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
}

image_bytes& image_bytes::cut(std::size_t n) {
    // Cutting more than there is leaves an empty image; without the min the unsigned subtraction
    // would wrap round to a huge size.
    bytes_.resize(bytes_.size() - std::min(n, bytes_.size()));
    return *this;
}

// The walk tells the items in its listing; laid out from byte 0 with the
// odd-record convention it found, they give every item's place.
image_reading read_image(const std::string& bytes) {
    image_reading r;
    r.walk = tapcheck::walk_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &r.lines);
    const bool padded = r.walk.convention == tapcheck::odd_records::padded;
    std::uint64_t at = 0;
    // Appends one item at the running offset and moves the offset behind it. Records, the log
    // record included, have a length word on both sides and a pad byte when the length is odd and
    // the image is padded: 5 data bytes take 4 + 5 + 4 = 13 bytes, or 14 padded. Tapemarks and the
    // end-of-medium word are a single word.
    auto put = [&](image_item::kind_t kind, std::uint32_t length) {
        const bool record = kind != image_item::tapemark && kind != image_item::end_of_medium;
        const std::uint64_t size =
            record ? 2 * tap::kWordSize + length + (padded && (length & 1) ? 1 : 0) : tap::kWordSize;
        r.items.push_back({kind, at, at + size, record ? length : 0});
        at += size;
    };
    for (const std::string& line : r.lines) {
        unsigned long long count = 0, number = 0, offset = 0;
        unsigned length = 0;
        // One listing line can stand for a run of equal records: "3 x 512 bytes" becomes three
        // items of 520 bytes each, ending 1560 bytes further on.
        if (std::sscanf(line.c_str(), "%llu x %u bytes", &count, &length) == 2) {
            for (unsigned long long i = 0; i < count; ++i) put(image_item::data, length);
        } else if (std::sscanf(line.c_str(), "Tapemark hit at block %llu", &number) == 1) {
            // The block number is read only to recognise the line; it is not compared with the
            // items laid out so far.
            put(image_item::tapemark, 0);
        } else if (std::sscanf(line.c_str(), "Medium error hit at block %llu (error record of %u bytes)", &number,
                               &length) == 2) {
            // Both conversions must succeed, since the length is needed to place whatever follows.
            put(image_item::error, length);
        } else if (std::sscanf(line.c_str(), "End-of-medium word at byte %llu", &offset) == 1 && offset == at) {
            // This line and the log record's name their own byte, which must equal the offset
            // summed up here. A mismatch falls through to the throw below.
            put(image_item::end_of_medium, 0);
        } else if (std::sscanf(line.c_str(), "Log record of %u bytes at byte %llu", &length, &offset) == 2 &&
                   offset == at) {
            put(image_item::log, length);
        } else {
            // An unknown line is an error rather than skipped, so a change in the listing's
            // wording fails the tests instead of silently losing items.
            throw std::logic_error("the walk's line \"" + line + "\" does not fit at byte " + std::to_string(at));
        }
    }
    // Cross-checks the sum of all item sizes against the walk's own count, which catches a wrong
    // length or padding even where no line names an offset.
    if (at != r.walk.whole_end)
        throw std::logic_error("the walk's items end at byte " + std::to_string(at) + ", its whole items at " +
                               std::to_string(r.walk.whole_end));
    return r;
}

std::string item_list(const std::string& bytes) {
    const image_reading r = read_image(bytes);
    std::string s;
    for (const image_item& it : r.items) {
        switch (it.kind) {
        case image_item::data: s += "data " + std::to_string(it.length); break;
        case image_item::error: s += "bad " + std::to_string(it.length); break;
        case image_item::tapemark: s += "tapemark"; break;
        case image_item::end_of_medium: s += "end of medium"; break;
        case image_item::log: s += "log record " + std::to_string(it.length); break;
        }
        s += "\n";
    }
    // Other statuses add no line, so a list without this ending means the walk reported neither
    // kind of damage.
    if (r.walk.status == tapcheck::walk_result::damaged || r.walk.status == tapcheck::walk_result::unreadable)
        s += "damaged at " + std::to_string(r.walk.damage_offset) + "\n";
    return s;
}

std::vector<std::string> record_data(const std::string& bytes) {
    std::vector<std::string> out;
    // Naming the member of the temporary directly in the loop keeps the whole temporary alive
    // until the loop ends; reaching it through a function that returns a reference would not.
    for (const image_item& it : read_image(bytes).items)
        if (it.kind == image_item::data || it.kind == image_item::error)
            out.push_back(bytes.substr(it.offset + tap::kWordSize, it.length));
    return out;
}

std::string log_record(const std::string& bytes) {
    const image_reading r = read_image(bytes);
    // A caller cannot tell a log record of no bytes from a missing one, as both give "".
    return r.walk.log_record ? bytes.substr(r.walk.log_offset, r.walk.log_length) : "";
}

std::vector<std::uint64_t> item_ends(const std::string& bytes) {
    std::vector<std::uint64_t> ends;
    for (const image_item& it : read_image(bytes).items) ends.push_back(it.end);
    return ends;
}

std::string first_items(const std::string& image, std::size_t n) {
    const std::vector<std::uint64_t> ends = item_ends(image);
    if (n > ends.size()) throw std::out_of_range("the image holds " + std::to_string(ends.size()) + " items");
    // The end of item n - 1 is the number of bytes to keep: with a 512-byte record and a tapemark
    // the ends are 520 and 524, so n = 1 keeps 520 bytes. Zero is handled apart because n - 1
    // would wrap; the result is then the end-of-medium word alone.
    return image_bytes().raw(image.substr(0, n == 0 ? 0 : ends[n - 1])).word(tap::kEndOfMedium);
}

testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    // When one string is the beginning of the other, the loop stops at the shorter one's size, and
    // that is the difference reported.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    auto failure = testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                               << " were expected; the first difference at byte " << at;
    // The wanted image is walked only after a mismatch, so equal images cost no more than the
    // comparison.
    const std::vector<image_item> items = read_image(want).items;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (at >= items[i].offset && at < items[i].end)
            return failure << ", in item " << i << " (" << items[i].end - items[i].offset << " bytes from byte "
                           << items[i].offset << ")";
    // Reached when the difference lies behind the last whole item of `want`, for instance when
    // `got` merely has extra bytes at its end.
    return failure;
}

}  // namespace support
