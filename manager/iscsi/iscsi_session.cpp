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

// watch_silence() runs once per turn of serve(), so while the loop owns the socket this also
// bounds how late an unanswered wait is noticed: about a second.
constexpr auto kIdlePoll = std::chrono::milliseconds(1000);
constexpr auto kLogoutTime = std::chrono::seconds(2);
// Long against the program's time between two commands, short against
// anything a target waits for from its initiator.
constexpr auto kHandBack = std::chrono::milliseconds(50);
// The shortest silence after which a target is pinged (a quarter of the
// lost time-out when that is longer).
constexpr auto kPingAfter = std::chrono::seconds(1);

}  // namespace

// ---- opening and closing --------------------------------------------------

bool iscsi_session::open(std::string& error) {
    // Non-blocking at both ends: the loops that drain the pipe read until nothing is left and
    // would hang on a blocking one, and wake() must not stall a caller that holds the lock.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create the iSCSI event pipe: ") + std::strerror(errno);
        return false;
    }
    // The promise lives on this stack and the new thread fills it through a pointer. Waiting on
    // the future here keeps it alive until the outcome is set.
    std::promise<open_result> opened;
    std::future<open_result> result = opened.get_future();
    thread_ = std::thread([this, &opened] { run(&opened); });
    open_result r = result.get();
    if (!r.ok) {
        // After a failed open run() goes straight to its clean-up and ends, so this join is short.
        // The pipe stays open until close().
        thread_.join();
        error = iscsi::redact(r.error, settings_);
        return false;
    }
    return true;
}

