// SPDX-License-Identifier: MIT
// The iSCSI back-end: one host adapter per SCSIMGR entry, a session to one
// target through libiscsi, the target's LUNs 0-7 as target IDs 0-7.
//
// libiscsi contexts are not thread-safe: every library call is made under
// one mutex.  The program's thread sends its commands, aborts and resets
// itself, straight onto the socket, so that a command costs no hand-over to
// another thread on its way out.  The adapter's own thread runs the event
// loop (poll on the session socket and on a wake-up pipe) and takes the
// answers in; completions run there, once the mutex is released: the
// program, which polls for them, sends its next command at once and must not
// find the mutex still taken (a wait for it costs more than the command's
// own trip to a target close by).  It also opens the session while the
// factory waits, so that connect and login are bounded by the connect
// time-out and a refused login is reported before the program scans for
// drives.
//
// While the program waits for a command of this adapter's, its thread polls
// the socket itself (wait_prepare, wait_ready): the answer then wakes one
// thread, not the event loop and then the program.  One thread at a time
// polls the socket, its owner.  The program takes it at its first wait and
// keeps it from one command to the next; the event loop takes it back once
// the program has not waited for a whole kHandBack (at an operator prompt,
// say), so that the session is still served then: the target's NOP-In
// pings, late answers, a connection that fails.  An abort or a reset hands
// it back at once: what follows them comes while the program need not wait.
//
// Automatic reconnection stays off: libiscsi would replay the commands in
// flight on the new session, and a replayed READ moves the tape one block
// further than the program believes.  A session that fails is reported once
// on the error stream; every request after that fails at once.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "manager/backends.h"
#include "common/scsi_defs.h"
#include "manager/iscsi/iscsi_settings.h"

namespace scsimgr {
namespace {

using clock_type = std::chrono::steady_clock;
using iscsi::settings;

constexpr unsigned kLuns = 8;                 // LUNs 0-7 are target IDs 0-7
constexpr int kInquiryLength = 96;
constexpr auto kIdlePoll = std::chrono::milliseconds(1000);
constexpr auto kLogoutTime = std::chrono::seconds(2);
// Long against the program's time between two commands, short against
// anything a target waits for from its initiator.
constexpr auto kHandBack = std::chrono::milliseconds(50);

class iscsi_adapter final : public host_adapter {
public:
    // Opens the session and scans the LUNs; nullptr and a message on failure.
    static std::unique_ptr<iscsi_adapter> open(const settings& s, std::string& error);
    ~iscsi_adapter() override;

    std::string identifier() const override { return ("iSCSI " + settings_.host).substr(0, 16); }
    int device_type(std::uint8_t target, std::uint8_t lun) override;
    void start(const command& cmd, completion done) override;
    void abort(std::uint64_t id) override;
    bool reset_device(std::uint8_t target, std::uint8_t lun) override;
    bool wait_prepare(int& fd, short& events) override;
    void wait_ready(short revents) override;

private:
    // A LUN reset the program's thread waits for, bounded.
    struct reset_wait {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        bool ok = false;
        void finish(bool result) {
            std::lock_guard<std::mutex> guard(m);
            finished = true;
            ok = result;
            cv.notify_all();
        }
    };
    // A command libiscsi holds.
    struct running {
        iscsi_adapter* self;
        std::uint64_t id;
        command cmd;
        completion done;
        scsi_task* task;
        bool abandoned = false;    // the program aborted it
    };
    struct reset_request {
        iscsi_adapter* self;
        std::shared_ptr<reset_wait> wait;
    };
    struct open_result {
        bool ok = false;
        std::string error;
    };

    explicit iscsi_adapter(const settings& s) : settings_(s) {}

