// SPDX-License-Identifier: MIT
#include "output/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log_lines.h"
#include "output/file_sink.h"
#include "output/time_text.h"
#include "platform/console.h"
#include "scsi2tap_version.h"

namespace {

constexpr std::size_t kLogBuffer = 64 * 1024;
constexpr std::int64_t kMaxBufferedNs = 1'000'000'000;  // a second, as the image's

file_sink log_file;
std::string format_buffer = std::string(256, '\0');
// Before the cut: the log's text so far, line ends already CR LF.
bool holding = false;
std::string held;

// Formats into format_buffer; returns its length.  A text longer than any
// before it is formatted a second time, into a buffer grown to fit.
std::size_t format_text(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(format_buffer.data(), format_buffer.size(), format, copy);
    va_end(copy);
    if (n < 0) return 0;
    if (std::size_t(n) >= format_buffer.size()) {
        format_buffer.resize(std::size_t(n) + 1);
        std::vsnprintf(format_buffer.data(), format_buffer.size(), format, ap);
    }
    return std::size_t(n);
}

}  // namespace

static std::size_t whole_lines(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && data[n - 1] != '\n') --n;
    return n;
}

// The whole lines so far to the kernel.
static bool push_lines() {
    if (log_file.fd < 0 || holding) return true;
    return sink_flush_prefix(log_file, whole_lines(log_file.buf, log_file.used));
}

// Every line end made CR LF, into the held text.
static void hold(const char* text, std::size_t n) {
    const char* const end = text + n;
    while (text < end) {
        const auto* nl = static_cast<const char*>(std::memchr(text, '\n', std::size_t(end - text)));
        if (nl == nullptr) {
            held.append(text, std::size_t(end - text));
            break;
        }
        held.append(text, std::size_t(nl - text));
        held.append("\r\n", 2);
        text = nl + 1;
    }
}

// After the cut: what was held, into the file, its whole lines handed over.
// A write that fails is the sink's to remember, as any later one.
static void release_held() {
    holding = false;
    std::string text;
    text.swap(held);
    sink_bytes(log_file, text.data(), text.size());
    push_lines();
}

static void drop_held() {
    holding = false;
    std::string().swap(held);
}

bool log_create(const char* name) {
    drop_held();
    return sink_create(log_file, name, kLogBuffer, true, whole_lines);
}
bool log_open(const char* name) {
    drop_held();
    if (!sink_open(log_file, name, kLogBuffer, true, whole_lines, false)) return false;
    holding = true;
    return true;
}
bool log_truncate() {
    if (!sink_truncate(log_file)) return false;
    release_held();
    return true;
}
bool log_cut(std::uint64_t size) {
    if (!sink_cut(log_file, size)) return false;
    release_held();
    return true;
}

void log_text(const char* text, std::size_t n) {
    if (log_file.fd < 0) return;
    if (holding) {
        hold(text, n);
        return;
    }
    // Room first, by handing the whole lines over, so that a full buffer
    // never sends half a line (only a text longer than the buffer would).
    if (log_file.used + 2 * n > log_file.capacity) push_lines();
    // Every line end becomes CR LF.
    const char* const end = text + n;
    while (text < end) {
        const auto* nl = static_cast<const char*>(std::memchr(text, '\n', std::size_t(end - text)));
        if (nl == nullptr) {
            sink_bytes(log_file, text, std::size_t(end - text));
            break;
        }
        sink_bytes(log_file, text, std::size_t(nl - text));
        sink_bytes(log_file, "\r\n", 2);
        text = nl + 1;
    }
}

bool log_push() {
    // Called before the program waits: the console's lines go out too.
    platform::console_push();
    return push_lines();
}

void log_tick(std::int64_t now_ns) {
    if (log_file.fd < 0) return;
    if (log_file.used == 0) {
        log_file.last_flush = now_ns;
        return;
    }
    if (now_ns - log_file.last_flush >= kMaxBufferedNs) {
        push_lines();
        log_file.last_flush = now_ns;
    }
}

void log_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::size_t n = format_text(format, ap);
    va_end(ap);
    log_text(format_buffer.data(), n);
}

void report(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::size_t n = format_text(format, ap);
    va_end(ap);
    report_text(format_buffer.data(), n);
}

void report_text(const char* text, std::size_t n) {
    platform::console_before_output();
    std::fwrite(text, 1, n, stdout);
    platform::console_wrote();
    log_text(text, n);
}

void log_head(const char* image_name, const char* program, const log_options& s, std::int64_t now) {
    char when[kTimeTextSize];
    format_time_text(now, when);
    const std::string head = log_lines::head_title(image_name, program, SCSI2TAP_LOG_VERSION, when) +
                             log_lines::head_option_lines(s);
    log_text(head.data(), head.size());
}

bool log_flush() { return sink_flush(log_file); }

void log_abandon() {
    drop_held();
    sink_abandon(log_file);
}
void log_discard() {
    drop_held();
    sink_discard(log_file);
}
int log_descriptor() { return log_file.fd; }
std::uint64_t log_size() { return log_file.committed + log_file.used; }
bool log_failed() { return log_file.error != 0; }
const char* log_reason() { return sink_reason(log_file); }
const char* log_name() { return log_file.name.c_str(); }
bool log_close() {
    drop_held();
    return sink_close(log_file);
}
