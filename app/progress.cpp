// SPDX-License-Identifier: MIT
#include "app/progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/console.h"

namespace {

constexpr std::int64_t kRedrawNs = 500'000'000;  // at most twice a second
constexpr int kSamples = 10;                     // the rate over the last 5 seconds

bool active;
bool shown;
std::int64_t started_ns;
std::int64_t next_draw_ns;
std::uint32_t current_file;
std::uint64_t blocks;
std::uint64_t bytes;
// Byte counts at the latest redraws, oldest first in the ring.
std::int64_t sample_ns[kSamples];
std::uint64_t sample_bytes[kSamples];
int sample_next;
int sample_count;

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

void erase() {
    if (!shown) return;
    put("\r\033[K", 4);
    shown = false;
}

void draw(std::int64_t now) {
    // Text standard output still holds goes first: it was printed before.
    platform::console_push_pending();
    const int oldest = sample_count < kSamples ? 0 : sample_next;
    double rate = 0;
    if (sample_count > 0 && now > sample_ns[oldest])
        rate = double(bytes - sample_bytes[oldest]) / (double(now - sample_ns[oldest]) / 1e9) / 1e6;
    sample_ns[sample_next] = now;
    sample_bytes[sample_next] = bytes;
    sample_next = (sample_next + 1) % kSamples;
    if (sample_count < kSamples) ++sample_count;
    const long seconds = long((now - started_ns) / 1'000'000'000);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "\r\033[Kfile %u  blocks %llu  bytes %llu  %.1f MB/s  %02ld:%02ld:%02ld",
                                unsigned(current_file), static_cast<unsigned long long>(blocks),
                                static_cast<unsigned long long>(bytes), rate, seconds / 3600, seconds / 60 % 60,
                                seconds % 60);
    put(line, n < int(sizeof line) ? n : int(sizeof line) - 1);
    shown = true;
}

}  // namespace

void progress_start(bool on) {
    active = on;
    if (!on) return;
    started_ns = now_ns();
    next_draw_ns = started_ns + kRedrawNs;
    sample_ns[0] = started_ns;
    sample_bytes[0] = 0;
    sample_next = 1;
    sample_count = 1;
    current_file = 1;
    // Whatever reaches standard output first takes the line away.
    std::fflush(stdout);
    platform::console_set_before_output([] {
        if (shown) {
            std::fflush(stdout);
            erase();
        }
    });
}

void progress_block(std::uint32_t file, std::uint32_t n) {
    if (!active) return;
    current_file = file;
    ++blocks;
    bytes += n;
    const std::int64_t now = now_ns();
    if (now < next_draw_ns) return;
    next_draw_ns = now + kRedrawNs;
    draw(now);
}

void progress_stop() {
    if (!active) return;
    erase();
    platform::console_set_before_output(nullptr);
    active = false;
}
