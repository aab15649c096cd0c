// SPDX-License-Identifier: MIT
#include "manager/iscsi/iscsi_adapter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "common/scsi_defs.h"
#include "manager/backends.h"

namespace scsimgr {

// ---- opening --------------------------------------------------------------

std::unique_ptr<iscsi_adapter> iscsi_adapter::open(const iscsi::settings& s, std::string& error) {
    std::unique_ptr<iscsi_adapter> a(new iscsi_adapter(s));
    if (!a->session_.open(error)) return nullptr;
    return a;
}

bool iscsi_adapter::session_ready(std::chrono::steady_clock::time_point deadline, std::string& error) {
    // The program asks for device types again and again during its scan;
    // the answers are taken once, here, from each LUN's INQUIRY data.
    const iscsi::settings& s = session_.settings();
    for (unsigned lun = 0; lun < kLuns; ++lun) {
        std::uint8_t cdb[6] = {scsi::op::kInquiry, 0, 0, 0, kInquiryLength, 0};
        scsi_task* task = scsi_create_task(sizeof cdb, cdb, SCSI_XFER_READ, kInquiryLength);
        if (task == nullptr) {
            error = "out of memory for the INQUIRY of LUN " + std::to_string(lun);
            return false;
        }
        scsi_task_add_data_in_buffer(task, kInquiryLength, inquiry_data_[lun]);
        if (iscsi_scsi_command_async(session_.context(), int(lun), task, on_inquiry, nullptr, this) != 0) {
            scsi_free_scsi_task(task);
            error = "cannot send INQUIRY to LUN " + std::to_string(lun) + " of " + s.target + ": " +
                    session_.library_error();
            return false;
        }
        ++inquiries_left_;
    }
    std::string cause;
    if (!session_.pump(deadline, [this] { return inquiries_left_ == 0; }, cause)) {
        error = "no INQUIRY answer from iSCSI target " + s.target + " at " + s.portal() + ": " + cause;
        return false;
    }
    return true;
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

// ---- commands and their answers -------------------------------------------

void iscsi_adapter::complete_deferred() {
    std::vector<std::pair<completion, result>> ready;
    {
        std::lock_guard<std::mutex> guard(session_.lock());
        if (deferred_.empty()) return;
        ready.swap(deferred_);
    }
    for (auto& [done, res] : ready) done(res);
}

// Hands one command to libiscsi; false (and `done` untouched) when it
// cannot be sent.
bool iscsi_adapter::submit(const command& cmd, completion& done) {
    if (session_.broken()) return false;
    int dir = SCSI_XFER_NONE;
    if (cmd.data_len > 0 && cmd.dir == direction::in) dir = SCSI_XFER_READ;
    if (cmd.data_len > 0 && cmd.dir == direction::out) dir = SCSI_XFER_WRITE;
    std::uint8_t cdb[16];
    std::memcpy(cdb, cmd.cdb, sizeof cdb);
    scsi_task* task = scsi_create_task(cmd.cdb_len, cdb, dir, dir == SCSI_XFER_NONE ? 0 : int(cmd.data_len));
    if (task == nullptr) {
        std::fprintf(stderr, "SCSIMGR: iSCSI %s: out of memory for a command\n", session_.settings().portal().c_str());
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
    session_.sending();
    if (iscsi_scsi_command_async(session_.context(), cmd.target, task, on_command,
                                 dir == SCSI_XFER_WRITE ? &out : nullptr, r) != 0) {
        // libiscsi refuses a command once its connection is down, which
        // it may have found before the session did.
        const std::string cause = "cannot send a command: " + session_.library_error();
        scsi_free_scsi_task(task);
        done = std::move(r->done);
        delete r;
        session_.lost(cause);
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
    // libiscsi cancels what it holds itself when it finds the connection
    // down; the session hears of it only afterwards (note_transport).
    const bool dropped = status == SCSI_STATUS_ERROR ||
                         (status == SCSI_STATUS_CANCELLED && !r->abandoned && !self->own_cancel_);
    if (dropped) self->transport_failed_ = true;
    if (self->holding_ || dropped) self->held_.push_back(std::move(r->done));
    else self->deferred_.emplace_back(std::move(r->done), res);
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

// Finishes the commands the program has given up.  A command is cancelled
// locally only once it is on the wire: libiscsi numbers commands as it
// queues them, and one dropped from its queue unsent would leave a gap in
// the numbering that the target waits on for ever.  Until then it stays,
// and so does its buffer (the core keeps it until `done`).  Once cancelled,
// data the target still sends for it lands in libiscsi's scratch buffers,
// never in the command's buffer.
void iscsi_adapter::cancel_abandoned() {
    if (abandoned_ == 0 || session_.broken()) return;
    session_.flush_output();
    if (session_.broken() || session_.output_pending()) return;
    std::vector<scsi_task*> tasks;
    for (const auto& [id, r] : running_)
        if (r->abandoned) tasks.push_back(r->task);
    own_cancel_ = true;
    for (scsi_task* task : tasks) iscsi_scsi_cancel_task(session_.context(), task);  // on_command runs for each
    own_cancel_ = false;
}

void iscsi_adapter::take_back_all(bool hold) {
    iscsi_context* ctx = session_.context();
    own_cancel_ = true;
    if (ctx != nullptr && !running_.empty()) iscsi_scsi_cancel_all_tasks(ctx);  // on_command runs for each
    own_cancel_ = false;
    // Whatever libiscsi no longer knew about is finished here.
    while (!running_.empty()) {
        running* r = running_.begin()->second;
        running_.erase(running_.begin());
        if (r->abandoned) --abandoned_;
        scsi_free_scsi_task(r->task);
        if (hold) held_.push_back(std::move(r->done));
        else deferred_.emplace_back(std::move(r->done), result{});
        delete r;
    }
    // A reset still unanswered fails now; its record stays until libiscsi
    // lets go of it (it answers pending task management even while the
    // context is destroyed).
    for (reset_request* req : resets_) req->wait->finish(false);
}

void iscsi_adapter::note_transport() {
    if (!transport_failed_ || session_.broken()) return;
    const std::string& seen = session_.socket_trouble_seen();
    session_.lost(!seen.empty() ? seen : "the connection failed: " + session_.library_error());
}

void iscsi_adapter::session_lost() {
    transport_failed_ = false;
    holding_ = true;
    take_back_all(true);
}

void iscsi_adapter::release_held(std::uint8_t host_status) {
    holding_ = false;
    result res;
    res.host_status = host_status;
    for (completion& done : held_) deferred_.emplace_back(std::move(done), res);
    held_.clear();
}

void iscsi_adapter::session_restored() {
    tell_restored_ = held_.empty();
    release_held(srb::kHostConnectionRestored);
}

// Every command and reset still held is finished as failed: at the end of
// the session.
void iscsi_adapter::finish_all() {
    take_back_all(false);
    holding_ = false;
    for (completion& done : held_) deferred_.emplace_back(std::move(done), result{});
    held_.clear();
}

void iscsi_adapter::session_closed() {
    for (reset_request* req : resets_) delete req;
    resets_.clear();
}

// ---- the program's side ---------------------------------------------------

iscsi_adapter::~iscsi_adapter() { session_.close(); }

int iscsi_adapter::device_type(std::uint8_t target, std::uint8_t lun) {
    if (lun != 0 || target >= kLuns) return -1;
    return types_[target];
}

void iscsi_adapter::start(const command& cmd, completion done) {
    bool sent = false;
    result failed;
    if (cmd.lun == 0 && cmd.target < kLuns) {
        std::lock_guard<std::mutex> guard(session_.lock());
        if (session_.gone()) {
            failed.host_status = srb::kHostConnectionGone;
        } else if (session_.broken()) {
            // Logging in again: it ends with the outcome, unsent.
            held_.push_back(std::move(done));
            sent = true;
        } else if (tell_restored_) {
            tell_restored_ = false;
            failed.host_status = srb::kHostConnectionRestored;
        } else {
            sent = submit(cmd, done);
            if (!sent && session_.broken()) {
                // Lost on the way out: held as the commands on the wire are.
                if (session_.gone()) {
                    failed.host_status = srb::kHostConnectionGone;
                } else {
                    held_.push_back(std::move(done));
                    sent = true;
                }
            }
        }
        if (sent) {
            session_.flush_output();
            note_transport();
            // What the socket did not take yet, its poller sends when it
            // can: the loop, or the program in its wait for this command.
            if (!session_.broken() && session_.loop_polls() && session_.output_pending()) session_.wake();
        }
    }
    complete_deferred();
    if (!sent) done(failed);
}

void iscsi_adapter::abort(std::uint64_t id) {
    {
        std::lock_guard<std::mutex> guard(session_.lock());
        auto it = running_.find(id);
        if (it == running_.end() || it->second->abandoned) return;  // finished meanwhile
        it->second->abandoned = true;
        ++abandoned_;
        if (!session_.broken()) {
            session_.sending();
            iscsi_task_mgmt_abort_task_async(session_.context(), it->second->task, on_abort_task, nullptr);
        }
        cancel_abandoned();
        session_.take_back();
        if (abandoned_ > 0 || (!session_.broken() && session_.output_pending())) session_.wake();
    }
    complete_deferred();
}

bool iscsi_adapter::reset_device(std::uint8_t target, std::uint8_t lun) {
    if (lun != 0 || target >= kLuns) return false;
    auto wait = std::make_shared<reset_wait>();
    bool sent = false;
    {
        std::lock_guard<std::mutex> guard(session_.lock());
        // libiscsi cancels every command of the session locally before it
        // sends the reset: the same care as for an abort.
        session_.flush_output();
        auto* req = session_.broken() ? nullptr : new reset_request{this, wait};
        if (req != nullptr) session_.sending();
        own_cancel_ = true;
        if (req != nullptr && iscsi_task_mgmt_lun_reset_async(session_.context(), target, on_reset, req) != 0) {
            delete req;
            req = nullptr;
        }
        own_cancel_ = false;
        if (req != nullptr) {
            sent = true;
            resets_.push_back(req);
            session_.flush_output();
            session_.take_back();  // the answer comes to the loop while this thread waits below
            if (!session_.broken() && session_.output_pending()) session_.wake();
        }
    }
    complete_deferred();
    if (!sent) return false;
    std::unique_lock<std::mutex> guard(wait->m);
    wait->cv.wait_for(guard, std::chrono::seconds(session_.settings().connect_timeout),
                      [&] { return wait->finished; });
    return wait->finished && wait->ok;
}

bool iscsi_adapter::wait_prepare(int& fd, short& events) {
    std::lock_guard<std::mutex> guard(session_.lock());
    return session_.poll_prepare(fd, events);
}

void iscsi_adapter::wait_ready(short revents) {
    {
        std::lock_guard<std::mutex> guard(session_.lock());
        session_.poll_ready(revents);
        note_transport();
        cancel_abandoned();
    }
    complete_deferred();  // on this thread: the program sees its answer at once
}

bool iscsi_backend(const std::string& argument, adapter_list& out, std::string& error) {
    iscsi::settings s;
    if (!iscsi::parse_url(argument, s, error)) return false;
    if (!iscsi::apply_environment(s, [](const char* name) { return std::getenv(name); }, error)) return false;
    auto adapter = iscsi_adapter::open(s, error);
    if (!adapter) return false;
    out.push_back(std::move(adapter));
    return true;
}

}  // namespace scsimgr
