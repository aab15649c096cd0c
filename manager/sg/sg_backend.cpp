// SPDX-License-Identifier: MIT
// The Linux SCSI generic back-end: host adapters built from
// /sys/class/scsi_generic, commands run through the sg driver.
//
// A command goes one of two ways.  When nothing else is queued or running
// for its device, the program's thread queues it with sg's asynchronous
// write() and keeps the descriptor: it waits on it between its polls
// (wait_prepare) and read()s the answer itself (wait_ready), so a command
// costs no thread wake-up.  Otherwise it goes to the device's own thread,
// which runs its commands one after the other as SG_IO.  That thread also
// takes a queued command back and waits for it with a blocking read()
// once the program has not waited for a whole kHandBack (an operator
// prompt, say), and at once after an abort, a reset or the adapter's end.
//
// An abandoned command is not stopped: mainline sg cannot abort one
// command, so an abort only marks it; the kernel finishes it (at the
// latest at its own time-out), the core discards the result, and the next
// command for that device waits in the queue behind it.  Either way the
// data reach only the core's bounce buffer: sg copies them to the caller
// in the read() (or the SG_IO) that collects the answer.
//
// The device's thread blocks the asynchronous signals.  An SG_IO or a
// read() interrupted by a signal would come back with EINTR while the
// kernel still runs the command; issuing it again would read the next
// block and silently skip one.  With the signals blocked that cannot
// happen, and if EINTR comes back anyway it is a failed request, never a
// retry.  The program's thread only queues (write() does not wait) and
// reads an answer that poll() has reported there.
#include <fcntl.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "manager/backends.h"
#include "common/scsi_defs.h"
#include "manager/sg/sg_backend.h"
#include "platform/device_names.h"

// The C library's <scsi/sg.h> predates the kernel's "reset only this,
// never escalate to the bus or host" flag.
#ifndef SG_SCSI_RESET_NO_ESCALATE
#define SG_SCSI_RESET_NO_ESCALATE 0x100
#endif

namespace scsimgr::sg {
namespace {

// SCSI status bytes.
// sg's driver_status: DRIVER_SENSE only says sense data came back; the other
// values of the low nibble are errors of the kernel's own.
constexpr unsigned kDriverSense = 0x08;
constexpr unsigned kDriverStatusMask = 0x0F;
// Host status values (DID_*) told apart for the request block's host adapter
// status; everything else is reported as a lost connection.
constexpr unsigned kDidNoConnect = 0x01;
constexpr unsigned kDidBadTarget = 0x04;
// ASPI host adapter status values.
constexpr std::uint8_t kHostSelectionTimeout = 0x11;
constexpr std::uint8_t kHostBusFree = 0x13;

constexpr std::size_t kSenseBuffer = 64;

class kernel_system final : public sg_system {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int fcntl(int fd, int cmd, int arg) override { return ::fcntl(fd, cmd, arg); }
    int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
    int close(int fd) override { return ::close(fd); }
    int stat(const char* path, struct ::stat* st) override { return ::stat(path, st); }
    int access(const char* path, int mode) override { return ::access(path, mode); }
    long write(int fd, const void* buf, std::size_t n) override { return ::write(fd, buf, n); }
    long read(int fd, void* buf, std::size_t n) override { return ::read(fd, buf, n); }
};

// How long the program's thread keeps a queued command's descriptor
// without waiting on it before the device's thread takes it back.
constexpr auto kHandBack = std::chrono::milliseconds(50);

std::string address_text(const device_info& d) {
    return std::to_string(d.host) + ":" + std::to_string(d.channel) + ":" + std::to_string(d.id) + ":" +
           std::to_string(d.lun);
}

std::string describe(const device_info& d, const std::string& path) {
    std::string what = d.type == 1 ? "tape drive " : "device ";
    std::string s = path + " (" + what + address_text(d);
    std::string name = d.vendor;
    if (!d.model.empty()) name += (name.empty() ? "" : " ") + d.model;
    if (!name.empty()) s += ", " + name;
    return s + ")";
}

std::string thousands(std::uint64_t v) {
    std::string s = std::to_string(v);
    for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(std::size_t(i), ",");
    return s;
}

result failure(std::uint8_t host_status = 0) {
    result r;
    r.outcome = result::kind::failed;
    r.host_status = host_status;
    return r;
}

// Every asynchronous signal; faults stay deliverable to the thread that causes them.
sigset_t async_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&set, s);
    return set;
}

