// SPDX-License-Identifier: MIT
#include "app/console/progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/console.h"

namespace {

constexpr std::int64_t kRedrawNs = 500'000'000;  // at most twice a second

// The console has one status line at a time: the one its hook erases.
progress_line* on_console;

std::int64_t now_ns() {
    std::timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void put(const char* text, int n) {
    // Standard error is unbuffered: the line goes out in one write.
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, text, std::size_t(n));
        if (w <= 0) return;  // a console nobody reads: the copy goes on
        text += w;
        n -= int(w);
    }
}

}  // namespace

void progress_line::erase() {
    if (!shown_) return;
    put("\r\033[K", 4);
    shown_ = false;
}

void progress_line::before_output() {
    if (on_console != nullptr && on_console->shown_) {
        std::fflush(stdout);
        on_console->erase();
    }
}

void progress_line::draw(std::int64_t now) {
    // Text standard output still holds goes first: it was printed before.
    platform::console_push_pending();
    const int oldest = sample_count_ < kSamples ? 0 : sample_next_;
    double rate = 0;
    if (sample_count_ > 0 && now > sample_ns_[oldest])
        rate = double(bytes_ - sample_bytes_[oldest]) / (double(now - sample_ns_[oldest]) / 1e9) / 1e6;
    sample_ns_[sample_next_] = now;
    sample_bytes_[sample_next_] = bytes_;
    sample_next_ = (sample_next_ + 1) % kSamples;
    if (sample_count_ < kSamples) ++sample_count_;
    const long seconds = long((now - started_ns_) / 1'000'000'000);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "\r\033[Kfile %u  blocks %llu  bytes %llu  %.1f MB/s  %02ld:%02ld:%02ld",
                                unsigned(file_), static_cast<unsigned long long>(blocks_),
                                static_cast<unsigned long long>(bytes_), rate, seconds / 3600, seconds / 60 % 60,
                                seconds % 60);
    put(line, n < int(sizeof line) ? n : int(sizeof line) - 1);
    shown_ = true;
}

void progress_line::start(bool on) {
    active_ = on;
    if (!on) return;
    started_ns_ = now_ns();
    next_draw_ns_ = started_ns_ + kRedrawNs;
    sample_ns_[0] = started_ns_;
    sample_bytes_[0] = 0;
    sample_next_ = 1;
    sample_count_ = 1;
    file_ = 1;
    blocks_ = bytes_ = 0;
    // Whatever reaches standard output first takes the line away.
    std::fflush(stdout);
    on_console = this;
    platform::console_set_before_output(before_output);
}

void progress_line::count(std::uint32_t file, std::uint32_t n) {
    file_ = file;
    ++blocks_;
    bytes_ += n;
    const std::int64_t now = now_ns();
    if (now < next_draw_ns_) return;
    next_draw_ns_ = now + kRedrawNs;
    draw(now);
}

void progress_line::stop() {
    if (!active_) return;
    erase();
    if (on_console == this) {
        platform::console_set_before_output(nullptr);
        on_console = nullptr;
    }
    active_ = false;
}