    void wake();
    void run(std::promise<open_result>* opened);
    bool open_session(std::string& error);
    bool scan_luns(clock_type::time_point deadline, std::string& error);
    // Services the session until `finished` holds or the deadline passes;
    // false with a cause when the socket fails or time runs out.
    template <class Pred>
    bool pump(clock_type::time_point deadline, Pred finished, std::string& cause);
    void serve();
    // Runs the completions collected while `mutex_` was held; call without it.
    void complete_deferred();
    // These hold `mutex_`.
    bool submit(const command& cmd, completion& done);
    void flush_output();
    void cancel_abandoned();
    void session_lost(const std::string& cause);
    void take_back();
    void finish_all();
    std::string library_error() const;
    std::string socket_trouble(int fd, short revents) const;
    // iscsi_service() on one poll result; false with a cause when the
    // session's socket has failed.
    bool service(const pollfd& p, std::string& cause);

    static void on_connect(iscsi_context*, int status, void*, void* priv);
    static void on_login(iscsi_context*, int status, void*, void* priv);
    static void on_inquiry(iscsi_context*, int status, void* data, void* priv);
    static void on_command(iscsi_context*, int status, void* data, void* priv);
    static void on_abort_task(iscsi_context*, int, void*, void*) {}
    static void on_logout(iscsi_context*, int, void*, void* priv) {
        static_cast<iscsi_adapter*>(priv)->logout_done_ = true;
    }
    static void on_reset(iscsi_context*, int status, void* data, void* priv);

