// SPDX-License-Identifier: MIT
#include "manager/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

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
    if (path.empty()) return true;
    trace_file = std::fopen(path.c_str(), "a");
    if (trace_file == nullptr) {
        error = "cannot open trace file " + path + ": " + std::strerror(errno);
        return false;
    }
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