struct job {
    command cmd;
    completion done;
    bool abandoned = false;
};

// What a device's thread shares with the adapter.  Shared ownership lets an
// adapter that is destroyed while the kernel still runs a command leave the
// thread behind: it finishes that ioctl into buffers it still owns, then ends.
struct device_state {
    device_info info;
    std::string path;
    sg_system* sys;
    std::FILE* diagnostics;

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<job>> queue;
    bool stopping = false;
    bool in_kernel = false; // a command is inside SG_IO
    bool detached = false;  // the adapter is gone; the thread cleans up
    int fd = -1;
    bool open_failed = false;

    // The command the program's thread queued with write(), at most one.
    // The kernel writes its answer into `hdr` and `sense` at the read().
    struct queued {
        bool active = false;
        bool by_thread = false;  // the device's thread collects it
        std::uint64_t id = 0;
        std::uint64_t seq = 0;   // counts the commands queued so
        sg_io_hdr_t hdr;
        std::uint8_t cdb[16];
        std::uint8_t sense[kSenseBuffer];
        completion done;
    } q;
    std::uint64_t waits = 0;  // the program's waits on the descriptor
    bool polling = false;     // the program is in one now
    bool sleeping = false;    // the thread waits with nothing to look after
};

// Opens the device node, reporting a failure once.  Called with `m` held.
int open_device(device_state& s) {
    if (s.fd >= 0 || s.open_failed) return s.fd;
    // O_NONBLOCK keeps the open itself from waiting for another program's
    // exclusive use; the commands then run in blocking mode.
    int fd = s.sys->open(s.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        s.open_failed = true;
        if (err == EACCES || err == EPERM) {
            std::fprintf(s.diagnostics,
                         "SCSIMGR: cannot open %s: permission denied.\n"
                         "SCSIMGR: add your user to group \"tape\" (and log in again), or run as root.\n",
                         describe(s.info, s.path).c_str());
        } else if (err == EBUSY) {
            std::fprintf(s.diagnostics, "SCSIMGR: cannot open %s: it is in exclusive use by another program.\n",
                         describe(s.info, s.path).c_str());
        } else {
            std::fprintf(s.diagnostics, "SCSIMGR: cannot open %s: %s.\n", describe(s.info, s.path).c_str(),
                         std::strerror(err));
        }
        return -1;
    }
    const int flags = s.sys->fcntl(fd, F_GETFL, 0);
    if (flags < 0 || s.sys->fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int err = errno;
        s.sys->close(fd);
        s.open_failed = true;
        std::fprintf(s.diagnostics, "SCSIMGR: cannot use %s: %s.\n", describe(s.info, s.path).c_str(),
                     std::strerror(err));
        return -1;
    }
    s.fd = fd;
    return fd;
}

// Makes sure one 65,000-byte READ fits what the kernel will take for this
// device, and says so now when it does not: otherwise the copy would fail
// block by block with nothing but a failed status.
void check_transfer_size(device_state& s, int fd) {
    std::uint64_t limit = 0;
    const char* why = nullptr;
    auto take = [&](std::uint64_t bytes, const char* source) {
        if (bytes > 0 && (limit == 0 || bytes < limit)) {
            limit = bytes;
            why = source;
        }
    };
    int reserved = 0;
    if (s.sys->ioctl(fd, SG_GET_RESERVED_SIZE, &reserved) == 0) {
        if (reserved < kReservedSize) {
            int want = kReservedSize;
            s.sys->ioctl(fd, SG_SET_RESERVED_SIZE, &want);
            if (s.sys->ioctl(fd, SG_GET_RESERVED_SIZE, &reserved) != 0) reserved = 0;
        }
        // The driver caps the reserved buffer at the largest request the
        // device's queue takes, so this also answers for the queue.
        if (reserved > 0) take(std::uint64_t(reserved), "the SCSI generic driver's buffer for it");
    }
    take(s.info.max_transfer, "the host adapter's largest transfer");
    if (limit != 0 && limit < kUsualReadLength) {
        std::fprintf(s.diagnostics,
                     "SCSIMGR: %s cannot take a 65,000-byte transfer: %s is %s bytes; "
                     "tape blocks longer than that cannot be read.\n",
                     describe(s.info, s.path).c_str(), why, thousands(limit).c_str());
    }
}