    const settings settings_;
    int types_[kLuns] = {-1, -1, -1, -1, -1, -1, -1, -1};  // written before open() returns

    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Guards the libiscsi context and everything below.  Completions run
    // without it.
    std::mutex mutex_;
    iscsi_context* ctx_ = nullptr;
    bool broken_ = false;
    int connect_status_ = -1;        // -1 until the connect callback has run
    int login_status_ = -1;
    bool logout_done_ = false;
    std::string callback_error_;     // libiscsi's text when connect or login failed
    unsigned inquiries_left_ = 0;
    std::uint8_t inquiry_data_[kLuns][kInquiryLength] = {};
    std::map<std::uint64_t, running*> running_;
    unsigned abandoned_ = 0;         // entries of running_ the program aborted
    std::vector<reset_request*> resets_;
    std::vector<std::pair<completion, result>> deferred_;  // finished, not yet told
    // Who polls the socket.  The event loop takes it back from the program
    // when a kHandBack has passed without a wait begun and none is running.
    enum class poller : std::uint8_t { loop, program };
    poller owner_ = poller::loop;
    bool program_waiting_ = false;
    unsigned program_waits_ = 0;    // waits begun, for the loop to compare
};

// ---- opening --------------------------------------------------------------

std::unique_ptr<iscsi_adapter> iscsi_adapter::open(const settings& s, std::string& error) {
    std::unique_ptr<iscsi_adapter> a(new iscsi_adapter(s));
    if (pipe2(a->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create the iSCSI event pipe: ") + std::strerror(errno);
        return nullptr;
    }
    std::promise<open_result> opened;
    std::future<open_result> result = opened.get_future();
    a->thread_ = std::thread([p = a.get(), &opened] { p->run(&opened); });
    open_result r = result.get();
    if (!r.ok) {
        a->thread_.join();
        error = iscsi::redact(r.error, s);
        return nullptr;
    }
    return a;
}

void iscsi_adapter::run(std::promise<open_result>* opened) {
    // The program's signals belong to its own thread; SIGPIPE from a socket
    // the target closed must not end the process (the write fails instead).
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    open_result r;
    r.ok = open_session(r.error);
    const bool ok = r.ok;
    opened->set_value(std::move(r));  // `opened` is gone after this
    if (ok) serve();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        finish_all();
        if (ok && !broken_) {
            // A polite end of the session; the target copes without one.
            std::string cause;
            if (iscsi_logout_async(ctx_, on_logout, this) == 0)
                pump(clock_type::now() + kLogoutTime, [this] { return logout_done_; }, cause);
        }
        if (ctx_ != nullptr) iscsi_destroy_context(ctx_);
        ctx_ = nullptr;
        for (reset_request* req : resets_) delete req;
        resets_.clear();
    }
    complete_deferred();
}

void iscsi_adapter::complete_deferred() {
    std::vector<std::pair<completion, result>> ready;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (deferred_.empty()) return;
        ready.swap(deferred_);
    }
    for (auto& [done, res] : ready) done(res);
}

std::string iscsi_adapter::library_error() const {
    const char* e = ctx_ != nullptr ? iscsi_get_error(ctx_) : nullptr;
    return e != nullptr && *e != '\0' ? e : "unknown error";
}

template <class Pred>
bool iscsi_adapter::pump(clock_type::time_point deadline, Pred finished, std::string& cause) {
    while (!finished()) {
        const auto now = clock_type::now();
        if (now >= deadline) {
            cause = "no answer within " + std::to_string(settings_.connect_timeout) + " s";
            return false;
        }
        const int wait_ms = int(std::min<long long>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        pollfd p{iscsi_get_fd(ctx_), short(iscsi_which_events(ctx_) | POLLRDHUP), 0};
        if (p.fd < 0) {
            cause = "the connection was closed";
            return false;
        }
        const int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno != EINTR) {
            cause = std::string("poll failed: ") + std::strerror(errno);
            return false;
        }
        if (n > 0 && !service(p, cause)) return false;
    }
    return true;
}

bool iscsi_adapter::open_session(std::string& error) {
    const std::string portal = settings_.portal();
    const auto deadline = clock_type::now() + std::chrono::seconds(settings_.connect_timeout);
    ctx_ = iscsi_create_context(settings_.initiator.c_str());
    if (ctx_ == nullptr) {
        error = "cannot create an iSCSI session for " + portal;
        return false;
    }
    iscsi_set_noautoreconnect(ctx_, 1);
    iscsi_set_reconnect_max_retries(ctx_, 0);
    if (iscsi_set_targetname(ctx_, settings_.target.c_str()) != 0 ||
        iscsi_set_session_type(ctx_, ISCSI_SESSION_NORMAL) != 0 ||
        iscsi_set_header_digest(ctx_, ISCSI_HEADER_DIGEST_NONE_CRC32C) != 0) {
        error = "cannot set up the iSCSI session for " + portal + ": " + library_error();
        return false;
    }
    if (!settings_.user.empty() &&
        iscsi_set_initiator_username_pwd(ctx_, settings_.user.c_str(), settings_.password.c_str()) != 0) {
        error = "cannot set the CHAP credentials for " + portal + ": " + library_error();
        return false;
    }
    if (!settings_.target_user.empty() &&
        iscsi_set_target_username_pwd(ctx_, settings_.target_user.c_str(), settings_.target_password.c_str()) != 0) {
        error = "cannot set the mutual CHAP credentials for " + portal + ": " + library_error();
        return false;
    }

    std::string cause;
    if (iscsi_connect_async(ctx_, portal.c_str(), on_connect, this) != 0) {
        error = "cannot connect to iSCSI portal " + portal + ": " + library_error();
        return false;
    }
    const bool answered = pump(deadline, [this] { return connect_status_ >= 0; }, cause);
    if (!answered || connect_status_ != SCSI_STATUS_GOOD) {
        error = "cannot connect to iSCSI portal " + portal + ": " + (cause.empty() ? callback_error_ : cause);
        return false;
    }
    if (iscsi_login_async(ctx_, on_login, this) != 0) {
        error = "cannot log in to iSCSI target " + settings_.target + " at " + portal + ": " + library_error();
        return false;
    }
    // A refused login is told by the callback, a broken connection by the
    // socket; the callback's text is the better one when there is one.
    const bool logged_in = pump(deadline, [this] { return login_status_ >= 0; }, cause);
    if (!logged_in || login_status_ != SCSI_STATUS_GOOD) {
        error = "login to iSCSI target " + settings_.target + " at " + portal + " failed: " +
                (!callback_error_.empty() ? callback_error_ : cause);
        return false;
    }
    return scan_luns(deadline, error);
}

bool iscsi_adapter::scan_luns(clock_type::time_point deadline, std::string& error) {
    // The program asks for device types again and again during its scan;
    // the answers are taken once, here, from each LUN's INQUIRY data.
    for (unsigned lun = 0; lun < kLuns; ++lun) {
        std::uint8_t cdb[6] = {scsi::op::kInquiry, 0, 0, 0, kInquiryLength, 0};
        scsi_task* task = scsi_create_task(sizeof cdb, cdb, SCSI_XFER_READ, kInquiryLength);
        if (task == nullptr) {
            error = "out of memory for the INQUIRY of LUN " + std::to_string(lun);
            return false;
        }
        scsi_task_add_data_in_buffer(task, kInquiryLength, inquiry_data_[lun]);
        if (iscsi_scsi_command_async(ctx_, int(lun), task, on_inquiry, nullptr, this) != 0) {
            scsi_free_scsi_task(task);
            error = "cannot send INQUIRY to LUN " + std::to_string(lun) + " of " + settings_.target + ": " +
                    library_error();
            return false;
        }
        ++inquiries_left_;
    }
    std::string cause;
    if (!pump(deadline, [this] { return inquiries_left_ == 0; }, cause)) {
        error = "no INQUIRY answer from iSCSI target " + settings_.target + " at " + settings_.portal() + ": " + cause;
        return false;
    }
    return true;
}

void iscsi_adapter::on_connect(iscsi_context*, int status, void*, void* priv) {
    auto* self = static_cast<iscsi_adapter*>(priv);
    // libiscsi calls this a second time when an established connection
    // fails; the event loop learns that from iscsi_service().
    if (self->connect_status_ >= 0) return;
    self->connect_status_ = status == SCSI_STATUS_GOOD ? SCSI_STATUS_GOOD : 1;
    if (status != SCSI_STATUS_GOOD) self->callback_error_ = self->library_error();
}

void iscsi_adapter::on_login(iscsi_context*, int status, void*, void* priv) {
    auto* self = static_cast<iscsi_adapter*>(priv);
    self->login_status_ = status == SCSI_STATUS_GOOD ? SCSI_STATUS_GOOD : 1;
    if (status != SCSI_STATUS_GOOD) self->callback_error_ = self->library_error();
}

void iscsi_adapter::on_inquiry(iscsi_context*, int status, void* data, void* priv) {
    auto* self = static_cast<iscsi_adapter*>(priv);
    auto* task = static_cast<scsi_task*>(data);
    if (task != nullptr) {
        const unsigned lun = task->lun;
        if (status == SCSI_STATUS_GOOD && lun < kLuns) {
            std::size_t got = kInquiryLength;
            if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW) got -= std::min<std::size_t>(task->residual, got);
            self->types_[lun] = iscsi::device_type_from_inquiry(self->inquiry_data_[lun], got);
        }
        scsi_free_scsi_task(task);
    }
    --self->inquiries_left_;
}

