// SPDX-License-Identifier: MIT
// The progress line: while blocks are read, one status line on standard
// error (tape file, blocks, bytes, MB/s over the last seconds, elapsed
// time), redrawn in place at most twice a second.  It is erased before
// anything else reaches the console, and never reaches the log or standard
// output.  Each copy has its own, counting from that copy's start; off,
// each call is one test.
#pragma once
#include <cstdint>

class progress_line {
public:
    progress_line() = default;
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    ~progress_line() { stop(); }

    // On when `on`; from now on the console erases the line before printing.
    void start(bool on);
    // One data record or error record of `bytes` in tape file `file` (1 first).
    void block(std::uint32_t file, std::uint32_t bytes) {
        if (active_) count(file, bytes);
    }
    // Erases the line for good.
    void stop();

    // What the line shows (tests).
    std::uint64_t blocks() const { return blocks_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    static constexpr int kSamples = 10;  // the rate over the last 5 seconds
    void count(std::uint32_t file, std::uint32_t bytes);
    void draw(std::int64_t now);
    void erase();
    static void before_output();

    bool active_ = false;
    bool shown_ = false;
    std::int64_t started_ns_ = 0;
    std::int64_t next_draw_ns_ = 0;
    std::uint32_t file_ = 1;
    std::uint64_t blocks_ = 0;
    std::uint64_t bytes_ = 0;
    // Byte counts at the latest redraws, oldest first in the ring.
    std::int64_t sample_ns_[kSamples] = {};
    std::uint64_t sample_bytes_[kSamples] = {};
    int sample_next_ = 0;
    int sample_count_ = 0;
};
