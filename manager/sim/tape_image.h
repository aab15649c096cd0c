// A .tap image as the tape of an emulated drive.
//
// The image is checked once from end to end when it is opened (nothing of it
// is kept in memory but the file descriptor and a few offsets), then read
// record by record from the current position, so images of any size work.
// Reads go through a window: small while the check looks at length words
// only, large once the image is read in tape order, so that a tape of short
// blocks costs one system call per window rather than one per block.
// The recorded data ends at the end-of-medium word or at the end of the file;
// anything behind the end-of-medium word (such as an appended log record) is
// not part of the tape.
//
// The tape can be read backwards too, from the trailing length word of the
// record before a position, for spacing towards the beginning; and the check
// notes the offset of every 4096th item, so that a position can be found
// without walking the tape from its beginning.
//
// Odd-length records may or may not be followed by a pad byte.  For each odd
// record the reader looks for the closing length word directly behind the
// data first, then one byte later.  Both cannot match: a length word that
// allows a record is at most 0x80FFFFFF, and for the shifted reading to
// agree all four bytes of the word would have to be equal.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class tape_image {
public:
    enum class item_kind { data, bad, tapemark, end };

    struct item {
        item_kind kind = item_kind::end;
        std::uint32_t length = 0;      // record length (data and bad records)
        std::uint64_t offset = 0;      // where the item's first length word stands
        std::uint64_t next = 0;        // where the following item starts
    };

    tape_image() = default;
    ~tape_image();
    tape_image(const tape_image&) = delete;
    tape_image& operator=(const tape_image&) = delete;

    // Opens and checks the image; false with a message naming the file, the
    // byte offset and the cause when it cannot be used.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The item that starts at `offset` (an offset returned as `next` by an
    // earlier call, or 0).  false on a read error.
    bool item_at(std::uint64_t offset, item& out, std::string& error) const;
    // The item that ends at `offset` (an item's offset or `next`, or the end
    // offset); kind end at offset 0, the beginning of the tape.  false on a
    // read error or when no item ends there.
    bool item_before(std::uint64_t offset, item& out, std::string& error) const;
    // The offset of item number `index` (item_count() and beyond: the end
    // offset), walking from the nearest noted offset, or from the item
    // `from_index` at `from_offset` when that is nearer below it.
    bool offset_of(std::uint64_t index, std::uint64_t& offset, std::string& error, std::uint64_t from_index = 0,
                   std::uint64_t from_offset = 0) const;
    // Copies the first `count` bytes (at most the record's length) of a
    // record's data; false on a read error.  `copied` (when given) receives
    // the bytes put into `into` either way.
    bool read_data(const item& it, std::uint32_t count, std::uint8_t* into, std::string& error,
                   std::uint32_t* copied = nullptr) const;

    std::uint64_t end_offset() const { return end_; }
    std::uint64_t item_count() const { return items_; }

private:
    // The item at `offset`; `read_ahead` fills the window with it (and what
    // follows) for the read_data that usually comes next.
    bool parse(std::uint64_t offset, item& out, std::string& error, bool read_ahead) const;
    // Reads the length word at `offset`; false at a short read.
    bool word_at(std::uint64_t offset, std::uint32_t& word, bool backward = false) const;
    // Where [offset, offset + n) stands in the window, reading the file
    // around it when it is not there yet: from `offset` on, or when reading
    // `backward`, the window's worth that ends with it.  nullptr when the file
    // ends first or n is larger than the window.
    const std::uint8_t* view(std::uint64_t offset, std::size_t n, bool backward = false) const;
    std::string where(std::uint64_t offset) const;

    // The check reads a few bytes around each length word; the copy reads
    // ahead of the tape.
    static constexpr std::size_t kCheckWindow = 4096;
    static constexpr std::size_t kWindow = 256 * 1024;
    mutable std::uint8_t* window_ = nullptr;   // kWindow bytes
    mutable std::uint64_t window_start_ = 0;
    mutable std::size_t window_len_ = 0;

    static constexpr std::uint64_t kMarkStride = 4096;
    std::vector<std::uint64_t> marks_;  // offset of item k * kMarkStride

    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;   // bytes in the file
    std::uint64_t end_ = 0;    // offset of the end of the recorded data
    std::uint64_t items_ = 0;  // records and tapemarks before it
    bool checked_ = false;     // end_ and items_ are known
};

}  // namespace sim