void fill_header(const command& cmd, sg_io_hdr_t& h, std::uint8_t* cdb, std::uint8_t* sense) {
    std::memset(&h, 0, sizeof h);
    std::memcpy(cdb, cmd.cdb, 16);
    std::memset(sense, 0, kSenseBuffer);
    h.interface_id = 'S';
    h.cmd_len = cmd.cdb_len;
    h.cmdp = cdb;
    h.mx_sb_len = kSenseBuffer;
    h.sbp = sense;
    h.timeout = kCommandTimeoutMs;
    h.pack_id = int(cmd.id & 0x7FFFFFFF);
    if (cmd.dir == direction::none || cmd.data_len == 0 || cmd.data == nullptr) {
        h.dxfer_direction = SG_DXFER_NONE;
    } else {
        h.dxfer_direction = cmd.dir == direction::in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        h.dxfer_len = cmd.data_len;
        h.dxferp = cmd.data;
    }
}

// The result of a header the kernel has answered.
result answer(const sg_io_hdr_t& h, const std::uint8_t* sense) {
    result r;
    r.target_status = h.status;
    if (h.host_status != 0) {
        const bool gone = h.host_status == kDidNoConnect || h.host_status == kDidBadTarget;
        return failure(gone ? kHostSelectionTimeout : kHostBusFree);
    }
    if ((h.driver_status & kDriverStatusMask & ~kDriverSense) != 0) return failure(kHostBusFree);
    r.transferred = transferred_bytes(h.dxfer_len, h.resid);
    if (h.status == scsi::status::kGood) {
        r.outcome = result::kind::good;
        return r;
    }
    if (h.status == scsi::status::kCheckCondition && h.sb_len_wr > 0) {
        r.outcome = result::kind::check_condition;
        r.sense_len = std::uint8_t(std::min<std::size_t>({h.sb_len_wr, kSenseBuffer, sizeof r.sense}));
        std::memcpy(r.sense, sense, r.sense_len);
        return r;
    }
    // BUSY, RESERVATION CONFLICT, a CHECK CONDITION that brought no sense...
    result f = failure();
    f.target_status = h.status;
    return f;
}

result run_sg_io(device_state& s, int fd, const command& cmd) {
    sg_io_hdr_t h;
    std::uint8_t cdb[16];
    std::uint8_t sense[kSenseBuffer];
    fill_header(cmd, h, cdb, sense);
    if (s.sys->ioctl(fd, SG_IO, &h) < 0) return failure(kHostBusFree);  // EINTR included: never reissued
    return answer(h, sense);
}

// Collects the queued command's answer, on either thread: with `m` held
// and the read done.  Ends the queued command and gives its completion.
completion finish_queued(device_state& s, long got, result& r) {
    r = got == long(sizeof s.q.hdr) ? answer(s.q.hdr, s.q.sense) : failure(kHostBusFree);
    s.q.active = false;
    s.q.by_thread = false;
    completion done = s.q.done;
    s.q.done = completion();
    return done;
}

