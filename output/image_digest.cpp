// SPDX-License-Identifier: MIT
#include "output/image_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/tap_format.h"
#include "common/tap_reader.h"
#include "platform/share.h"

namespace {

// The threads are woken when this much more is there to hash, and at the end.
constexpr std::uint64_t kDigestBatch = 2 * 1024 * 1024;
constexpr std::size_t kDigestChunk = 64 * 1024;
// The files' walk reads more at a time: a record that does not end in its
// chunk costs two small reads more.
constexpr std::size_t kWalkChunk = 256 * 1024;
// The image is put on the disk every so much as the copy goes, by a thread
// of its own, rather than all at the close: a disk (a virtual one above
// all) writes a trickle of write-behind slower than what the close then
// asks for at once, and the copy ended up waiting for both.  The syncing
// goes through the digests' descriptor, so that a write error it meets is
// still reported to the writer's own at the close.
constexpr std::uint64_t kSyncBatch = 16 * 1024 * 1024;

// Exactly n bytes at `at`; false on a read error or an early end.
bool read_exact(int fd, std::uint8_t* into, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, into, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        n -= std::size_t(got);
        at += std::uint64_t(got);
    }
    return true;
}

}  // namespace

// ---- the tape files' walk

void image_digests::file_walk::close_file() {
    if (!file_open) return;
    file_digest d;
    d.number = file;
    d.known = sha256_finish_bytes(digest, d.sha256);
    digests.push_back(d);
    file_open = false;
}

void image_digests::file_walk::data(bool error, const std::uint8_t* p, std::size_t n) {
    if (!file_open) file_open = sha256_begin(digest);
    if (!error) {
        sha256_add(digest, p, n);
        return;
    }
    static const std::uint8_t zeros[4096] = {};
    for (std::size_t left = n; left > 0;) {
        const std::size_t z = std::min(left, sizeof zeros);
        sha256_add(digest, zeros, z);
        left -= z;
    }
}

void image_digests::file_walk::count(bool error, std::uint32_t length) {
    if (held.files.empty() || held.files.back().number != file) {
        held.files.emplace_back();
        held.files.back().number = file;
    }
    image_file_count& f = held.files.back();
    if (f.records == 0 || length < f.smallest) f.smallest = length;
    if (length > f.largest) f.largest = length;
    ++f.records;
    f.bytes += length;
    if (error) ++f.error_records;
}

void image_digests::file_walk::surveyed(std::uint32_t word, std::uint32_t length, const std::uint8_t* head,
                                        std::size_t n) {
    tap::item it;
    it.what = tap::classify(word);
    it.word = word;
    it.length = length;
    survey.add(it, head, n);
}

void image_digests::file_walk::whole(const std::uint8_t* item, std::uint32_t word, std::uint32_t length) {
    switch (tap::classify(word)) {
    case tap::kind::tapemark:
        close_file();
        ++file;
        ++held.tapemarks;
        surveyed(word, 0, nullptr, 0);
        return;
    case tap::kind::end_of_medium:
        close_file();
        done = true;
        end_of_medium = true;
        return;
    case tap::kind::data:
    case tap::kind::error:
        data(tap::classify(word) == tap::kind::error, item + tap::kWordSize, length);
        count(tap::classify(word) == tap::kind::error, length);
        surveyed(word, length, item + tap::kWordSize,
                 survey.wants_bytes() ? std::min<std::size_t>(length, contents::kSampleBytes) : 0);
        return;
    case tap::kind::erase_gap:
    case tap::kind::reserved:
        break;
    }
    done = true;
}

