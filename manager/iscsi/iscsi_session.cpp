// SPDX-License-Identifier: MIT
#include "manager/iscsi/iscsi_session.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace scsimgr {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(1000);
constexpr auto kLogoutTime = std::chrono::seconds(2);
// Long against the program's time between two commands, short against
// anything a target waits for from its initiator.
constexpr auto kHandBack = std::chrono::milliseconds(50);

}  // namespace

// ---- opening and closing --------------------------------------------------

bool iscsi_session::open(std::string& error) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create the iSCSI event pipe: ") + std::strerror(errno);
        return false;
    }
    std::promise<open_result> opened;
    std::future<open_result> result = opened.get_future();
    thread_ = std::thread([this, &opened] { run(&opened); });
    open_result r = result.get();
    if (!r.ok) {
        thread_.join();
        error = iscsi::redact(r.error, settings_);
        return false;
    }
    return true;
}

void iscsi_session::close() {
    if (thread_.joinable()) {
        stop_.store(true);
        wake();
        thread_.join();
    }
    for (int& fd : wake_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

void iscsi_session::run(std::promise<open_result>* opened) {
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
        user_.session_ending();
        if (ok && !broken_) {
            // A polite end of the session; the target copes without one.
            std::string cause;
            if (iscsi_logout_async(ctx_, on_logout, this) == 0)
                pump(clock_type::now() + kLogoutTime, [this] { return logout_done_; }, cause);
        }
        if (ctx_ != nullptr) iscsi_destroy_context(ctx_);
        ctx_ = nullptr;
        user_.session_closed();
    }
    user_.session_released();
}

std::string iscsi_session::library_error() const {
    const char* e = ctx_ != nullptr ? iscsi_get_error(ctx_) : nullptr;
    return e != nullptr && *e != '\0' ? e : "unknown error";
}

bool iscsi_session::pump(clock_type::time_point deadline, const std::function<bool()>& finished, std::string& cause) {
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

bool iscsi_session::open_session(std::string& error) {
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
    return user_.session_ready(deadline, error);
}

void iscsi_session::on_connect(iscsi_context*, int status, void*, void* priv) {
    auto* self = static_cast<iscsi_session*>(priv);
    // libiscsi calls this a second time when an established connection
    // fails; the event loop learns that from iscsi_service().
    if (self->connect_status_ >= 0) return;
    self->connect_status_ = status == SCSI_STATUS_GOOD ? SCSI_STATUS_GOOD : 1;
    if (status != SCSI_STATUS_GOOD) self->callback_error_ = self->library_error();
}

void iscsi_session::on_login(iscsi_context*, int status, void*, void* priv) {
    auto* self = static_cast<iscsi_session*>(priv);
    self->login_status_ = status == SCSI_STATUS_GOOD ? SCSI_STATUS_GOOD : 1;
    if (status != SCSI_STATUS_GOOD) self->callback_error_ = self->library_error();
}

void iscsi_session::on_logout(iscsi_context*, int, void*, void* priv) {
    static_cast<iscsi_session*>(priv)->logout_done_ = true;
}

// ---- the event loop -------------------------------------------------------

void iscsi_session::wake() {
    const char byte = 0;
    // A full pipe already wakes the loop; nothing is lost by EAGAIN.
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
}

void iscsi_session::serve() {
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
            lost(std::string("poll failed: ") + std::strerror(errno));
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
                if (n > 0 && count == 2 && !broken_ && fds[1].revents != 0 && !service(fds[1], cause)) lost(cause);
                user_.session_served();
            }
        }
        user_.session_released();
    }
}

// What poll() says about a failing socket, in words for the operator;
// empty when it says nothing.  Taken before libiscsi reads the socket's
// error, because once libiscsi gives up, its own text only says that it
// will not reconnect.
std::string iscsi_session::socket_trouble(int fd, short revents) const {
    if (revents & POLLERR) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            return err == EPIPE ? "the target closed the connection" : std::strerror(err);
    }
    if (revents & (POLLHUP | POLLRDHUP)) return "the target closed the connection";
    return "";
}

bool iscsi_session::service(const pollfd& p, std::string& cause) {
    const std::string trouble = socket_trouble(p.fd, p.revents);
    if (iscsi_service(ctx_, p.revents) >= 0) return true;
    cause = trouble.empty() ? library_error() : trouble;
    return false;
}

bool iscsi_session::output_pending() const { return iscsi_out_queue_length(ctx_) > 0; }

void iscsi_session::flush_output() {
    while (!broken_ && iscsi_out_queue_length(ctx_) > 0) {
        pollfd p{iscsi_get_fd(ctx_), POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return;
        std::string cause;
        if (!service(p, cause)) lost(cause);
    }
}

void iscsi_session::lost(const std::string& cause) {
    if (broken_) return;
    broken_ = true;
    std::fprintf(stderr, "SCSIMGR: iSCSI connection to %s lost: %s; its requests fail from now on\n",
                 settings_.portal().c_str(), iscsi::redact(cause, settings_).c_str());
    user_.session_ending();
}

// ---- the program's wait ---------------------------------------------------

void iscsi_session::take_back() {
    if (owner_ == poller::loop) return;
    owner_ = poller::loop;
    wake();
}

bool iscsi_session::poll_prepare(int& fd, short& events) {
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

void iscsi_session::poll_ready(short revents) {
    program_waiting_ = false;
    std::string cause;
    if (revents != 0 && !broken_ && !service(pollfd{iscsi_get_fd(ctx_), 0, revents}, cause)) lost(cause);
}

}  // namespace scsimgr