void worker(std::shared_ptr<device_state> s) {
    sigset_t blocked = async_signals();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::unique_lock<std::mutex> lock(s->m);
    while (!s->stopping) {
        if (s->q.active && s->q.by_thread) {
            // Blocks until the kernel is done with it, as SG_IO would.
            lock.unlock();
            const long got = s->sys->read(s->fd, &s->q.hdr, sizeof s->q.hdr);
            lock.lock();
            if (s->stopping) {
                s->q.active = false;  // the manager is going away: nobody takes completions
                break;
            }
            result r;
            completion done = finish_queued(*s, got, r);
            lock.unlock();
            done(r);
            lock.lock();
            continue;
        }
        if (s->q.active) {
            // The program's thread holds it; taken back after a whole
            // kHandBack with no wait on it.
            const std::uint64_t seq = s->q.seq, waits = s->waits;
            s->cv.wait_for(lock, kHandBack);
            if (s->q.active && !s->q.by_thread && !s->polling && s->q.seq == seq && s->waits == waits)
                s->q.by_thread = true;
            continue;
        }
        if (s->queue.empty()) {
            s->sleeping = true;
            s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty() || s->q.active; });
            s->sleeping = false;
            continue;
        }
        std::shared_ptr<job> j = std::move(s->queue.front());
        s->queue.pop_front();
        result r;
        if (j->abandoned) {
            r = failure();  // aborted before it reached the device: never sent
        } else {
            const int fd = open_device(*s);
            s->in_kernel = true;
            lock.unlock();
            r = fd < 0 ? failure(kHostSelectionTimeout) : run_sg_io(*s, fd, j->cmd);
            lock.lock();
            s->in_kernel = false;
            if (s->stopping) break;  // the manager is going away: nobody takes completions
        }
        lock.unlock();
        j->done(r);
        j.reset();
        lock.lock();
    }
    // A queued command the kernel still runs is waited for, into the
    // core's buffer, which outlives the manager; nobody takes its answer.
    if (s->q.active && s->detached) {
        lock.unlock();
        s->sys->read(s->fd, &s->q.hdr, sizeof s->q.hdr);
        lock.lock();
        s->q.active = false;
    }
    if (s->detached && s->fd >= 0) {
        s->sys->close(s->fd);
        s->fd = -1;
    }
}

class device {
public:
    device(device_info info, std::string path, sg_system* sys, std::FILE* diagnostics)
        : s_(std::make_shared<device_state>()) {
        s_->info = std::move(info);
        s_->path = std::move(path);
        s_->sys = sys;
        s_->diagnostics = diagnostics;
    }

    ~device() {
        std::unique_lock<std::mutex> lock(s_->m);
        s_->stopping = true;
        s_->queue.clear();
        // A command still in the kernel may take until its time-out; the
        // thread is left to finish it and to close the descriptor.
        s_->detached = (s_->in_kernel || s_->q.active) && thread_.joinable();
        lock.unlock();
        s_->cv.notify_all();
        if (s_->detached) {
            thread_.detach();
            return;
        }
        if (thread_.joinable()) thread_.join();
        if (s_->fd >= 0) s_->sys->close(s_->fd);
    }

    const device_info& info() const { return s_->info; }

    // Discovery: tape drives are opened at once, so that a permission
    // problem or a transfer limit is reported before the program lists them.
    void open_now() {
        std::lock_guard<std::mutex> lock(s_->m);
        const int fd = open_device(*s_);
        if (fd >= 0) check_transfer_size(*s_, fd);
    }

