// SPDX-License-Identifier: MIT
// The emulated bus's virtual clock.  While it is installed behind
// platform::clock_seconds(), every read of the clock advances it by one
// second ("per poll": the request layer reads the clock once after each
// hand-over and once per poll of a pending request), and before the read
// returns, every attached adapter completes the commands that are due by
// then.  A 30-second time-out thus takes 30 polls and no real time.
//
// One clock serves every adapter that asks for it; the real clock comes back
// when the last of them is gone.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class clock_client {
public:
    virtual ~clock_client() = default;
    // Called on the thread that read the clock, with the new time.
    virtual void clock_reached(double now) = 0;
};

class virtual_clock {
public:
    // The clock, installing it if it is not running; `start` is its first
    // reading when it is created here (otherwise ignored).
    static std::shared_ptr<virtual_clock> acquire(std::int64_t start);
    ~virtual_clock();

    std::int64_t now() const { return now_.load(std::memory_order_acquire); }
    void attach(clock_client* c);
    void detach(clock_client* c);

    explicit virtual_clock(std::int64_t start) : now_(start) {}

private:
    std::int64_t tick();

    std::mutex lock_;  // guards clients_; held while they complete commands
    std::vector<clock_client*> clients_;
    std::atomic<std::int64_t> now_;
};

}  // namespace sim