void iscsi_session::close() {
    if (thread_.joinable()) {
        // Set before the wake-up, so that the loop, once out of its poll, finds the flag at the
        // top of its next turn.
        stop_.store(true);
        wake();
        thread_.join();
    }
    // Only after the join, as the session's thread polls and drains the pipe to its end. The -1
    // makes a second close(), such as the destructor's, do nothing.
    for (int& fd : wake_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

// The thread's whole life: open, report, serve, clean up. The clean-up also runs after a failed
// open, so the user gets session_ending(), session_closed() and a last session_released() even if
// session_ready() was never reached.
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
        // Held across the logout and the destruction, so the program's thread cannot use ctx_
        // while it is being taken down. session_released() follows outside the lock.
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

// Each round asks libiscsi afresh for its socket and events, since both can change as connect and
// login advance. The goal is tested before the clock, so an answer that has already arrived counts
// even when the deadline has passed.
bool iscsi_session::pump(clock_type::time_point deadline, const std::function<bool()>& finished, std::string& cause) {
    while (!finished()) {
        const auto now = clock_type::now();
        if (now >= deadline) {
            cause = "no answer within " + std::to_string(settings_.connect_timeout) + " s";
            return false;
        }
        // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left the wait is
        // 1 ms, not a spin on 0. With 5 s left it is cut to 100 ms, after which the goal and the
        // deadline are looked at again.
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

// Works on a local context and leaves ctx_ alone, so reconnect() can prepare a new one without the
// lock and install it afterwards. The caller owns the result.
iscsi_context* iscsi_session::make_context(std::string& error) {
    const std::string portal = settings_.portal();
    iscsi_context* ctx = iscsi_create_context(settings_.initiator.c_str());
    if (ctx == nullptr) {
        error = "cannot create an iSCSI session for " + portal;
        return nullptr;
    }
    // library_error() reads ctx_, which is not this context yet, so the text is fetched here, and
    // before the destruction that would take it away.
    auto fail = [&](const std::string& what) {
        const char* e = iscsi_get_error(ctx);
        error = what + portal + ": " + (e != nullptr && *e != '\0' ? e : "unknown error");
        iscsi_destroy_context(ctx);
        return nullptr;
    };
    iscsi_set_noautoreconnect(ctx, 1);
    iscsi_set_reconnect_max_retries(ctx, 0);
    if (iscsi_set_targetname(ctx, settings_.target.c_str()) != 0 ||
        iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL) != 0 ||
        iscsi_set_header_digest(ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C) != 0)
        return fail("cannot set up the iSCSI session for ");
    // Without a user name no CHAP credentials are set at all. The target's own name and password,
    // for mutual CHAP, are tested separately below.
    if (!settings_.user.empty() &&
        iscsi_set_initiator_username_pwd(ctx, settings_.user.c_str(), settings_.password.c_str()) != 0)
        return fail("cannot set the CHAP credentials for ");
    if (!settings_.target_user.empty() &&
        iscsi_set_target_username_pwd(ctx, settings_.target_user.c_str(), settings_.target_password.c_str()) != 0)
        return fail("cannot set the mutual CHAP credentials for ");
    return ctx;
}

// Needs ctx_ to be the new context already, because the callbacks read their error text through
// it. Connect and login share one deadline: if 10 s were allowed and connecting took 4, login has
// 6 left. On failure the context stays for the caller to destroy.
bool iscsi_session::login(clock_type::time_point deadline, std::string& error) {
    const std::string portal = settings_.portal();
    // reconnect() comes through here once per try. A status left from an earlier one would satisfy
    // pump() at once and make on_connect() ignore the new answer.
    connect_status_ = -1;
    login_status_ = -1;
    callback_error_.clear();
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
    return true;
}

// One deadline covers connecting, logging in and the user's session_ready(), so whatever the first
// steps use up is missing from the last. On failure run() destroys the context.
bool iscsi_session::open_session(std::string& error) {
    const auto deadline = clock_type::now() + std::chrono::seconds(settings_.connect_timeout);
    ctx_ = make_context(error);
    if (ctx_ == nullptr || !login(deadline, error)) return false;
    heard_ = clock_type::now();
    return user_.session_ready(deadline, error);
}

void iscsi_session::on_connect(iscsi_context*, int status, void*, void* priv) {
    auto* self = static_cast<iscsi_session*>(priv);
    // libiscsi calls this a second time when an established connection
    // fails; the event loop learns that from iscsi_service().
    if (self->connect_status_ >= 0) return;
    // Every failure becomes 1, which keeps -1 free to mean that no answer has come and lets
    // login() wait for a value of 0 or more.
    self->connect_status_ = status == SCSI_STATUS_GOOD ? SCSI_STATUS_GOOD : 1;
    if (status != SCSI_STATUS_GOOD) self->callback_error_ = self->library_error();
}

void iscsi_session::on_login(iscsi_context*, int status, void*, void* priv) {
    auto* self = static_cast<iscsi_session*>(priv);
    self->login_status_ = status == SCSI_STATUS_GOOD ? SCSI_STATUS_GOOD : 1;
    if (status != SCSI_STATUS_GOOD) self->callback_error_ = self->library_error();
}

// The status is ignored: however the logout ended, run() has nothing more to wait for.
void iscsi_session::on_logout(iscsi_context*, int, void*, void* priv) {
    static_cast<iscsi_session*>(priv)->logout_done_ = true;
}

// Even a failed ping clears the flag, so that another can be sent. It is service() that records a
// sign of life, when the socket has input.
void iscsi_session::on_ping(iscsi_context*, int, void*, void* priv) {
    static_cast<iscsi_session*>(priv)->ping_out_ = false;
}

// ---- a connection that fails ----------------------------------------------

void iscsi_session::sending() {
    // With something already awaited the clock keeps running: if a command sent at 0 s is
    // unanswered and another follows at 20 s, the silence still counts from 0. With an empty queue
    // it restarts, so an idle hour is not taken for silence.
    if (ctx_ != nullptr && iscsi_queue_length(ctx_) == 0) heard_ = clock_type::now();
}

void iscsi_session::watch_silence() {
    if (broken_ || ctx_ == nullptr) return;
    // libiscsi may have closed a failed socket on its own.
    if (iscsi_get_fd(ctx_) < 0) {
        lost("the connection was closed");
        return;
    }
    // A target that owes no answer may stay quiet for as long as it likes; it is neither pinged
    // nor given up.
    if (iscsi_queue_length(ctx_) == 0) return;
    const auto limit = std::chrono::seconds(settings_.lost_timeout);
    const auto silent = clock_type::now() - heard_;
    if (silent >= limit) {
        // Counted from heard_, the time for another login is already used up: with a limit of 30 s
        // and 30 s of silence lost() finds 0 s left and declares the session gone at once.
        lost("no answer for " + std::to_string(settings_.lost_timeout) + " s", heard_);
        return;
    }
    // A target that works on a long command (a rewind) still answers a
    // ping; one that answers nothing at all is the one given up.
    if (!ping_out_ && silent >= std::max<clock_type::duration>(kPingAfter, limit / 4) &&
        iscsi_nop_out_async(ctx_, on_ping, nullptr, 0, this) == 0) {
        ping_out_ = true;
        flush_output();
        if (!broken_ && output_pending()) wake();
    }
}

void iscsi_session::reconnect() {
    // Fixed once from the moment of failure, so failed tries do not extend it.
    const auto give_up = lost_at_ + std::chrono::seconds(settings_.lost_timeout);
    {
        // The old context goes first, under the lock, and session_closed() comes after it, when
        // libiscsi no longer refers to anything of the user's.
        std::lock_guard<std::mutex> guard(mutex_);
        if (ctx_ != nullptr) iscsi_destroy_context(ctx_);
        ctx_ = nullptr;
        user_.session_closed();
    }
    user_.session_released();
    std::string last_error;
    // The program's thread leaves ctx_ alone while the session is broken:
    // the logins below run without the lock.
    while (!stop_.load()) {
        const auto now = clock_type::now();
        if (now >= give_up) break;
        std::string error;
        iscsi_context* fresh = make_context(error);
        if (fresh != nullptr) {
            {
                // The lock covers only the change of pointer, as the program's thread may be
                // reading ctx_. broken_ stays true, so poll_prepare() still refuses the half-open
                // session.
                std::lock_guard<std::mutex> guard(mutex_);
                ctx_ = fresh;
            }
            // A try may not outlast the whole allowance: with 60 s in all and 10 s per connect,
            // one begun after 55 s gets only 5.
            const auto deadline = std::min(give_up, now + std::chrono::seconds(settings_.connect_timeout));
            if (login(deadline, error)) {
                std::lock_guard<std::mutex> guard(mutex_);
                // Cleared only after a complete login and in one locked step with the silence
                // clock, the ping flag and the owner. An old heard_ would count the outage as
                // silence of the new connection, and a ping_out_ left set would stop further
                // pings.
                broken_ = false;
                heard_ = clock_type::now();
                ping_out_ = false;
                trouble_.clear();
                // The program's last wait was for the old socket, so the loop starts as owner of
                // the new one.
                owner_ = poller::loop;
                const auto after = std::chrono::duration_cast<std::chrono::seconds>(heard_ - lost_at_).count();
                std::fprintf(stderr,
                             "SCSIMGR: iSCSI target %s at %s: logged in again after %lld s; the requests of the "
                             "lost connection ended unfinished\n",
                             settings_.target.c_str(), settings_.portal().c_str(), static_cast<long long>(after));
                user_.session_restored();
                return;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            iscsi_destroy_context(ctx_);
            ctx_ = nullptr;
        }
        last_error = error;
        // A second between two tries; close() ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock_type::now()).count();
        pollfd p{wake_[0], POLLIN, 0};
        if (left > 0 && poll(&p, 1, int(std::min<long long>(1000, left))) > 0) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // When close() ended the tries the session is not declared gone; run() goes on to
    // session_ending(), which fails what the user still holds.
    if (stop_.load()) return;
    gone_ = true;
    std::fprintf(stderr, "SCSIMGR: iSCSI target %s at %s did not come back within %d s%s%s; its requests fail from now on\n",
                 settings_.target.c_str(), settings_.portal().c_str(), settings_.lost_timeout,
                 last_error.empty() ? "" : ": ", iscsi::redact(last_error, settings_).c_str());
    user_.session_gone();
}

// ---- the event loop -------------------------------------------------------

void iscsi_session::wake() {
    const char byte = 0;
    // A full pipe already wakes the loop; nothing is lost by EAGAIN.
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
}

// Each turn settles who polls, polls without the lock, then serves under it. Once the session is
// gone the loop keeps turning on the pipe alone, still calling the user, until close() stops it.
void iscsi_session::serve() {
    unsigned waits_seen = 0;
    while (!stop_.load()) {
        bool relogin = false;
        {
            // Read under the lock because lost() can also be called from the program's thread.
            // reconnect() takes the lock itself, so it must be released before that call.
            std::lock_guard<std::mutex> guard(mutex_);
            relogin = broken_ && !gone_;
        }
        if (relogin) {
            reconnect();
            user_.session_released();
            continue;
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        // No timer of libiscsi's is in use; the idle wake-up is a safety net.
        auto timeout = std::chrono::milliseconds(kIdlePoll);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            watch_silence();
            if (owner_ == poller::program) {
                // The socket comes back only if no wait is running and none began since the last
                // turn. If 7 was seen and the count is now 8, the program waited in between, even
                // if that wait is over, and gets another turn of kHandBack.
                if (!program_waiting_ && program_waits_ == waits_seen) {
                    owner_ = poller::loop;
                } else {
                    waits_seen = program_waits_;
                    timeout = kHandBack;
                }
            }
            // broken_ is tested again because watch_silence() may just have given the connection
            // up.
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
                // Another thread may have called lost() during the poll, hence the second look at
                // broken_. session_served() follows even when the socket had nothing to say.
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

// Runs libiscsi's callbacks on the calling thread, inside iscsi_service(). Input is noted as a
// sign of life before it is parsed, so any traffic resets the silence, not just a finished answer.
bool iscsi_session::service(const pollfd& p, std::string& cause) {
    const std::string trouble = socket_trouble(p.fd, p.revents);
    if (p.revents & POLLIN) heard_ = clock_type::now();
    if (!trouble.empty()) trouble_ = trouble;
    if (iscsi_service(ctx_, p.revents) >= 0) return true;
    cause = trouble.empty() ? library_error() : trouble;
    return false;
}

bool iscsi_session::output_pending() const { return iscsi_out_queue_length(ctx_) > 0; }

// The zero time-out keeps this from ever waiting. It stops when the socket is full, and what is
// left goes out when the owner's poll reports POLLOUT. A closed socket (-1) makes poll() return 0
// and ends it too.
void iscsi_session::flush_output() {
    while (!broken_ && iscsi_out_queue_length(ctx_) > 0) {
        pollfd p{iscsi_get_fd(ctx_), POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return;
        std::string cause;
        if (!service(p, cause)) lost(cause);
    }
}

void iscsi_session::lost(const std::string& cause, clock_type::time_point since) {
    // The first report wins: a later one neither prints again nor moves lost_at_, from which the
    // time for logging in is counted.
    if (broken_) return;
    broken_ = true;
    lost_at_ = since;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                          since + std::chrono::seconds(settings_.lost_timeout) - clock_type::now())
                          .count();
    const std::string next =
        left > 0 ? "logging in again for up to " + std::to_string(left) + " s" : "its requests fail from now on";
    std::fprintf(stderr, "SCSIMGR: iSCSI connection to target %s at %s lost: %s; %s\n", settings_.target.c_str(),
                 settings_.portal().c_str(), iscsi::redact(cause, settings_).c_str(), next.c_str());
    // Comes before session_gone() on both paths, so the user always hears of the loss first. These
    // calls are made on the thread that found the failure, with the lock held.
    user_.session_lost();
    if (left > 0) {
        wake();  // the loop logs in again
        return;
    }
    gone_ = true;
    user_.session_gone();
}

// ---- the program's wait ---------------------------------------------------

void iscsi_session::take_back() {
    if (owner_ == poller::loop) return;
    owner_ = poller::loop;
    // The loop may be asleep on the pipe alone; it has to start a new turn to include the socket
    // in its poll.
    wake();
}

// Each true result must be followed by poll_ready(), with 0 if the poll timed out. Until then
// program_waiting_ stays set and keeps the loop from reclaiming the socket, however long the wait.
bool iscsi_session::poll_prepare(int& fd, short& events) {
    if (broken_) return false;
    fd = iscsi_get_fd(ctx_);
    if (fd < 0) return false;
    if (owner_ == poller::loop) {
        owner_ = poller::program;
        wake();  // the loop leaves the socket alone from its next poll on
    }
    program_waiting_ = true;
    // Compared only for equality, so wrapping round to 0 does no harm.
    ++program_waits_;
    events = short(iscsi_which_events(ctx_) | POLLRDHUP);
    return true;
}

void iscsi_session::poll_ready(short revents) {
    program_waiting_ = false;
    std::string cause;
    // The lock is free while the program polls, so the loop may have given the connection up
    // meanwhile; what poll saw is then dropped.
    if (revents != 0 && !broken_ && !service(pollfd{iscsi_get_fd(ctx_), 0, revents}, cause)) lost(cause);
}

}  // namespace scsimgr
