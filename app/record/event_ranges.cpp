// SPDX-License-Identifier: MIT
#include "app/record/event_ranges.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace {

// Closed ranges held before they go to the file: a few tens of kilobytes.
constexpr std::size_t kBatch = 1024;

// Spilling writes ranges out and reads them back as raw memory, which needs a trivially copyable
// type.
static_assert(std::is_trivially_copyable_v<event_range>, "ranges go to the file as their bytes");

// An unnamed file in `folder`, gone with the process whatever ends it; a
// file system without unnamed files gets a named one, removed at once.
int unnamed_file(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/.scsi2tap-events-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    // mkostemp has filled in the X's in `name`, so this removes the file just made; the open
    // descriptor keeps it usable.
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

// A write may take only part of the data, so pointer, remainder and offset advance together until
// nothing is left.
bool write_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, off_t(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
        at += std::uint64_t(w);
    }
    return true;
}

}  // namespace

// A range with item 5, block 100 and count 3 is continued only by item 8 at block 103 with the
// same facts. The item sum is taken in 64 bits so that it cannot wrap round to a small number.
bool event_range::continued_by(const event_range& next) const {
    return item != 0 && next.kind == kind && next.file == file && next.expected == expected &&
           next.delivered == delivered && next.item == std::uint64_t(item) + count && next.block == block + count;
}

event_ranges::~event_ranges() {
    if (fd_ >= 0) ::close(fd_);
}

event_ranges::event_ranges(event_ranges&& other) noexcept { *this = std::move(other); }

event_ranges& event_ranges::operator=(event_ranges&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    folder_ = std::move(other.folder_);
    // Leaving -1 behind keeps the source's destructor from closing a descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
    spilled_ = std::exchange(other.spilled_, 0);
    held_ = std::move(other.held_);
    other.held_.clear();
    open_ = other.open_;
    has_open_ = std::exchange(other.has_open_, false);
    losses_ = std::exchange(other.losses_, 0);
    not_whole_ = std::exchange(other.not_whole_, 0);
    one_byte_ = std::exchange(other.one_byte_, 0);
    ranges_ = std::exchange(other.ranges_, 0);
    return *this;
}

void event_ranges::keep_in(const std::string& folder) { folder_ = folder; }

// Takes one event from add, or a whole range from keep_items. An error record raises losses_
// alone, a 1-byte block also one_byte_, other losses also not_whole_.
void event_ranges::count(const event_range& r) {
    if (!is_loss(r.kind)) return;
    losses_ += r.count;
    if (r.kind == event_kind::one_byte_block) one_byte_ += r.count;
    else if (r.kind != event_kind::error_record) not_whole_ += r.count;
}

void event_ranges::add(const event_range& e) {
    event_range one = e;
    one.count = 1;
    // Counted before the merge, so the totals grow by one per event whether it lengthens the open
    // range or starts another.
    count(one);
    if (has_open_ && open_.continued_by(one)) {
        ++open_.count;
        return;
    }
    close_open();
    open_ = one;
    has_open_ = true;
    ++ranges_;
}

void event_ranges::close_open() {
    if (!has_open_) return;
    held_.push_back(open_);
    has_open_ = false;
    if (held_.size() >= kBatch) spill();
}

void event_ranges::spill() {
    if (folder_.empty() || held_.empty()) return;
    if (fd_ < 0) fd_ = unnamed_file(folder_);
    // Whatever fails, the ranges stay in memory: the record is what counts.
    if (fd_ < 0 || !write_all(fd_, held_.data(), held_.size() * sizeof(event_range), spilled_ * sizeof(event_range))) {
        // An empty folder_ stops later attempts. Whatever a failed write left lies behind spilled_
        // and is not read back; batches spilled earlier stay readable in the file.
        folder_.clear();
        return;
    }
    spilled_ += held_.size();
    held_.clear();
}

bool event_ranges::each(const std::function<bool(const event_range&)>& f) const {
    if (spilled_ != 0) {
        std::vector<event_range> chunk(kBatch);
        for (std::uint64_t done = 0; done < spilled_;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(kBatch, spilled_ - done));
            std::size_t got = 0;
            const std::size_t want = n * sizeof(event_range);
            auto* into = reinterpret_cast<char*>(chunk.data());
            while (got < want) {
                const ssize_t r = ::pread(fd_, into + got, want - got, off_t(done * sizeof(event_range) + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    // A file that ends early sets no errno, yet the caller looks there for the
                    // reason.
                    if (r == 0) errno = EIO;
                    return false;
                }
                got += std::size_t(r);
            }
            for (std::size_t i = 0; i < n; ++i)
                if (!f(chunk[i])) return false;
            done += n;
        }
    }
    for (const event_range& r : held_)
        if (!f(r)) return false;
    return !has_open_ || f(open_);
}

// The shortened list is built apart and replaces this one only after a full read, so a failed read
// leaves the old list intact.
bool event_ranges::keep_items(std::uint64_t items) {
    event_ranges kept;
    kept.folder_ = folder_;
    const bool read = each([&kept, items](const event_range& r) {
        if (r.item != 0 && r.item > items) return true;
        event_range k = r;
        // With items = 10, a range at item 8 with count 5 ends at 12 and is cut to 10 - 8 + 1 = 3.
        if (k.item != 0 && k.last_item() > items) k.count = items - k.item + 1;
        kept.count(k);
        ++kept.ranges_;
        kept.held_.push_back(k);
        if (kept.held_.size() >= kBatch) kept.spill();
        return true;
    });
    if (!read) return false;
    *this = std::move(kept);
    return true;
}