// ---- the event loop -------------------------------------------------------

void iscsi_adapter::wake() {
    const char byte = 0;
    // A full pipe already wakes the loop; nothing is lost by EAGAIN.
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
}

void iscsi_adapter::serve() {
    unsigned waits_seen = 0;
    while (!stop_.load()) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        // No timer of libiscsi's is in use; the idle wake-up is a safety net.
        auto timeout = std::chrono::milliseconds(kIdlePoll);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (owner_ == poller::program) {
                if (!program_waiting_ && program_waits_ == waits_seen) {
                    owner_ = poller::loop;
                } else {
                    waits_seen = program_waits_;
                    timeout = kHandBack;
                }
            }
            if (owner_ == poller::loop && !broken_) {
                const short events = short(iscsi_which_events(ctx_));
                fds[1] = {iscsi_get_fd(ctx_), short(events | POLLRDHUP), 0};
                if (fds[1].fd >= 0 && events != 0) count = 2;
            }
        }
        const int n = poll(fds, count, int(timeout.count()));
        if (n < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> guard(mutex_);
            session_lost(std::string("poll failed: ") + std::strerror(errno));
            continue;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The program may have taken the socket during the poll: what
            // the poll saw there is the program's now.
            if (owner_ == poller::loop) {
                std::string cause;
                if (n > 0 && count == 2 && !broken_ && fds[1].revents != 0 && !service(fds[1], cause))
                    session_lost(cause);
                cancel_abandoned();
            }
        }
        complete_deferred();
    }
}

