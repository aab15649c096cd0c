#include "platform/clock.h"

#include <ctime>
#include <mutex>

namespace platform {
namespace {
std::mutex source_lock;
std::function<std::int64_t()> source;
}  // namespace

std::int64_t clock_seconds() {
    std::function<std::int64_t()> s;
    {
        std::lock_guard<std::mutex> guard(source_lock);
        s = source;
    }
    if (s) return s();
    return static_cast<std::int64_t>(std::time(nullptr));
}

void clock_set_source(std::function<std::int64_t()> s) {
    std::lock_guard<std::mutex> guard(source_lock);
    source = std::move(s);
}

}  // namespace platform
