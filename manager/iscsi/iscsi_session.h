// SPDX-License-Identifier: MIT
// One iSCSI session through libiscsi: the context, its socket and the event
// loop that serves it, for the adapter (iscsi_adapter.h) that sends its
// commands on it.
//
// libiscsi contexts are not thread-safe: every library call is made under
// the session's mutex (lock()), the adapter's included.  The loop runs on
// the session's own thread (poll on the socket and on a wake-up pipe) and
// takes the answers in, the target's NOP-In pings among them; it also opens
// the session while open() waits, so that connect and login are bounded by
// the connect time-out and a refused login is reported before the program
// scans for drives.
//
// One thread at a time polls the socket, its owner.  The program's thread
// takes it in poll_prepare() when it waits for an answer, and keeps it from
// one command to the next; the loop takes it back once the program has not
// waited for a whole kHandBack (at an operator prompt, say), so that the
// session is still served then, and at once on take_back() (after an abort
// or a reset: what follows them comes while the program need not wait).
//
// libiscsi's automatic reconnection stays off: it would replay the commands
// in flight on the new session, and a replayed READ moves the tape one block
// further than the program believes.  A connection that fails (closed,
// reset, or a target silent for the settings' lost_timeout while something
// is awaited from it, pings included) is reported once on the error stream
// (lost()), and the loop logs in again with the same settings, for as long
// as lost_timeout allows from the failure (from the last sign of life for a
// silent target).  Meanwhile the user holds its requests; it hears whether
// the session came back (session_restored) or is gone for good
// (session_gone), and the error stream says which.
#pragma once
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "manager/iscsi/iscsi_settings.h"

struct iscsi_context;

namespace scsimgr {

// What the session calls on its user.  All on the session's thread; `hold`
// says whether the session's mutex is held.
class iscsi_session_user {
public:
    virtual ~iscsi_session_user() = default;
    // Once logged in, before open() returns; not held, as nothing else runs
    // yet.  False with a message ends the session and fails open().
    virtual bool session_ready(std::chrono::steady_clock::time_point deadline, std::string& error) = 0;
    // Held: the loop has served the socket (or found nothing to serve).
    virtual void session_served() = 0;
    // Held: the connection has failed; what it sent on it is given up and
    // waits for the outcome of logging in again.  The context is still
    // there, but no command may go on it.
    virtual void session_lost() = 0;
    // Held: logged in again on a fresh context.
    virtual void session_restored() = 0;
    // Held: the target did not come back in time; nothing will be sent again.
    virtual void session_gone() = 0;
    // Held: the session is ending; what it still holds fails.
    virtual void session_ending() = 0;
    // Held: a context is gone (the session's end, or a failed connection's
    // before the next login); libiscsi holds nothing of the user's now.
    virtual void session_closed() = 0;
    // Not held: after each turn of the loop and once at its end.
    virtual void session_released() = 0;
};

class iscsi_session {
public:
    using clock_type = std::chrono::steady_clock;

    iscsi_session(const iscsi::settings& s, iscsi_session_user& user) : settings_(s), user_(user) {}
    ~iscsi_session() { close(); }
    iscsi_session(const iscsi_session&) = delete;
    iscsi_session& operator=(const iscsi_session&) = delete;

    // Starts the thread, which connects and logs in; false and a message
    // (credentials redacted) when it could not.
    bool open(std::string& error);
    // Ends the loop, logs out and joins the thread; the user's session_*
    // calls are over when it returns.
    void close();

    const iscsi::settings& settings() const { return settings_; }

    // Everything below, but wake(), is called with lock() held.
    std::mutex& lock() { return mutex_; }
    iscsi_context* context() const { return ctx_; }
    // No usable connection: lost (logging in again, or gone).
    bool broken() const { return broken_; }
    // Lost for good: requests fail at once.
    bool gone() const { return gone_; }
    std::string library_error() const;
    // What the socket last said of a failure, in words; empty when nothing.
    const std::string& socket_trouble_seen() const { return trouble_; }
    // Whether libiscsi holds PDUs the socket has not taken yet.
    bool output_pending() const;
    // Writes what libiscsi has queued for the socket, as far as the socket
    // takes it without waiting.
    void flush_output();
    // Marks the connection failed and says so once; session_lost() follows,
    // and the loop logs in again.
    void lost(const std::string& cause, clock_type::time_point since = clock_type::now());
    // Before anything is sent that the target answers: starts the silence
    // the lost_timeout is measured by, when nothing was awaited yet.
    void sending();
    // Hands the socket back to the loop (if the program has it).
    void take_back();
    // Whether the loop polls the socket now.
    bool loop_polls() const { return owner_ == poller::loop; }
    // The program's wait: poll_prepare() takes the socket for the calling
    // thread and names it with its events (false: broken, no socket);
    // poll_ready() serves it with what poll saw.
    bool poll_prepare(int& fd, short& events);
    void poll_ready(short revents);
    // Services the session until `finished` holds or the deadline passes;
    // false with a cause when the socket fails or time runs out.  For the
    // session's thread while it opens or closes.
    bool pump(clock_type::time_point deadline, const std::function<bool()>& finished, std::string& cause);

    // Wakes the loop from its poll.  Any thread, lock held or not.
    void wake();

private:
    struct open_result {
        bool ok = false;
        std::string error;
    };

    void run(std::promise<open_result>* opened);
    bool open_session(std::string& error);
    // A context with the settings' names and credentials; null with a message.
    iscsi_context* make_context(std::string& error);
    // Connects and logs in ctx_ by `deadline`.
    bool login(clock_type::time_point deadline, std::string& error);
    // After lost(): logs in again until lost_timeout from lost_at_ has
    // passed; the user hears the outcome.  Takes the lock itself.
    void reconnect();
    // A silent target while something is awaited: pinged, then given up.
    void watch_silence();
    void serve();
    std::string socket_trouble(int fd, short revents) const;
    // iscsi_service() on one poll result; false with a cause when the
    // session's socket has failed.
    bool service(const pollfd& p, std::string& cause);

    static void on_connect(iscsi_context*, int status, void*, void* priv);
    static void on_login(iscsi_context*, int status, void*, void* priv);
    static void on_logout(iscsi_context*, int, void*, void* priv);
    static void on_ping(iscsi_context*, int, void*, void* priv);

    const iscsi::settings settings_;
    iscsi_session_user& user_;

    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Guards the libiscsi context and everything below.
    std::mutex mutex_;
    iscsi_context* ctx_ = nullptr;
    bool broken_ = false;
    bool gone_ = false;
    clock_type::time_point lost_at_{};  // the failure, or a silent target's last sign of life
    clock_type::time_point heard_{};    // the target's last word, or the start of the latest wait for one
    bool ping_out_ = false;
    std::string trouble_;               // the latest socket_trouble() that was not empty
    int connect_status_ = -1;        // -1 until the connect callback has run
    int login_status_ = -1;
    bool logout_done_ = false;
    std::string callback_error_;     // libiscsi's text when connect or login failed
    // Who polls the socket.  The loop takes it back from the program when a
    // kHandBack has passed without a wait begun and none is running.
    enum class poller : std::uint8_t { loop, program };
    poller owner_ = poller::loop;
    bool program_waiting_ = false;
    unsigned program_waits_ = 0;    // waits begun, for the loop to compare
};

}  // namespace scsimgr
