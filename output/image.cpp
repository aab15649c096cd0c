#include "output/image.h"

#include <ctime>

#include "output/file_sink.h"
#include "output/log.h"
#include "common/tap_format.h"

namespace {

constexpr std::size_t kImageBuffer = 1024 * 1024;
constexpr std::int64_t kMaxBufferedSeconds = 1;

file_sink image;

void item(const void* a, std::size_t na, const void* b = nullptr, std::size_t nb = 0, const void* c = nullptr,
          std::size_t nc = 0) {
    sink_item2(image, a, na, b, nb, c, nc);
    // A monotonic clock of its own: the request clock may be a virtual one.
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    sink_flush_if_older(image, now.tv_sec, kMaxBufferedSeconds);
    log_tick(now.tv_sec);  // the log keeps the image's pace
}

// Items as this program writes them: length words, records without pad bytes.
std::size_t whole_items(const std::uint8_t* data, std::size_t n) {
    std::size_t at = 0;
    while (at + tap::kWordSize <= n) {
        const std::uint32_t word = tap::get_le32(data + at);
        std::size_t size = tap::kWordSize;
        if (word != tap::kTapemark && word != tap::kEndOfMedium) size = 2 * tap::kWordSize + (word & ~tap::kErrorFlag);
        if (at + size > n) break;
        at += size;
    }
    return at;
}

}  // namespace

image_open_result image_open(const char* name, bool exclusive) {
    if (!sink_open(image, name, kImageBuffer, false, whole_items, exclusive)) return image_open_result::failed;
    image.write_behind = true;
    // Two copies to one name would interleave their records: the second
    // one leaves the first one's file alone.
    if (!sink_lock(image)) {
        sink_abandon(image);
        return image_open_result::locked;
    }
    return image_open_result::opened;
}

bool image_truncate() { return sink_truncate(image); }
void image_abandon() { sink_abandon(image); }

bool image_create(const char* name) {
    if (!sink_create(image, name, kImageBuffer, false, whole_items)) return false;
    image.write_behind = true;
    return true;
}

void write_length(std::uint32_t value) {
    std::uint8_t word[tap::kWordSize];
    tap::put_le32(word, value);
    item(word, sizeof word);
}

void write_record(const std::uint8_t* buf, std::uint32_t length, bool error) {
    std::uint8_t word[tap::kWordSize];
    tap::put_le32(word, length | (error ? tap::kErrorFlag : 0));
    // No pad byte behind an odd length: the closing word follows directly.
    item(word, sizeof word, buf, length, word, sizeof word);
}

void write_tapemark() { write_length(tap::kTapemark); }

void write_end_of_medium() { write_length(tap::kEndOfMedium); }

void append_log_record() {
    if (!log_flush()) return;
    const std::uint64_t n = log_size();
    std::uint8_t word[tap::kWordSize];
    tap::put_le32(word, std::uint32_t(n));
    // The log is read back through its descriptor, the bytes exactly as
    // stored, and never held in memory whole: a long tape's log may be large.
    sink_item_from_file(image, word, sizeof word, log_descriptor(), n, word, sizeof word);
}

bool image_flush() { return sink_flush(image); }
bool image_failed() { return image.error != 0; }
const char* image_reason() { return sink_reason(image); }
const char* image_name() { return image.name.c_str(); }
bool image_close() { return sink_close(image); }
