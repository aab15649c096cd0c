// SPDX-License-Identifier: MIT
#include "platform/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace platform {
namespace {

struct clock_state {
    std::mutex lock;
    std::function<std::int64_t()> source;
    // Read without the lock on every request: the real clock costs no more
    // than the time() call.
    std::atomic<bool> installed{false};
};

// Never destroyed: a source may be installed or removed from destructors
// that run at exit, after this file's own objects would have gone.
clock_state& state() {
    static clock_state* s = new clock_state;
    return *s;
}

}  // namespace

std::int64_t clock_seconds() {
    clock_state& st = state();
    if (st.installed.load(std::memory_order_acquire)) {
        std::function<std::int64_t()> s;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            s = st.source;
        }
        if (s) return s();
    }
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool clock_is_real() { return !state().installed.load(std::memory_order_acquire); }

void clock_set_source(std::function<std::int64_t()> s) {
    clock_state& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    st.installed.store(bool(s), std::memory_order_release);
    st.source = std::move(s);
}

}  // namespace platform
