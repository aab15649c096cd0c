// SPDX-License-Identifier: MIT
#include "manager/sim/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace sim {

read_ahead::read_ahead(int fd, std::uint64_t size, std::size_t chunk, std::size_t ahead, unsigned threads,
                       std::uint64_t from)
    : file_(tap::file(fd)), size_(size), chunk_(std::max<std::size_t>(chunk, 1)), chunks_((size + chunk_ - 1) / chunk_),
      slots_(std::max<std::size_t>(ahead, 1)), wanted_(from), waiting_(std::max(threads, 1u), kNotWaiting) {
    for (slot& s : slots_) s.bytes.resize(chunk_);
    try {
        for (unsigned t = 0; t < threads; ++t) threads_.emplace_back(&read_ahead::run, this, t, from + t, threads);
    } catch (const std::system_error&) {
        // Each thread reads its share of the chunks: without all of them
        // none reads ahead, and the file is read as it is asked for.
        stop();
    }
}

void read_ahead::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

std::uint64_t read_ahead::walker_at() {
    std::lock_guard<std::mutex> guard(lock_);
    return wanted_;
}

read_ahead::~read_ahead() { stop(); }

// A waiting thread is woken once it can read half the slots in a row, or
// at once when the walker would wait for it: every wake costs the walker
// a system call, and waking a thread for each chunk would cost more than
// the thread saves.
bool read_ahead::worth_waking(bool walker_waits) const {
    // The chunks from k on that a thread waiting for k may read now: those
    // below wanted_ + slots (a chunk below wanted_ it skips at once).
    const std::uint64_t enough = walker_waits ? 1 : std::max<std::uint64_t>(slots_.size() / 2, 1);
    for (std::uint64_t k : waiting_)
        if (k != kNotWaiting && k + enough <= wanted_ + slots_.size()) return true;
    return false;
}

const std::uint8_t* read_ahead::chunk(std::uint64_t k, std::size_t& n) {
    n = 0;
    if (k >= chunks_ || threads_.empty()) return nullptr;  // no thread reads it
    std::unique_lock<std::mutex> guard(lock_);
    if (k < wanted_) return nullptr;  // let go already: no thread reads it again
    wanted_ = k;
    slot& s = slots_[k % slots_.size()];
    const bool waits = !(s.k == k && s.ready);
    if (worth_waking(waits)) wake_.notify_all();
    wake_.wait(guard, [&] { return s.k == k && s.ready; });
    n = s.n;
    return s.failed ? nullptr : s.bytes.data();
}

std::int64_t read_ahead::read(std::uint64_t offset, std::uint8_t* into, std::size_t n) {
    const std::uint64_t wanted = walker_at();
    const std::uint64_t first = offset / chunk_;
    // Forwards and within the file: from the chunks, each asked for in turn
    // (a chunk is let go once the next is asked for, so its bytes are taken
    // first).
    if (threads_.empty() || first < wanted || offset >= size_ || n == 0) return file_(offset, into, n);
    std::size_t got = 0;
    while (got < n && offset + got < size_) {
        const std::uint64_t at = offset + got;
        std::size_t held = 0;
        const std::uint8_t* p = chunk(at / chunk_, held);
        const std::size_t rel = std::size_t(at % chunk_);
        if (p == nullptr || held <= rel) {
            // A chunk that could not be read whole: the file says why.
            const std::int64_t r = file_(at, into + got, n - got);
            if (r < 0) return got != 0 ? std::int64_t(got) : -1;
            return std::int64_t(got) + r;
        }
        const std::size_t k = std::min(n - got, held - rel);
        std::memcpy(into + got, p + rel, k);
        got += k;
    }
    return std::int64_t(got);
}

void read_ahead::run(unsigned thread, std::uint64_t first, unsigned step) {
    for (std::uint64_t k = first; k < chunks_; k += step) {
        slot* s = &slots_[k % slots_.size()];
        {
            std::unique_lock<std::mutex> guard(lock_);
            // Its slot is free once the walker has passed the chunk before
            // in it and no thread fills it; a chunk the walker jumped over
            // is not read.
            waiting_[thread] = k;
            wake_.wait(guard, [&] { return stop_ || k < wanted_ || (k < wanted_ + slots_.size() && !s->filling); });
            waiting_[thread] = kNotWaiting;
            if (stop_) return;
            if (k < wanted_) continue;
            s->k = k;
            s->ready = false;
            s->filling = true;
        }
        const std::uint64_t at = k * chunk_;
        const std::size_t want = std::size_t(std::min<std::uint64_t>(chunk_, size_ - at));
        std::size_t got = 0;
        bool failed = false;
        while (got < want) {
            const std::int64_t r = file_(at + got, s->bytes.data() + got, want - got);
            if (r <= 0) {
                failed = r < 0;
                break;
            }
            got += std::size_t(r);
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            s->n = got;
            s->failed = failed;
            s->ready = true;
            s->filling = false;
        }
        wake_.notify_all();
    }
}

}  // namespace sim
