// SPDX-License-Identifier: MIT
#include "output/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "output/file_sink.h"
#include "output/log.h"
#include "output/sha256.h"
#include "platform/console.h"
#include "common/tap_format.h"
#include "common/tap_reader.h"

namespace {

constexpr std::size_t kImageBuffer = 256 * 1024;
constexpr std::int64_t kMaxBufferedSeconds = 1;

file_sink image;
// Standard SIMH form: a pad byte behind each odd-length record.
bool padded;
const std::uint8_t kPad[1] = {0};

// ---- the digests: the image's SHA-256 and each tape file's, each on a
// thread of its own that follows the bytes the kernel holds and reads them
// back from the page cache, so that hashing never holds up the reading of
// the tape.  (Hashing the image's own buffer instead would have the writer
// wait for the hashing, or refill memory another processor has just read,
// and wake the threads for every buffer: each costs the writer more than
// the two reads back cost the threads.)

// The threads are woken when this much more is there to hash, and at the end.
constexpr std::uint64_t kDigestBatch = 2 * 1024 * 1024;
constexpr std::size_t kDigestChunk = 64 * 1024;
sha256_state image_digest;
int digest_fd = -1;
bool digest_failed;

// The tape files' digests: the records' data in order, an error record as
// zeros of its length, tapemarks between files, nothing behind the
// end-of-medium word.
std::vector<std::pair<std::uint32_t, std::string>> file_digests;
struct item_parser {
    enum { word, data, pad, tail, done } phase = word;
    std::uint8_t w[tap::kWordSize] = {};
    std::size_t wn = 0;
    std::uint32_t length = 0, remaining = 0;
    bool error = false;
    std::uint32_t file = 1;
    bool file_open = false;
    sha256_state digest;
} parser;

void parser_close_file() {
    if (!parser.file_open) return;
    file_digests.emplace_back(parser.file, sha256_finish(parser.digest));
    parser.file_open = false;
}

void parse(const std::uint8_t* p, std::size_t n) {
    static const std::uint8_t zeros[4096] = {};
    while (n > 0 && parser.phase != item_parser::done) {
        switch (parser.phase) {
        case item_parser::word:
        case item_parser::tail: {
            const std::size_t k = std::min(n, tap::kWordSize - parser.wn);
            std::memcpy(parser.w + parser.wn, p, k);
            parser.wn += k;
            p += k;
            n -= k;
            if (parser.wn < tap::kWordSize) break;
            parser.wn = 0;
            if (parser.phase == item_parser::tail) {
                parser.phase = item_parser::word;
                break;
            }
            const std::uint32_t v = tap::get_le32(parser.w);
            if (v == tap::kTapemark) {
                parser_close_file();
                ++parser.file;
            } else if (v == tap::kEndOfMedium) {
                parser_close_file();
                parser.phase = item_parser::done;
            } else {
                parser.length = parser.remaining = v & ~tap::kErrorFlag;
                parser.error = (v & tap::kErrorFlag) != 0;
                if (!parser.file_open) parser.file_open = sha256_begin(parser.digest);
                parser.phase = parser.remaining ? item_parser::data : item_parser::tail;
            }
            break;
        }
        case item_parser::data: {
            const std::size_t k = std::min<std::size_t>(n, parser.remaining);
            if (parser.error) {
                for (std::size_t left = k; left > 0;) {
                    const std::size_t z = std::min(left, sizeof zeros);
                    sha256_add(parser.digest, zeros, z);
                    left -= z;
                }
            } else {
                sha256_add(parser.digest, p, k);
            }
            p += k;
            n -= k;
            parser.remaining -= std::uint32_t(k);
            if (parser.remaining == 0)
                parser.phase = padded && (parser.length & 1) ? item_parser::pad : item_parser::tail;
            break;
        }
        case item_parser::pad:
            ++p;
            --n;
            parser.phase = item_parser::tail;
            break;
        case item_parser::done:
            break;
        }
    }
}

// The two ways through the bytes: the image's digest, and the items'
// parse with the tape files' digests.
enum digest_way { kImageWay, kFilesWay };

void digest_chunk(digest_way way, const std::uint8_t* p, std::size_t n) {
    if (way == kImageWay) sha256_add(image_digest, p, n);
    else parse(p, n);
}

// Reads the file from `from` up to `to` (or its end) for one way, or both;
// false on a read error.
bool digest_file_from(std::uint64_t from, std::uint64_t to, std::uint8_t* chunk, std::size_t size, bool image_way,
                      bool files_way) {
    while (from < to) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(size, to - from));
        const ssize_t got = ::pread(digest_fd, chunk, want, off_t(from));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return to == ~std::uint64_t(0);
        if (image_way) digest_chunk(kImageWay, chunk, std::size_t(got));
        if (files_way) digest_chunk(kFilesWay, chunk, std::size_t(got));
        from += std::uint64_t(got);
    }
    return true;
}