    void start(const command& cmd, completion done) {
        std::unique_lock<std::mutex> lock(s_->m);
        if (!thread_.joinable()) {
            // The thread inherits the mask: no signal can reach it
            // before it has blocked them itself.
            sigset_t blocked = async_signals(), old;
            pthread_sigmask(SIG_BLOCK, &blocked, &old);
            thread_ = std::thread(worker, s_);
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        if (s_->fd >= 0 && !s_->q.active && !s_->in_kernel && s_->queue.empty()) {
            device_state::queued& q = s_->q;
            fill_header(cmd, q.hdr, q.cdb, q.sense);
            if (s_->sys->write(s_->fd, &q.hdr, sizeof q.hdr) < 0) {
                lock.unlock();
                done(failure(kHostBusFree));  // EINTR included: never reissued
                return;
            }
            q.active = true;
            q.by_thread = false;
            q.id = cmd.id;
            ++q.seq;
            q.done = done;
            // A thread in a timed wait looks at the new command by itself.
            const bool wake = s_->sleeping;
            lock.unlock();
            if (wake) s_->cv.notify_one();
            return;
        }
        auto j = std::make_shared<job>();
        j->cmd = cmd;
        j->done = std::move(done);
        s_->queue.push_back(std::move(j));
        // The program waits for the newer command now: the thread collects
        // the queued one, then runs this one.
        take_back();
        lock.unlock();
        s_->cv.notify_one();
    }

    void abort(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(s_->m);
        for (auto& j : s_->queue)
            if (j->cmd.id == id) j->abandoned = true;
        // A command already in the kernel cannot be stopped; its completion
        // comes when the kernel is done with it and is discarded by the core.
        take_back();
    }

    // The program's wait on the descriptor, for the command `id` when the
    // program's thread holds it.
    bool wait_prepare(std::uint64_t id, int& fd, short& events) {
        std::lock_guard<std::mutex> lock(s_->m);
        if (!s_->q.active || s_->q.by_thread || s_->q.id != id) return false;
        ++s_->waits;
        s_->polling = true;
        fd = s_->fd;
        events = POLLIN;
        return true;
    }

    void wait_ready(short revents) {
        std::unique_lock<std::mutex> lock(s_->m);
        s_->polling = false;
        if (!s_->q.active || s_->q.by_thread || revents == 0) return;
        if (!(revents & POLLIN)) {
            take_back();  // an error on the descriptor: the thread's read reports it
            return;
        }
        // poll() saw the answer there: the read does not wait.
        const long got = s_->sys->read(s_->fd, &s_->q.hdr, sizeof s_->q.hdr);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;  // still the kernel's: read again later
        result r;
        completion done = finish_queued(*s_, got, r);
        lock.unlock();
        done(r);
    }

    bool reset() {
        int fd;
        {
            std::lock_guard<std::mutex> lock(s_->m);
            fd = open_device(*s_);
            take_back();  // what the reset does to it comes while the program need not wait
        }
        if (fd < 0) return false;
        int what = SG_SCSI_RESET_DEVICE | SG_SCSI_RESET_NO_ESCALATE;
        return s_->sys->ioctl(fd, SG_SCSI_RESET, &what) == 0;
    }

private:
    // With `m` held: the device's thread collects the queued command now.
    void take_back() {
        if (!s_->q.active || s_->q.by_thread) return;
        s_->q.by_thread = true;
        s_->cv.notify_one();
    }

    std::shared_ptr<device_state> s_;
    std::thread thread_;
};

class sg_adapter final : public host_adapter {
public:
    sg_adapter(const adapter_plan& plan, const options& opt) {
        name_ = "sg " + std::to_string(plan.host) + ":" + std::to_string(plan.channel);
        const std::string driver = plan.devices.empty() ? "" : plan.devices.front().host_name;
        if (!driver.empty() && name_.size() + 1 + driver.size() <= 16) name_ += " " + driver;
        for (int t = 0; t < 8; ++t) {
            if (plan.slot[t] < 0) continue;
            const device_info& d = plan.devices[std::size_t(plan.slot[t])];
            slots_[t] = std::make_unique<device>(d, opt.dev_root + "/" + d.name, opt.system, opt.diagnostics);
            // What the kernel's queues take for the most limited device.
            if (d.max_transfer > 0 && d.max_transfer < max_transfer_) max_transfer_ = std::uint32_t(d.max_transfer);
        }
        if (name_.size() > 16) name_.resize(16);
    }

    std::string identifier() const override { return name_; }
    std::uint32_t max_transfer() const override { return max_transfer_; }

    int device_type(std::uint8_t target, std::uint8_t lun) override {
        device* d = at(target, lun);
        return d ? d->info().type : -1;
    }

