// SPDX-License-Identifier: MIT
// The iSCSI back-end's host adapter: one per SCSIMGR entry, the target's
// LUNs 0-7 as target IDs 0-7, its commands, aborts and LUN resets sent on
// one iSCSI session (iscsi_session.h).
//
// The program's thread sends its commands, aborts and resets itself,
// straight onto the socket under the session's lock, so that a command
// costs no hand-over to another thread on its way out.  Completions run
// once that lock is released, on whichever thread took the answer in: the
// program, which polls for them, sends its next command at once and must
// not find the lock still taken (a wait for it costs more than the
// command's own trip to a target close by).  While the program waits for a
// command of this adapter's, its thread polls the session's socket itself
// (wait_prepare, wait_ready), so that the answer wakes one thread, not the
// session's loop and then the program.
//
// When the connection fails, the commands on it and those started while the
// session logs in again are held: they end once the outcome is known, all
// with status kError and no sense, and host status
// srb::kHostConnectionRestored (logged in again: the device's state is to
// be checked) or srb::kHostConnectionGone (not back in time; every later
// command ends so at once).  A connection lost while nothing was
// outstanding is told by the next command, which then is not sent.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/srb_layout.h"
#include "manager/adapter.h"
#include "manager/iscsi/iscsi_session.h"
#include "manager/iscsi/iscsi_settings.h"

struct scsi_task;

namespace scsimgr {

class iscsi_adapter final : public host_adapter, private iscsi_session_user {
public:
    // Opens the session and scans the LUNs; nullptr and a message on failure.
    static std::unique_ptr<iscsi_adapter> open(const iscsi::settings& s, std::string& error);
    ~iscsi_adapter() override;

    std::string identifier() const override { return ("iSCSI " + session_.settings().host).substr(0, 16); }
    int device_type(std::uint8_t target, std::uint8_t lun) override;
    void start(const command& cmd, completion done) override;
    void abort(std::uint64_t id) override;
    bool reset_device(std::uint8_t target, std::uint8_t lun) override;
    bool wait_prepare(int& fd, short& events) override;
    void wait_ready(short revents) override;

private:
    static constexpr unsigned kLuns = 8;  // LUNs 0-7 are target IDs 0-7
    static constexpr int kInquiryLength = 96;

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

    explicit iscsi_adapter(const iscsi::settings& s) : session_(s, *this) {}

    // The session's calls (iscsi_session_user).
    bool session_ready(std::chrono::steady_clock::time_point deadline, std::string& error) override;
    void session_served() override {
        note_transport();
        cancel_abandoned();
    }
    void session_lost() override;
    void session_restored() override;
    void session_gone() override { release_held(srb::kHostConnectionGone); }
    void session_ending() override { finish_all(); }
    void session_closed() override;
    void session_released() override { complete_deferred(); }

    // Runs the completions collected while the session's lock was held;
    // call without it.
    void complete_deferred();
    // These hold the session's lock.
    bool submit(const command& cmd, completion& done);
    void cancel_abandoned();
    // A command libiscsi failed for its transport: the connection is lost.
    void note_transport();
    void finish_all();
    // The held commands end with `host_status`.
    void release_held(std::uint8_t host_status);
    // Every command libiscsi holds is taken back from it: into held_ when
    // `hold`, else finished as failed.
    void take_back_all(bool hold);

    static void on_inquiry(iscsi_context*, int status, void* data, void* priv);
    static void on_command(iscsi_context*, int status, void* data, void* priv);
    static void on_abort_task(iscsi_context*, int, void*, void*) {}
    static void on_reset(iscsi_context*, int status, void* data, void* priv);

    int types_[kLuns] = {-1, -1, -1, -1, -1, -1, -1, -1};  // written before open() returns

    // Guarded by the session's lock.  Completions run without it.
    unsigned inquiries_left_ = 0;
    std::uint8_t inquiry_data_[kLuns][kInquiryLength] = {};
    std::map<std::uint64_t, running*> running_;
    unsigned abandoned_ = 0;         // entries of running_ the program aborted
    std::vector<reset_request*> resets_;
    std::vector<std::pair<completion, result>> deferred_;  // finished, not yet told
    // A lost connection's commands, until the session is back or gone.
    std::vector<completion> held_;
    bool holding_ = false;            // lost: commands ending now are held
    bool tell_restored_ = false;
    bool transport_failed_ = false;   // libiscsi failed a command for its connection
    bool own_cancel_ = false;         // the adapter cancels: those CANCELLED are its own      // logged in again with nothing held: the next command says so

    // Its thread calls the adapter: ~iscsi_adapter stops it before any of
    // the above goes.
    iscsi_session session_;
};

}  // namespace scsimgr
