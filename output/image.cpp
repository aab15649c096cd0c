// SPDX-License-Identifier: MIT
#include "output/image.h"

#include <ctime>

#include <sys/stat.h>

#include "output/file_sink.h"
#include "output/image_digest.h"
#include "output/log.h"
#include "common/tap_format.h"
#include "common/tap_reader.h"

namespace {

constexpr std::size_t kImageBuffer = 256 * 1024;
constexpr std::int64_t kMaxBufferedNs = 1'000'000'000;  // a second

file_sink image;
// Standard SIMH form: a pad byte behind each odd-length record.
bool padded;
const std::uint8_t kPad[1] = {0};

// The digests and the syncer, following what the kernel holds.
image_digests digests;

// The tape's items (records and tapemarks) handed to the writer since the
// file was opened or cut, and how many of them the kernel holds: the ends
// of those still buffered are kept until a hand-over passes them.  After a
// failed write the difference is what the copy counted but the image lost.
struct item_count {
    std::uint64_t handed = 0;
    std::uint64_t held = 0;
    std::vector<std::uint64_t> ends;  // of items handed but not yet held, in order
    std::size_t next = 0;             // the first of `ends` not yet held

    void reset() { *this = item_count{}; }
    void hand(std::uint64_t end) {
        ++handed;
        ends.push_back(end);
    }
    void settle(std::uint64_t committed) {
        while (next < ends.size() && ends[next] <= committed) {
            ++held;
            ++next;
        }
        if (next == ends.size()) {
            ends.clear();
            next = 0;
        }
    }
};
item_count items;
// The end-of-medium word reached the kernel.
bool end_written = false;

void start_counting() {
    items.reset();
    end_written = false;
}

void item(const void* a, std::size_t na, const void* b = nullptr, std::size_t nb = 0, const void* c = nullptr,
          std::size_t nc = 0) {
    sink_item2(image, a, na, b, nb, c, nc);
    items.settle(image.committed);
    // A monotonic clock of its own: the request clock may be a virtual one.
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    sink_flush_if_older(image, std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec, kMaxBufferedNs);
    digests.publish(image.committed, false);
}

// The disk's writes start as the copy goes: from the digests' syncer,
// which does it off the copy's thread, or where the digests follow no file,
// from the writer's own flushes.
void write_behind_unless_synced() { image.write_behind = !digests.follows(); }

// The image's items by the rule every reader of it applies.
std::size_t whole_items(const std::uint8_t* data, std::size_t n) {
    std::size_t at = 0;
    for (tap::extent e; (e = tap::measure_at(data + at, n - at)).fit == tap::extent::whole;) at += std::size_t(e.size);
    return at;
}

}  // namespace

image_open_result image_open(const char* name, bool exclusive) {
    start_counting();
    if (!sink_open(image, name, kImageBuffer, false, whole_items, exclusive)) return image_open_result::failed;
    digests.open(name);
    write_behind_unless_synced();
    // Two copies to one name would interleave their records: the second
    // one leaves the first one's file alone.
    if (!sink_lock(image)) {
        sink_abandon(image);
        return image_open_result::locked;
    }
    // A copy that replaced a file with other names between our open and our
    // lock holds the name's new file now: this one is no longer it.
    struct stat named {}, held {};
    if (::stat(name, &named) != 0 || ::fstat(image.fd, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        digests.close();
        sink_abandon(image);
        return image_open_result::locked;
    }
    return image_open_result::opened;
}

bool image_truncate() {
    start_counting();
    const bool replacing = image.replace;
    if (!sink_truncate(image)) return false;
    // The digests follow the file that holds the name now.
    if (replacing) digests.open(image.name.c_str());
    write_behind_unless_synced();
    return true;
}
bool image_cut(std::uint64_t size) {
    // Nothing is hashed yet: the digests read the file from its first byte,
    // the part an earlier run wrote included, and need not read it again
    // at the end.
    if (!sink_cut(image, size)) return false;
    start_counting();
    if (!digests.started()) image.digest_lost = false;
    return true;
}
void image_abandon() {
    digests.stop(image.committed);
    digests.close();
    sink_abandon(image);
}
void image_discard() {
    digests.stop(image.committed);
    digests.close();
    sink_discard(image);
}
std::uint64_t image_stored_size() { return sink_stored_size(image); }

bool image_create(const char* name) {
    start_counting();
    if (!sink_create(image, name, kImageBuffer, false, whole_items)) return false;
    digests.open(name);
    write_behind_unless_synced();
    return true;
}

namespace {

// A tape item of n bytes is about to be handed over: counted, unless the
// sink has failed already and drops it.
void count_item(std::size_t n) {
    if (image.error == 0) items.hand(image.committed + image.used + n);
}

}  // namespace

void write_length(std::uint32_t value) {
    std::uint8_t word[tap::kWordSize];
    tap::put_le32(word, value);
    item(word, sizeof word);
}

void write_record(const std::uint8_t* buf, std::uint32_t length, bool error) {
    count_item(2 * tap::kWordSize + length + (padded && (length & 1) != 0 ? 1 : 0));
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

void write_tapemark() {
    count_item(tap::kWordSize);
    write_length(tap::kTapemark);
}

void write_end_of_medium() {
    std::uint8_t word[tap::kWordSize];
    tap::put_le32(word, tap::kEndOfMedium);
    // Handed over at once, so that a write failing here is known before
    // the log record follows.  After a failed write (earlier, or this one)
    // the file ends with whole items: one more try puts the word behind
    // them, as every ending promises; a full disk may still refuse it.
    if (image.error == 0) {
        item(word, sizeof word);
        end_written = sink_flush(image);
    }
    if (!end_written) end_written = sink_last_item(image, word, sizeof word);
    digests.publish(image.committed, false);
}


std::uint64_t image_items_lost() {
    items.settle(image.committed);
    return image.error != 0 ? items.handed - items.held : 0;
}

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
    digests.stop(image.committed);
    if (!digests.finish(image.digest_lost, hex)) return false;
    digests.close();
    return true;
}

std::vector<std::pair<std::uint32_t, std::string>> image_file_digests() { return digests.files(); }
std::string image_file_sha256(std::uint32_t number) { return digests.file_sha256(number); }
image_contents image_contents_held() { return digests.contents(); }
bool image_survey_contents(contents::image_survey& out) { return digests.survey(out); }
bool image_flush() { return sink_flush(image); }
bool image_failed() { return image.error != 0; }
bool image_torn() { return image.torn; }
bool image_log_unread() { return image.source_unread; }
const char* image_reason() { return sink_reason(image); }
const char* image_name() { return image.name.c_str(); }
bool image_close() {
    // The workers never outlive the file they follow.
    digests.stop(image.committed);
    digests.close();
    return sink_close(image);
}