std::mutex digest_lock;
std::condition_variable digest_wake;
std::uint64_t digest_published;  // bytes the kernel holds, as told the threads (under digest_lock)
bool digest_closing;             // under digest_lock
int digest_sleepers;             // under digest_lock
std::thread digest_workers[2];
std::thread syncer;
// Each thread's own, till it is joined.
std::uint64_t digest_done[2];    // bytes read through
bool digest_way_failed[2];

void digest_run(digest_way way) {
    std::vector<std::uint8_t> chunk(kDigestChunk);
    while (true) {
        std::uint64_t target;
        {
            std::unique_lock<std::mutex> guard(digest_lock);
            ++digest_sleepers;
            digest_wake.wait(guard, [way] { return digest_published > digest_done[way] || digest_closing; });
            --digest_sleepers;
            if (digest_published <= digest_done[way]) return;
            target = digest_published;
        }
        if (!digest_way_failed[way] &&
            !digest_file_from(digest_done[way], target, chunk.data(), chunk.size(), way == kImageWay,
                              way == kFilesWay))
            digest_way_failed[way] = true;
        digest_done[way] = target;
    }
}

// The image is put on the disk every so much as the copy goes, by a thread
// of its own, rather than all at the close: a disk (a virtual one above
// all) writes a trickle of write-behind slower than what the close then
// asks for at once, and the copy ended up waiting for both.  The syncing
// goes through the digests' descriptor, so that a write error it meets is
// still reported to the writer's own at the close.
constexpr std::uint64_t kSyncBatch = 16 * 1024 * 1024;

void sync_run() {
    std::uint64_t synced = 0;
    while (true) {
        {
            std::unique_lock<std::mutex> guard(digest_lock);
            ++digest_sleepers;
            digest_wake.wait(guard, [&] { return digest_published - synced >= kSyncBatch || digest_closing; });
            --digest_sleepers;
            if (digest_closing) return;  // the close syncs what is left
            synced = digest_published;
        }
        ::fdatasync(digest_fd);
    }
}

void digest_restart() {
    sha256_discard(image_digest);
    sha256_begin(image_digest);
    sha256_discard(parser.digest);
    parser = item_parser{};
    file_digests.clear();
    digest_done[0] = digest_done[1] = 0;
    digest_way_failed[0] = digest_way_failed[1] = false;
    digest_failed = false;
}

// Tells the threads what the kernel now holds (`all`: whatever the amount),
// starting them at the first bytes.
void digest_publish(bool all) {
    if (digest_fd < 0 || image.committed == digest_published) return;
    if (!all && image.committed - digest_published < kDigestBatch) return;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(digest_lock);
        digest_published = image.committed;
        wake = digest_sleepers > 0;
    }
    if (!digest_workers[0].joinable()) {
        for (int way = kImageWay; way <= kFilesWay; ++way) digest_workers[way] = std::thread(digest_run, digest_way(way));
        syncer = std::thread(sync_run);
    }
    if (wake) digest_wake.notify_all();
}

// Everything the kernel holds hashed, the threads gone.
void digest_stop() {
    if (digest_workers[0].joinable()) {
        digest_publish(true);
        {
            std::lock_guard<std::mutex> guard(digest_lock);
            digest_closing = true;
        }
        digest_wake.notify_all();
        for (std::thread& w : digest_workers) w.join();
        syncer.join();
    }
    digest_failed = digest_failed || digest_way_failed[0] || digest_way_failed[1];
    // What the threads were never given (a small image needs none) is
    // hashed here.
    if (!digest_failed && digest_fd >= 0 && digest_done[0] < image.committed) {
        std::vector<std::uint8_t> chunk(kDigestChunk);
        if (!digest_file_from(digest_done[0], image.committed, chunk.data(), chunk.size(), true, true))
            digest_failed = true;
        digest_done[0] = digest_done[1] = image.committed;
    }
}

