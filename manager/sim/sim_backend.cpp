// SPDX-License-Identifier: MIT
// The emulated SCSI bus as a manager back-end: "sim:A.tap[,B.tap...]" or
// "sim:BUS-FILE" (docs/bus-file.md).
//
// Each adapter runs its devices' commands at once inside start() unless the
// device gives the command a latency or makes it hang.  A delayed command
// waits in the adapter's queue and runs when it is due: on the adapter's
// worker thread in real time, or inside a read of the virtual clock when the
// bus has one.  A command runs only when it completes, so one aborted before
// that never touched the device.  A hung command waits until it is aborted
// (its completion is then reported only so that the core can free its buffer;
// the core discards the result) or its device is reset (it ends with an error
// status).
//
// An adapter none of whose devices ever delays a command has no worker and
// is called only inside the manager's entry calls, which come one at a time:
// it runs its commands without taking its lock.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "manager/backends.h"
#include "manager/trace.h"
#include "platform/share.h"
#include "manager/sim/bus_file.h"
#include "manager/sim/sim_device.h"
#include "manager/sim/tape_image.h"
#include "manager/sim/virtual_clock.h"

namespace scsimgr {
namespace {

constexpr std::uint8_t kHostSelectionTimeout = 0x11;  // ASPI: no device answers at that target
constexpr std::uint8_t kHostBusFree = 0x13;           // ended without a status: aborted or reset

using steady = std::chrono::steady_clock;

class sim_adapter final : public host_adapter, public sim::clock_client {
public:
    sim_adapter(std::string name, std::shared_ptr<sim::virtual_clock> clock)
        : name_(std::move(name)), clock_(std::move(clock)) {}

    ~sim_adapter() override {
        if (clock_) clock_->detach(this);
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
        // Commands still waiting are dropped: the manager is going away.
    }

    void add(std::unique_ptr<sim::sim_device> d) {
        timed_ = timed_ || d->may_delay();
        devices_.push_back(std::move(d));
    }
    void attach_clock() {
        if (clock_) clock_->attach(this);
    }

    std::string identifier() const override { return name_.empty() ? "SIM BUS" : name_; }

    int device_type(std::uint8_t target, std::uint8_t lun) override {
        sim::sim_device* d = find(target, lun);
        return d ? d->type() : -1;
    }

    void start(const command& cmd, completion done) override {
        sim::sim_device* d = find(cmd.target, cmd.lun);
        if (d == nullptr) {
            result r;
            r.outcome = result::kind::failed;
            r.host_status = kHostSelectionTimeout;
            done(r);
            return;
        }
        if (!timed_) {
            done(d->execute(cmd));
            return;
        }
        std::unique_lock<std::mutex> guard(lock_);
        const bool hung = d->hangs(cmd);
        const double latency = hung ? 0 : d->latency(cmd);
        if (!hung && latency <= 0) {
            // The usual case: run now, nothing queued.
            const result r = d->execute(cmd);
            guard.unlock();
            done(r);
            return;
        }
        waiting w{cmd, done, d};
        if (hung) {
            w.hung = true;
            queue_.push_back(std::move(w));
            return;
        }
        if (clock_) {
            w.due_virtual = double(clock_->now()) + latency;
        } else {
            w.due_real = steady::now() + std::chrono::duration_cast<steady::duration>(
                                             std::chrono::duration<double>(latency));
            if (!worker_.joinable()) worker_ = std::thread([this] { run_worker(); });
        }
        queue_.push_back(std::move(w));
        guard.unlock();
        wake_.notify_all();
    }

    void abort(std::uint64_t id) override {
        std::unique_lock<std::mutex> guard(lock_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->cmd.id != id) continue;
            completion done = std::move(it->done);
            queue_.erase(it);
            guard.unlock();
            done(ended_early());
            return;
        }
        // Not waiting: it has completed already, or is completing right now.
    }