// A record at `at` that its chunk does not hold whole: `present` of its
// bytes stand at `bytes` in the chunk.  Its closing word is read alone and
// measured with what the file holds up to `to`; its data is hashed from the
// chunk and then read in pieces into it.
bool image_digests::file_walk::long_record(int fd, std::uint64_t at, const std::uint8_t* bytes, std::size_t present,
                                           std::uint64_t to, bool last, std::vector<std::uint8_t>& chunk) {
    const std::uint32_t word = tap::get_le32(bytes);
    const std::uint32_t length = word & tap::kLengthMask;
    const std::uint64_t closing_at = at + tap::kWordSize + length;
    std::uint8_t closing[tap::kWordSize + 1];
    std::size_t closing_n = 0;
    if (closing_at < to) {
        closing_n = std::size_t(std::min<std::uint64_t>(sizeof closing, to - closing_at));
        if (!read_exact(fd, closing, closing_n, closing_at)) return false;
    }
    const tap::extent e = tap::measure(word, to - at, closing_n != 0 ? closing : nullptr, closing_n);
    if (e.fit == tap::extent::cut_off && !last) return true;  // the rest is not handed over yet
    if (e.fit != tap::extent::whole && e.fit != tap::extent::cut_off) {
        done = true;
        return true;
    }
    // Cut off at the end of the file: the data it holds counts.
    const std::uint64_t held = std::min<std::uint64_t>(length, to - at - tap::kWordSize);
    const bool error = e.what == tap::kind::error;
    std::uint64_t hashed = std::min<std::uint64_t>(held, present - tap::kWordSize);
    data(error, bytes + tap::kWordSize, std::size_t(hashed));
    while (hashed < held) {
        const auto k = std::size_t(std::min<std::uint64_t>(chunk.size(), held - hashed));
        if (!read_exact(fd, chunk.data(), k, at + tap::kWordSize + hashed)) return false;
        data(error, chunk.data(), k);
        hashed += k;
    }
    if (e.fit == tap::extent::whole) {
        count(error, length);
        // The record's first bytes for the survey: what of them the chunk
        // did not hold is read again.
        std::vector<std::uint8_t> head;
        if (survey.wants_bytes() && !error) {
            head.resize(std::min<std::size_t>(length, contents::kSampleBytes));
            if (!read_exact(fd, head.data(), head.size(), at + tap::kWordSize)) return false;
        }
        surveyed(word, length, head.data(), head.size());
        next = at + e.size;
    } else {
        done = true;
    }
    return true;
}

bool image_digests::file_walk::follow(int fd, std::uint64_t to, bool last, std::vector<std::uint8_t>& chunk) {
    while (!done && next < to) {
        const auto n = std::size_t(std::min<std::uint64_t>(chunk.size(), to - next));
        if (!read_exact(fd, chunk.data(), n, next)) return false;
        std::size_t at = 0;
        tap::extent e;
        while (!done && at < n && (e = tap::measure_at(chunk.data() + at, n - at)).fit == tap::extent::whole) {
            whole(chunk.data() + at, e.word, e.length);
            at += std::size_t(e.size);
        }
        next += at;
        if (done || at == n) continue;
        // A record the chunk ends inside, or before its pad byte's closing
        // word could be seen, is measured against the file itself.
        const bool beyond_chunk = e.fit == tap::extent::cut_off ||
                                  (e.fit == tap::extent::mismatch && at + e.size + 1 > n);
        if (beyond_chunk) {
            const std::uint64_t item = next;
            if (!long_record(fd, item, chunk.data() + at, n - at, to, last, chunk)) return false;
            if (!done && next == item) return true;  // waits for the rest
            continue;
        }
        if (e.fit == tap::extent::torn) {
            // A length word across the chunk's end is read again with the
            // next chunk; one across `to` waits for its bytes.
            if (n - at == to - next) return true;
            continue;
        }
        // No item this walk can follow: the files so far are what there is.
        done = true;
    }
    return true;
}

bool image_digests::survey(contents::image_survey& out) {
    if (failed_ || !files_.end_of_medium) return false;
    out = files_.survey.finish();
    out.end_of_medium = true;
    files_.end_of_medium = false;  // moved out
    return true;
}

std::string image_digests::file_sha256(std::uint32_t number) const {
    const std::vector<file_digest>& all = files_.digests;
    const auto at = std::lower_bound(all.begin(), all.end(), number,
                                     [](const file_digest& d, std::uint32_t n) { return d.number < n; });
    if (at == all.end() || at->number != number || !at->known) return "";
    static const char digits[] = "0123456789abcdef";
    char hex[2 * sizeof at->sha256];
    for (std::size_t i = 0; i < sizeof at->sha256; ++i) {
        hex[2 * i] = digits[at->sha256[i] >> 4];
        hex[2 * i + 1] = digits[at->sha256[i] & 15];
    }
    return std::string(hex, sizeof hex);
}

std::vector<std::pair<std::uint32_t, std::string>> image_digests::files() const {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const file_digest& d : files_.digests) out.emplace_back(d.number, file_sha256(d.number));
    return out;
}

// ---- the threads

image_digests::image_digests() = default;

void image_digests::restart() {
    sha256_discard(image_);
    sha256_begin(image_);
    sha256_discard(files_.digest);
    files_ = file_walk{};
    done_[kImageWay] = done_[kFilesWay] = 0;
    way_failed_[kImageWay] = way_failed_[kFilesWay] = false;
    failed_ = false;
}

