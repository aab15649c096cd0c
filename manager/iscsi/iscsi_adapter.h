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
    void session_served() override { cancel_abandoned(); }
    void session_ending() override { finish_all(); }
    void session_closed() override;
    void session_released() override { complete_deferred(); }

    // Runs the completions collected while the session's lock was held;
    // call without it.
    void complete_deferred();
    // These hold the session's lock.
    bool submit(const command& cmd, completion& done);
    void cancel_abandoned();
    void finish_all();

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

    // Its thread calls the adapter: ~iscsi_adapter stops it before any of
    // the above goes.
    iscsi_session session_;
};

}  // namespace scsimgr
