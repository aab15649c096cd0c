// SPDX-License-Identifier: MIT
#include "manager/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "platform/share.h"

namespace scsimgr {
namespace {
std::mutex trace_lock;
std::FILE* trace_file;
std::atomic<bool> trace_on{false};
}  // namespace

bool set_trace_file(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> guard(trace_lock);
    if (trace_file) std::fclose(trace_file);
    trace_file = nullptr;
    trace_on.store(false, std::memory_order_relaxed);
    platform::share_release_written();
    if (path.empty()) return true;
    // A trace appended to a file the bus reads (a tape image, the bus file
    // itself) would change it under the drive.
    if (const std::optional<platform::share_holder> h = platform::share_find(path); h && !h->written) {
        error = "trace file " + path + " is " + h->what + " " + h->path + " " + h->use + "; it is not written";
        return false;
    }
    // Never waiting in open (a FIFO), and only a regular file.
    const int fd = platform::open_regular(path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    if (fd >= 0) trace_file = ::fdopen(fd, "a");
    if (trace_file == nullptr) {
        const int e = errno;
        error = "cannot open trace file " + path + ": " + (e == EINVAL ? "not a regular file" : std::strerror(e));
        if (fd >= 0) ::close(fd);
        return false;
    }
    // The program asks before writing a file: none of its own may be this.
    platform::share_hold_written(path, "the trace", "that the manager writes");
    trace_on.store(true, std::memory_order_relaxed);
    return true;
}

bool tracing() { return trace_on.load(std::memory_order_relaxed); }

void trace(const char* fmt, ...) {
    if (!tracing()) return;
    std::lock_guard<std::mutex> guard(trace_lock);
    if (trace_file == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(trace_file, fmt, ap);
    va_end(ap);
    std::fflush(trace_file);
}

}  // namespace scsimgr