// The image's digest over [from, to), or to the file's end; false on a
// read error.
bool image_digests::image_from(std::uint64_t from, std::uint64_t to, std::vector<std::uint8_t>& chunk) {
    while (from < to) {
        const auto want = std::size_t(std::min<std::uint64_t>(chunk.size(), to - from));
        const ssize_t got = ::pread(fd_, chunk.data(), want, off_t(from));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return to == ~std::uint64_t(0);
        sha256_add(image_, chunk.data(), std::size_t(got));
        from += std::uint64_t(got);
    }
    return true;
}

void image_digests::run(way w) {
    std::vector<std::uint8_t> chunk(w == kImageWay ? kDigestChunk : kWalkChunk);
    while (true) {
        std::uint64_t target;
        {
            std::unique_lock<std::mutex> guard(lock_);
            ++sleepers_;
            wake_.wait(guard, [this, w] { return published_ > done_[w] || closing_; });
            --sleepers_;
            if (published_ <= done_[w]) return;
            target = published_;
        }
        if (!way_failed_[w]) {
            const bool read = w == kImageWay ? image_from(done_[w], target, chunk)
                                             : files_.follow(fd_, target, false, chunk);
            if (!read) way_failed_[w] = true;
        }
        done_[w] = target;
    }
}

void image_digests::sync_run() {
    while (true) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            sync_wake_.wait(guard, [&] { return published_ - synced_ >= kSyncBatch || closing_; });
            if (closing_) return;  // the close syncs what is left
            synced_ = published_;
        }
        ::fdatasync(fd_);
    }
}

void image_digests::publish(std::uint64_t committed, bool all) {
    if (fd_ < 0 || committed == published_) return;
    if (!all && committed - published_ < kDigestBatch) return;
    bool wake, sync;
    {
        std::lock_guard<std::mutex> guard(lock_);
        published_ = committed;
        wake = sleepers_ > 0;
        sync = published_ - synced_ >= kSyncBatch;
    }
    if (!workers_[kImageWay].joinable()) {
        workers_[kImageWay] = std::thread(&image_digests::run, this, kImageWay);
        workers_[kFilesWay] = std::thread(&image_digests::run, this, kFilesWay);
        syncer_ = std::thread(&image_digests::sync_run, this);
    }
    if (wake) wake_.notify_all();
    // The syncer has a wake of its own: woken with the hashing threads it
    // would find nothing to do fifteen times out of sixteen.
    if (sync) sync_wake_.notify_one();
}

void image_digests::stop(std::uint64_t committed) {
    if (workers_[kImageWay].joinable()) {
        publish(committed, true);
        {
            std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
        }
        wake_.notify_all();
        sync_wake_.notify_one();
        for (std::thread& w : workers_) w.join();
        syncer_.join();
    }
    failed_ = failed_ || way_failed_[kImageWay] || way_failed_[kFilesWay];
    // What the threads were never given (a small image needs none) is
    // hashed here; no more bytes come.
    if (!failed_ && fd_ >= 0) {
        std::vector<std::uint8_t> chunk(kWalkChunk);
        if ((done_[kImageWay] < committed && !image_from(done_[kImageWay], committed, chunk)) ||
            !files_.follow(fd_, committed, true, chunk))
            failed_ = true;
        done_[kImageWay] = done_[kFilesWay] = committed;
    }
}

bool image_digests::finish(bool reread, std::string& hex) {
    if (reread || failed_) {
        // A write cut back behind what was hashed, or a read that failed:
        // the file as it stands.
        restart();
        if (fd_ < 0) {
            errno = open_error_;
            return false;
        }
        std::vector<std::uint8_t> chunk(kWalkChunk);
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !image_from(0, ~std::uint64_t(0), chunk) ||
            !files_.follow(fd_, std::uint64_t(st.st_size), true, chunk))
            return false;
    }
    hex = sha256_finish(image_);
    return true;
}

void image_digests::close() {
    files_.close_file();
    sha256_discard(files_.digest);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void image_digests::open(const char* name) {
    // A previous image's threads and reader end first.
    stop(published_);
    close();
    fd_ = platform::open_regular(name, O_RDONLY);
    open_error_ = fd_ < 0 ? errno : 0;
    restart();
    published_ = synced_ = 0;
    closing_ = false;
    if (fd_ < 0) failed_ = true;
}