// Hands one command to libiscsi; false (and `done` untouched) when it
// cannot be sent.
bool iscsi_adapter::submit(const command& cmd, completion& done) {
    if (broken_) return false;
    int dir = SCSI_XFER_NONE;
    if (cmd.data_len > 0 && cmd.dir == direction::in) dir = SCSI_XFER_READ;
    if (cmd.data_len > 0 && cmd.dir == direction::out) dir = SCSI_XFER_WRITE;
    std::uint8_t cdb[16];
    std::memcpy(cdb, cmd.cdb, sizeof cdb);
    scsi_task* task = scsi_create_task(cmd.cdb_len, cdb, dir, dir == SCSI_XFER_NONE ? 0 : int(cmd.data_len));
    if (task == nullptr) {
        std::fprintf(stderr, "SCSIMGR: iSCSI %s: out of memory for a command\n", settings_.portal().c_str());
        return false;
    }
    iscsi_data out{};
    if (dir == SCSI_XFER_READ) {
        // What the target does not fill reads as zeros: on CHECK CONDITION
        // libiscsi does not say how much data arrived before the sense.
        std::memset(cmd.data, 0, cmd.data_len);
        scsi_task_add_data_in_buffer(task, int(cmd.data_len), cmd.data);
    } else if (dir == SCSI_XFER_WRITE) {
        out.size = cmd.data_len;
        out.data = cmd.data;
    }
    auto* r = new running{this, cmd.id, cmd, std::move(done), task, false};
    if (iscsi_scsi_command_async(ctx_, cmd.target, task, on_command, dir == SCSI_XFER_WRITE ? &out : nullptr, r) != 0) {
        std::fprintf(stderr, "SCSIMGR: iSCSI %s: cannot send a command: %s\n", settings_.portal().c_str(),
                     iscsi::redact(library_error(), settings_).c_str());
        scsi_free_scsi_task(task);
        done = std::move(r->done);
        delete r;
        return false;
    }
    running_[cmd.id] = r;
    return true;
}

void iscsi_adapter::on_command(iscsi_context*, int status, void*, void* priv) {
    auto* r = static_cast<running*>(priv);
    scsi_task* task = r->task;
    result res;
    const std::uint32_t len = r->cmd.dir == direction::none ? 0 : r->cmd.data_len;
    switch (status) {
    case SCSI_STATUS_GOOD:
        res.outcome = result::kind::good;
        res.transferred = len;
        if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW)
            res.transferred -= std::uint32_t(std::min<std::size_t>(task->residual, len));
        break;
    case SCSI_STATUS_CHECK_CONDITION:
        res.outcome = result::kind::check_condition;
        res.target_status = scsi::status::kCheckCondition;
        res.sense_len = std::uint8_t(iscsi::extract_sense(
            task->datain.data, std::size_t(std::max(task->datain.size, 0)), res.sense, sizeof res.sense));
        // A short block ends with CHECK CONDITION and data: the residual
        // says how much of it arrived.  Whatever the sense data imply, only
        // these bytes are the block's; the program compares the two.
        res.transferred = len;
        if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW)
            res.transferred -= std::uint32_t(std::min<std::size_t>(task->residual, len));
        break;
    case SCSI_STATUS_CANCELLED:
        break;  // aborted or reset: the core has given the request up
    default:
        if (status > 0 && status < 0x100) res.target_status = std::uint8_t(status);
        break;
    }
    iscsi_adapter* self = r->self;
    self->running_.erase(r->id);
    if (r->abandoned) --self->abandoned_;
    scsi_free_scsi_task(task);
    self->deferred_.emplace_back(std::move(r->done), res);
    delete r;
}