    void start(const command& cmd, completion done) override {
        device* d = at(cmd.target, cmd.lun);
        if (d == nullptr) {
            done(failure(kHostSelectionTimeout));
            return;
        }
        last_ = d;
        last_id_ = cmd.id;
        d->start(cmd, std::move(done));
    }

    // The program waits for the command it started last.
    bool wait_prepare(int& fd, short& events) override {
        if (last_ == nullptr || !last_->wait_prepare(last_id_, fd, events)) return false;
        prepared_ = last_;
        return true;
    }

    void wait_ready(short revents) override {
        device* d = prepared_;
        prepared_ = nullptr;
        if (d != nullptr) d->wait_ready(revents);
    }

    void abort(std::uint64_t id) override {
        for (auto& d : slots_)
            if (d) d->abort(id);
    }

    bool reset_device(std::uint8_t target, std::uint8_t lun) override {
        device* d = at(target, lun);
        return d != nullptr && d->reset();
    }

    void open_tapes() {
        for (auto& d : slots_)
            if (d && d->info().type == 1) d->open_now();
    }

private:
    device* at(std::uint8_t target, std::uint8_t lun) {
        if (target > 7 || lun != 0) return nullptr;
        return slots_[target].get();
    }

    std::uint32_t max_transfer_ = kDefaultMaxTransfer;
    std::string name_;
    // The program's thread alone uses these three.
    device* last_ = nullptr;
    std::uint64_t last_id_ = 0;
    device* prepared_ = nullptr;
    std::unique_ptr<device> slots_[8];
};

}  // namespace

sg_system& real_system() {
    // Never destroyed: the manager's adapters close their devices through it
    // during the program's exit, after function-local statics are gone.
    static sg_system* sys = new kernel_system;
    return *sys;
}

bool build_adapters(const options& opt_in, adapter_list& out, std::string& error) {
    options opt = opt_in;
    if (opt.system == nullptr) opt.system = &real_system();
    if (opt.diagnostics == nullptr) opt.diagnostics = stderr;
    // A path that is no device node at all is told as such, before a
    // machine without the SCSI generic driver would hide it.
    if (!opt.devices.empty() && !check_device_paths(opt.devices, *opt.system, error)) return false;
    std::vector<device_info> devices;
    if (!scan_sysfs(opt.sysfs_root, devices, error)) return false;
    if (!opt.devices.empty() && !select_devices(opt.devices, *opt.system, opt.dev_root, devices, error))
        return false;
    for (const adapter_plan& plan : plan_adapters(std::move(devices))) {
        for (const device_info& d : plan.unreachable) {
            if (d.type != 1) continue;
            std::fprintf(opt.diagnostics,
                         "SCSIMGR: %s is not reachable: host %u channel %u has more than eight tape drives.\n",
                         describe(d, opt.dev_root + "/" + d.name).c_str(), plan.host, plan.channel);
        }
        // The program numbers host adapters by their place in the whole list.
        const unsigned number = unsigned(out.size());
        for (unsigned t = 0; t < 8; ++t) {
            if (plan.slot[t] < 0) continue;
            const device_info& d = plan.devices[std::size_t(plan.slot[t])];
            platform::device_names_add({number, t, 0, opt.dev_root + "/" + d.name, address_text(d),
                                        d.tape < 0 ? "" : opt.dev_root + "/nst" + std::to_string(d.tape)});
        }
        auto a = std::make_unique<sg_adapter>(plan, opt);
        a->open_tapes();
        out.push_back(std::move(a));
    }
    return true;
}

}  // namespace scsimgr::sg

namespace scsimgr {

bool sg_backend(const std::string& argument, adapter_list& out, std::string& error) {
    sg::options opt;
    // "" scans every device; ":" alone names one empty path, which is refused.
    if (!argument.empty()) {
        for (std::size_t start = 1;;) {
            const std::size_t end = argument.find(',', start);
            opt.devices.push_back(argument.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return sg::build_adapters(opt, out, error);
}

}  // namespace scsimgr