    bool reset_device(std::uint8_t target, std::uint8_t lun) override {
        sim::sim_device* d = find(target, lun);
        if (d == nullptr) return false;
        std::vector<completion> ended;
        {
            std::lock_guard<std::mutex> guard(lock_);
            d->reset();
            // A reset ends whatever the device was still working on.
            for (auto it = queue_.begin(); it != queue_.end();) {
                if (it->device == d) {
                    ended.push_back(std::move(it->done));
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& done : ended) done(ended_early());
        return true;
    }

    void clock_reached(double now) override {
        std::vector<std::pair<completion, result>> finished;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = queue_.begin(); it != queue_.end();) {
                if (!it->hung && it->due_virtual <= now) {
                    finished.emplace_back(std::move(it->done), it->device->execute(it->cmd));
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [done, r] : finished) done(r);
    }

private:
    struct waiting {
        command cmd;
        completion done;
        sim::sim_device* device;
        bool hung = false;
        double due_virtual = 0;
        steady::time_point due_real{};
    };

    static result ended_early() {
        result r;
        r.outcome = result::kind::failed;
        r.host_status = kHostBusFree;
        return r;
    }

    sim::sim_device* find(std::uint8_t target, std::uint8_t lun) const {
        if (lun != 0) return nullptr;
        for (const auto& d : devices_)
            if (d->target() == target) return d.get();
        return nullptr;
    }

    void run_worker() {
        std::unique_lock<std::mutex> guard(lock_);
        while (!stop_) {
            auto next = queue_.end();
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
                if (!it->hung && (next == queue_.end() || it->due_real < next->due_real)) next = it;
            if (next == queue_.end()) {
                wake_.wait(guard);
                continue;
            }
            if (steady::now() < next->due_real) {
                wake_.wait_until(guard, next->due_real);
                continue;  // the queue may have changed meanwhile
            }
            completion done = std::move(next->done);
            result r = next->device->execute(next->cmd);
            queue_.erase(next);
            guard.unlock();
            done(r);
            guard.lock();
        }
    }

    std::string name_;
    std::vector<std::unique_ptr<sim::sim_device>> devices_;  // fixed once the adapter is built
    std::shared_ptr<sim::virtual_clock> clock_;
    bool timed_ = false;  // some device may delay or hang a command; fixed once built
    std::mutex lock_;  // guards the devices' state and everything below
    std::vector<waiting> queue_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread worker_;
};

std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = s.find(',', start);
        parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

bool is_image_name(const std::string& s) {
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    for (auto& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".tap";
}

}  // namespace

bool sim_backend(const std::string& argument, adapter_list& out, std::string& error) {
    if (argument.empty()) {
        error = "sim: needs IMAGE.tap[,IMAGE.tap...] or a bus file";
        return false;
    }
    sim::bus_config bus;
    const bool from_file = !is_image_name(argument) && argument.find(',') == std::string::npos;
    if (from_file ? !sim::read_bus_file(argument, bus, error) : !sim::images_bus(split_list(argument), bus, error))
        return false;

    std::shared_ptr<sim::virtual_clock> clock;
    if (bus.virtual_clock)
        clock = sim::virtual_clock::acquire(bus.clock_start_given ? bus.clock_start : std::int64_t(std::time(nullptr)));

    // The bus file is read as the drives are: no output of a copy may be it.
    if (from_file) platform::share_hold(argument, "the bus file", "that the emulated bus is made of");

    adapter_list built;
    for (auto& a : bus.adapters) {
        auto adapter = std::make_unique<sim_adapter>(a.name, clock);
        std::map<std::uint8_t, sim::sim_device*> by_target;
        std::vector<sim::sim_device*> changers;
        for (auto& cfg : a.devices) {
            sim::apply_defaults(cfg, unsigned(out.size() + built.size()));
            for (std::size_t i = 0; i < cfg.elements.slots.size(); ++i) {
                const sim::changer_slot& slot = cfg.elements.slots[i];
                sim::tape_image check;
                if (slot.image.empty() || check.open(slot.image, error)) continue;
                if (from_file) error += " (slot " + std::to_string(i + 1) + " at " + argument + ":" + std::to_string(slot.line) + ")";
                return false;
            }
            auto dev = std::make_unique<sim::sim_device>(cfg);
            if (!dev->load(error)) {
                if (from_file) error += " (tape at " + argument + ":" + std::to_string(cfg.line) + ")";
                return false;
            }
            // Held while the bus exists: a copy must not truncate its own tape.
            if (!cfg.image.empty()) platform::share_hold(cfg.image);
            for (const auto& slot : cfg.elements.slots)
                if (!slot.image.empty()) platform::share_hold(slot.image, "the tape image", "that a changer slot holds");
            by_target[cfg.target] = dev.get();
            if (cfg.changer) changers.push_back(dev.get());
            adapter->add(std::move(dev));
        }
        // The bus file made sure every drive element names a tape drive here.
        for (sim::sim_device* c : changers)
            for (std::size_t i = 0; i < c->config().elements.drives.size(); ++i)
                c->bind_drive(i, by_target.at(c->config().elements.drives[i].target));
        adapter->attach_clock();
        built.push_back(std::move(adapter));
    }
    if (!bus.trace.empty() && !set_trace_file(bus.trace, error)) {
        if (from_file) error = argument + ": " + error;
        return false;
    }
    for (auto& a : built) out.push_back(std::move(a));
    return true;
}

}  // namespace scsimgr