void iscsi_adapter::on_reset(iscsi_context*, int status, void* data, void* priv) {
    auto* req = static_cast<reset_request*>(priv);
    auto& list = req->self->resets_;
    list.erase(std::remove(list.begin(), list.end(), req), list.end());
    const bool ok = status == SCSI_STATUS_GOOD && data != nullptr &&
                    *static_cast<std::uint32_t*>(data) == ISCSI_TMR_FUNC_COMPLETE;
    req->wait->finish(ok);
    delete req;
}

// What poll() says about a failing socket, in words for the operator;
// empty when it says nothing.  Taken before libiscsi reads the socket's
// error, because once libiscsi gives up, its own text only says that it
// will not reconnect.
std::string iscsi_adapter::socket_trouble(int fd, short revents) const {
    if (revents & POLLERR) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            return err == EPIPE ? "the target closed the connection" : std::strerror(err);
    }
    if (revents & (POLLHUP | POLLRDHUP)) return "the target closed the connection";
    return "";
}

bool iscsi_adapter::service(const pollfd& p, std::string& cause) {
    const std::string trouble = socket_trouble(p.fd, p.revents);
    if (iscsi_service(ctx_, p.revents) >= 0) return true;
    cause = trouble.empty() ? library_error() : trouble;
    return false;
}

