// SPDX-License-Identifier: MIT
#include "manager/sim/virtual_clock.h"

#include <algorithm>
#include <ctime>

#include "platform/clock.h"

namespace sim {
namespace {
std::mutex current_lock;
// Held weakly, so only the callers of acquire keep the clock alive; once they let go, the next
// acquire builds a new one.
std::weak_ptr<virtual_clock> current;
}  // namespace

std::shared_ptr<virtual_clock> virtual_clock::acquire(std::int64_t start) {
    std::lock_guard<std::mutex> guard(current_lock);
    if (auto c = current.lock()) return c;
    auto c = std::make_shared<virtual_clock>(start);
    current = c;
    std::weak_ptr<virtual_clock> weak = c;
    // A shared pointer captured here would keep the clock alive and its destructor from ever
    // running.
    platform::clock_set_source([weak]() -> std::int64_t {
        if (auto c = weak.lock()) return c->tick();
        return std::int64_t(std::time(nullptr));
    });
    return c;
}

virtual_clock::~virtual_clock() {
    std::lock_guard<std::mutex> guard(current_lock);
    // Only when no newer clock has taken over in the meantime.
    if (current.expired()) platform::clock_set_source({});
}

void virtual_clock::attach(clock_client* c) {
    std::lock_guard<std::mutex> guard(lock_);
    clients_.push_back(c);
}

void virtual_clock::detach(clock_client* c) {
    std::lock_guard<std::mutex> guard(lock_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

std::int64_t virtual_clock::tick() {
    std::lock_guard<std::mutex> guard(lock_);
    // fetch_add returns the old value: from 100, now_ and t both become 101.
    const std::int64_t t = now_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Runs under lock_, which is not recursive: a client must not attach, detach or read this
    // clock from clock_reached.
    for (clock_client* c : clients_) c->clock_reached(double(t));
    return t;
}

}  // namespace sim
