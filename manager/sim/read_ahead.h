// SPDX-License-Identifier: MIT
// Reading a file ahead of whoever walks it forwards: chunk k of the file is
// read by thread k % threads into slot k % ahead, never more than `ahead`
// chunks in front of the chunk asked for last.  A tape drive reads ahead
// into its buffer while the host takes the last transfer; the emulated one
// does the same with this, so that a copy on the emulated bus is not held
// up by the reading a real drive does on its own.
//
// One walker at a time: chunk() and read() are called from one thread.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/tap_reader.h"

namespace sim {

class read_ahead {
public:
    // From chunk `from` on (the walker's first).
    read_ahead(int fd, std::uint64_t size, std::size_t chunk, std::size_t ahead, unsigned threads,
               std::uint64_t from = 0);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    std::size_t chunk_size() const { return chunk_; }
    // False when its threads could not be started: read() reads the file.
    bool reading_ahead() const { return !threads_.empty(); }
    // The chunk asked for last: reading before it goes to the file.
    std::uint64_t walker_at();

    // Chunk k's bytes (n of them, fewer at the file's end or when the file
    // was cut short), once read; null when its read failed, or for a chunk
    // let go (one before the last asked for), or past the end.  The chunks
    // before k are let go.
    const std::uint8_t* chunk(std::uint64_t k, std::size_t& n);

    // As pread: the bytes [offset, offset + n) from the chunks where they
    // lie ahead, else straight from the file.  The count read, or -1.
    std::int64_t read(std::uint64_t offset, std::uint8_t* into, std::size_t n);

private:
    struct slot {
        std::vector<std::uint8_t> bytes;
        std::uint64_t k = ~std::uint64_t(0);  // the chunk it holds or is being filled with
        bool ready = false;
        bool filling = false;  // a thread reads into it
        bool failed = false;
        std::size_t n = 0;
    };
    void run(unsigned thread, std::uint64_t first, unsigned step);
    void stop();
    bool worth_waking(bool walker_waits) const;  // under lock_
    static constexpr std::uint64_t kNotWaiting = ~std::uint64_t(0);

    const tap::read_fn file_;  // the file itself
    const std::uint64_t size_;
    const std::size_t chunk_;
    const std::uint64_t chunks_;
    std::vector<slot> slots_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::uint64_t wanted_ = 0;  // the walker's chunk (under lock_)
    bool stop_ = false;         // under lock_
    std::vector<std::uint64_t> waiting_;  // the chunk each thread waits to read, or kNotWaiting (under lock_)
    std::vector<std::thread> threads_;
};

}  // namespace sim