// Writes what libiscsi has queued for the socket, as far as the socket
// takes it without waiting.
void iscsi_adapter::flush_output() {
    while (!broken_ && iscsi_out_queue_length(ctx_) > 0) {
        pollfd p{iscsi_get_fd(ctx_), POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return;
        std::string cause;
        if (!service(p, cause)) session_lost(cause);
    }
}

// Finishes the commands the program has given up.  A command is cancelled
// locally only once it is on the wire: libiscsi numbers commands as it
// queues them, and one dropped from its queue unsent would leave a gap in
// the numbering that the target waits on for ever.  Until then it stays,
// and so does its buffer (the core keeps it until `done`).  Once cancelled,
// data the target still sends for it lands in libiscsi's scratch buffers,
// never in the command's buffer.
void iscsi_adapter::cancel_abandoned() {
    if (abandoned_ == 0 || broken_) return;
    flush_output();
    if (broken_ || iscsi_out_queue_length(ctx_) > 0) return;
    std::vector<scsi_task*> tasks;
    for (const auto& [id, r] : running_)
        if (r->abandoned) tasks.push_back(r->task);
    for (scsi_task* task : tasks) iscsi_scsi_cancel_task(ctx_, task);  // on_command runs for each
}

void iscsi_adapter::session_lost(const std::string& cause) {
    if (broken_) return;
    broken_ = true;
    std::fprintf(stderr, "SCSIMGR: iSCSI connection to %s lost: %s; its requests fail from now on\n",
                 settings_.portal().c_str(), iscsi::redact(cause, settings_).c_str());
    finish_all();
}

// Every command and reset still held is finished as failed: at the end of
// the session, or when it broke.
void iscsi_adapter::finish_all() {
    if (ctx_ != nullptr && !running_.empty()) iscsi_scsi_cancel_all_tasks(ctx_);
    // Whatever libiscsi no longer knew about is finished here.
    while (!running_.empty()) {
        running* r = running_.begin()->second;
        running_.erase(running_.begin());
        if (r->abandoned) --abandoned_;
        scsi_free_scsi_task(r->task);
        deferred_.emplace_back(std::move(r->done), result{});
        delete r;
    }
    // A reset still unanswered fails now; its record stays until libiscsi
    // lets go of it (it answers pending task management even while the
    // context is destroyed).
    for (reset_request* req : resets_) req->wait->finish(false);
}

// ---- the program's side ---------------------------------------------------

iscsi_adapter::~iscsi_adapter() {
    if (thread_.joinable()) {
        stop_.store(true);
        wake();
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

int iscsi_adapter::device_type(std::uint8_t target, std::uint8_t lun) {
    if (lun != 0 || target >= kLuns) return -1;
    return types_[target];
}

void iscsi_adapter::start(const command& cmd, completion done) {
    bool sent = false;
    if (cmd.lun == 0 && cmd.target < kLuns) {
        std::lock_guard<std::mutex> guard(mutex_);
        sent = submit(cmd, done);
        if (sent) {
            flush_output();
            // What the socket did not take yet, its poller sends when it
            // can: the loop, or the program in its wait for this command.
            if (!broken_ && owner_ == poller::loop && iscsi_out_queue_length(ctx_) > 0) wake();
        }
    }
    complete_deferred();
    if (!sent) done(result{});
}

void iscsi_adapter::abort(std::uint64_t id) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = running_.find(id);
        if (it == running_.end() || it->second->abandoned) return;  // finished meanwhile
        it->second->abandoned = true;
        ++abandoned_;
        if (!broken_) iscsi_task_mgmt_abort_task_async(ctx_, it->second->task, on_abort_task, nullptr);
        cancel_abandoned();
        take_back();
        if (abandoned_ > 0 || (!broken_ && iscsi_out_queue_length(ctx_) > 0)) wake();
    }
    complete_deferred();
}

bool iscsi_adapter::reset_device(std::uint8_t target, std::uint8_t lun) {
    if (lun != 0 || target >= kLuns) return false;
    auto wait = std::make_shared<reset_wait>();
    bool sent = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // libiscsi cancels every command of the session locally before it
        // sends the reset: the same care as for an abort.
        flush_output();
        auto* req = broken_ ? nullptr : new reset_request{this, wait};
        if (req != nullptr && iscsi_task_mgmt_lun_reset_async(ctx_, target, on_reset, req) != 0) {
            delete req;
            req = nullptr;
        }
        if (req != nullptr) {
            sent = true;
            resets_.push_back(req);
            flush_output();
            take_back();  // the answer comes to the loop while this thread waits below
            if (!broken_ && iscsi_out_queue_length(ctx_) > 0) wake();
        }
    }
    complete_deferred();
    if (!sent) return false;
    std::unique_lock<std::mutex> guard(wait->m);
    wait->cv.wait_for(guard, std::chrono::seconds(settings_.connect_timeout), [&] { return wait->finished; });
    return wait->finished && wait->ok;
}

// Holds `mutex_`.
void iscsi_adapter::take_back() {
    if (owner_ == poller::loop) return;
    owner_ = poller::loop;
    wake();
}

bool iscsi_adapter::wait_prepare(int& fd, short& events) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (broken_) return false;
    fd = iscsi_get_fd(ctx_);
    if (fd < 0) return false;
    if (owner_ == poller::loop) {
        owner_ = poller::program;
        wake();  // the loop leaves the socket alone from its next poll on
    }
    program_waiting_ = true;
    ++program_waits_;
    events = short(iscsi_which_events(ctx_) | POLLRDHUP);
    return true;
}

void iscsi_adapter::wait_ready(short revents) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        program_waiting_ = false;
        std::string cause;
        if (revents != 0 && !broken_ && !service(pollfd{iscsi_get_fd(ctx_), 0, revents}, cause))
            session_lost(cause);
        cancel_abandoned();
    }
    complete_deferred();  // on this thread: the program sees its answer at once
}

}  // namespace

bool iscsi_backend(const std::string& argument, adapter_list& out, std::string& error) {
    settings s;
    if (!iscsi::parse_url(argument, s, error)) return false;
    if (!iscsi::apply_environment(s, [](const char* name) { return std::getenv(name); }, error)) return false;
    auto adapter = iscsi_adapter::open(s, error);
    if (!adapter) return false;
    out.push_back(std::move(adapter));
    return true;
}

}  // namespace scsimgr