void digest_close_files() {
    parser_close_file();
    sha256_discard(parser.digest);
    if (digest_fd >= 0) ::close(digest_fd);
    digest_fd = -1;
}

void digest_open(const char* name) {
    // A previous image's threads and reader end first.
    digest_stop();
    digest_close_files();
    digest_fd = ::open(name, O_RDONLY | O_CLOEXEC);
    digest_restart();
    digest_published = 0;
    digest_closing = false;
    if (digest_fd < 0) digest_failed = true;
}

void item(const void* a, std::size_t na, const void* b = nullptr, std::size_t nb = 0, const void* c = nullptr,
          std::size_t nc = 0) {
    sink_item2(image, a, na, b, nb, c, nc);
    // A monotonic clock of its own: the request clock may be a virtual one.
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    sink_flush_if_older(image, now.tv_sec, kMaxBufferedSeconds);
    digest_publish(false);
    log_tick(now.tv_sec);  // the log keeps the image's pace
    // A line printed just after a flush is not held back while blocks go on
    // without another one.
    platform::console_tick(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

// The image's items by the rule every reader of it applies.
std::size_t whole_items(const std::uint8_t* data, std::size_t n) {
    std::size_t at = 0;
    for (tap::extent e; (e = tap::measure_at(data + at, n - at)).fit == tap::extent::whole;) at += std::size_t(e.size);
    return at;
}

}  // namespace

image_open_result image_open(const char* name, bool exclusive) {
    if (!sink_open(image, name, kImageBuffer, false, whole_items, exclusive)) return image_open_result::failed;
    image.write_behind = true;
    digest_open(name);
    // Two copies to one name would interleave their records: the second
    // one leaves the first one's file alone.
    if (!sink_lock(image)) {
        sink_abandon(image);
        return image_open_result::locked;
    }
    return image_open_result::opened;
}

bool image_truncate() { return sink_truncate(image); }
bool image_cut(std::uint64_t size) {
    // Nothing is hashed yet: the digests read the file from its first byte,
    // the part an earlier run wrote included, and need not read it again
    // at the end.
    if (!sink_cut(image, size)) return false;
    if (digest_published == 0) image.digest_lost = false;
    return true;
}
void image_abandon() {
    digest_stop();
    digest_close_files();
    sink_abandon(image);
}

bool image_create(const char* name) {
    if (!sink_create(image, name, kImageBuffer, false, whole_items)) return false;
    image.write_behind = true;
    digest_open(name);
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
    if (padded && (length & 1) != 0) {
        std::uint8_t tail[1 + tap::kWordSize];
        tail[0] = kPad[0];
        tap::put_le32(tail + 1, length | (error ? tap::kErrorFlag : 0));
        item(word, sizeof word, buf, length, tail, sizeof tail);
        return;
    }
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
    std::uint8_t tail[1 + tap::kWordSize];
    const std::size_t pad = padded ? std::size_t(n & 1) : 0;
    tail[0] = kPad[0];
    tap::put_le32(tail + pad, std::uint32_t(n));
    sink_item_from_file(image, word, sizeof word, log_descriptor(), n, tail, pad + tap::kWordSize);
}

void image_set_padded(bool on) { padded = on; }

bool image_sha256(std::string& hex) {
    // Only what the kernel holds is hashed: what is still buffered goes first.
    sink_flush(image);
    digest_stop();
    if (image.digest_lost || digest_failed) {
        // A write cut back behind what was hashed, or a read that failed:
        // the file as it stands.
        digest_restart();
        std::vector<std::uint8_t> chunk(kDigestChunk);
        if (!digest_file_from(0, ~std::uint64_t(0), chunk.data(), chunk.size(), true, true)) return false;
    }
    hex = sha256_finish(image_digest);
    digest_close_files();
    return true;
}

std::vector<std::pair<std::uint32_t, std::string>> image_file_digests() { return file_digests; }
bool image_flush() { return sink_flush(image); }
bool image_failed() { return image.error != 0; }
bool image_torn() { return image.torn; }
const char* image_reason() { return sink_reason(image); }
const char* image_name() { return image.name.c_str(); }
bool image_close() {
    // The worker never outlives the file it follows.
    digest_stop();
    digest_close_files();
    return sink_close(image);
}
