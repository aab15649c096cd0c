// SPDX-License-Identifier: MIT
// The manager core.
//
// Safety of the program's memory is the core's job, not the back-ends':
// data moves through a bounce buffer of the core's, and a completion touches
// the program's request block and data buffer only after it has taken its
// request from running to completing, which an abort cannot undo; an abort
// takes a running request to aborted, or, finding it completing, waits until
// the completion has finished.  So once the abort entry call has returned
// nothing of the program's is written for that request again.
//
// Requests cost no allocation and no lock once the first few have run: a
// started command owns a slot (its state and bounce buffer) until its
// completion, which hands it back with one store, and slots are kept for the
// next requests.  Slots are never freed, so a completion that arrives late
// still finds its own.
//
// The program's thread makes the entry calls, one at a time, and installs
// the adapters (as a DOS program calls its manager, loaded at boot); the
// back-ends may complete on threads of their own.
#include "manager/core.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/srb_layout.h"
#include "manager/sense_format.h"
#include "manager/trace.h"
#include "platform/idle.h"

namespace scsimgr {
namespace {

constexpr char kManagerName[] = "SCSI2TAP MANAGER";  // 16 characters
constexpr std::uint8_t kAdapterScsiId = 7;
// Every slot's bounce buffer holds at least this much: the program's usual
// 65,000-byte READ and anything shorter.  A longer request (a long block read
// whole, up to platform::kFarHugeMax bytes) grows its slot's buffer to the
// request's length, and the slot keeps the larger buffer for later requests.
constexpr std::size_t kMinBounceSize = 65536;
constexpr std::size_t kPage = 4096;

// A slot's life: free -> filling (execute) -> running -> completing -> free,
// or running -> aborted -> free when the late completion comes.
enum slot_state : std::uint8_t { kFree, kFilling, kRunning, kCompleting, kAborted };

struct inflight {
    std::atomic<std::uint8_t> state{kFree};
    platform::far_ptr key = 0;    // the request block's far address: what an abort names
    std::uint64_t id;
    unsigned adapter;
    std::uint8_t target;
    std::uint8_t* block;          // the program's request block
    std::uint8_t* data;           // the program's data buffer (may be null)
    std::uint32_t data_len;
    direction dir;
    std::uint8_t* sense_area;
    std::uint8_t sense_alloc;
    std::uint8_t cdb[16];
    std::uint8_t cdb_len;
    std::uint8_t flags;
    std::unique_ptr<std::uint8_t[]> bounce_store;  // bounce_size + kPage bytes
    std::size_t bounce_size = 0;
    std::uint8_t* bounce = nullptr;  // inside bounce_store, see fit_bounce
};

constexpr unsigned kMaxSlots = 256;

std::mutex lock;  // serialises making slots, aborts and the change of adapters
// Made on demand, each published by the count; never freed.
std::unique_ptr<inflight> slots[kMaxSlots];
std::atomic<unsigned> slot_count{0};
unsigned next_slot = 0;  // where the search for a free slot starts
// Declared after what completions use, so that at exit the adapters (and
// their threads) go first.
adapter_list adapters;
std::uint64_t next_id = 1;

// The request a back-end's start() runs on this thread right now.  Its
// completion, when it comes before start() returns, is in the entry call
// that made the request, so no abort (another entry call) can meet it and
// its caller is not waiting yet: it needs neither the claim by
// compare-and-swap nor the idle signal.
thread_local const inflight* starting = nullptr;

// The request the program waits for between its polls: the latest it
// started (it waits for one at a time).  The program's thread alone uses
// these two.
const inflight* awaited = nullptr;
host_adapter* waiting_on = nullptr;  // between the source's prepare and ready

// The wait goes to the adapter that holds the request, when it offers a
// descriptor; otherwise, and for a request no longer running, to the
// completion signal.
bool source_prepare(int& fd, short& events) {
    const inflight* r = awaited;
    if (r == nullptr || r->state.load(std::memory_order_acquire) != kRunning || r->adapter >= adapters.size())
        return false;
    host_adapter* a = adapters[r->adapter].get();
    if (!a->wait_prepare(fd, events)) return false;
    waiting_on = a;
    return true;
}

void source_ready(short revents) {
    host_adapter* a = waiting_on;
    waiting_on = nullptr;
    a->wait_ready(revents);
}

constexpr platform::idle_source kWaitSource{source_prepare, source_ready};

void store_status(std::uint8_t* block, std::uint8_t status, bool signal = true) {
    std::atomic_ref<std::uint8_t>(block[srb::kStatus]).store(status, std::memory_order_release);
    if (signal) platform::idle_signal();
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void trace_exec(const inflight& r, const char* status) {
    if (!tracing()) return;
    char cdb[16 * 3 + 1] = "";
    std::size_t at = 0;
    for (unsigned i = 0; i < r.cdb_len; ++i)
        at += std::snprintf(cdb + at, sizeof cdb - at, i ? ".%02x" : "%02x", r.cdb[i]);
    trace("ha=%u target=%u exec cdb=%s flags=%02x len=%u status=%s\n", r.adapter, r.target, cdb,
          r.flags, r.data_len, status);
}

// Whether a command moves data from the host when the request flags leave the
// direction to the command itself.
bool writes_data(std::uint8_t opcode) {
    switch (opcode) {
    case 0x0A: case 0x15: case 0x18: case 0x1D: case 0x2A: case 0x2E: case 0x3B: case 0x4C: case 0x55:
        return true;
    default:
        return false;
    }
}

// A free slot, now filling, with its bounce buffer kept; null when all
// kMaxSlots are taken by commands that never ended.
inflight* take_slot() {
    const unsigned n = slot_count.load(std::memory_order_acquire);
    for (unsigned k = 0; k < n; ++k) {
        const unsigned i = (next_slot + k) % n;
        // Only the entry call moves a slot out of free: no compare-and-swap.
        if (slots[i]->state.load(std::memory_order_acquire) == kFree) {
            slots[i]->state.store(kFilling, std::memory_order_relaxed);
            next_slot = i;
            return slots[i].get();
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    const unsigned count = slot_count.load(std::memory_order_relaxed);
    if (count == kMaxSlots) return nullptr;
    slots[count] = std::make_unique<inflight>();
    slots[count]->state.store(kFilling, std::memory_order_relaxed);
    slot_count.store(count + 1, std::memory_order_release);
    next_slot = count;
    return slots[count].get();
}

void give_slot(inflight* r) { r->state.store(kFree, std::memory_order_release); }

// The bounce buffer starts at the program buffer's offset within a page.
// String moves (rep movsb, what memcpy uses for blocks) between addresses a
// few bytes apart modulo 4096 run an order of magnitude slower on some
// processors (AMD Zen: 64,000 bytes at 2.5 GB/s instead of 45): the copy
// into the program's buffer was half of a 64 KB copy's own thread.
void fit_bounce(inflight* r, std::size_t size) {
    if (!r->bounce_store || r->bounce_size < size) {
        r->bounce_size = std::max(size, kMinBounceSize);
        r->bounce_store = std::make_unique<std::uint8_t[]>(r->bounce_size + kPage);
    }
    const auto base = reinterpret_cast<std::uintptr_t>(r->bounce_store.get());
    const auto want = reinterpret_cast<std::uintptr_t>(r->data);
    r->bounce = r->bounce_store.get() + ((want - base) % kPage);
}

void complete(inflight* r, const result& res) {
    const bool inline_completion = starting == r;
    std::uint8_t expected = kRunning;
    if (inline_completion) r->state.store(kCompleting, std::memory_order_relaxed);
    else if (!r->state.compare_exchange_strong(expected, kCompleting, std::memory_order_acquire)) {
        give_slot(r);  // aborted: the program has given the request up
        return;
    }
    const std::uint32_t moved = std::min(res.transferred, r->data_len);
    if (r->dir == direction::in && r->data != nullptr) std::memcpy(r->data, r->bounce, moved);
    // The program compares what arrived with what the sense data imply.
    store_le32(r->block + srb::kExecDataLength, r->dir == direction::none ? 0 : moved);
    std::uint8_t status = srb::kComplete;
    if (res.outcome != result::kind::good) status = srb::kError;
    if (res.outcome == result::kind::check_condition) {
        std::uint8_t fixed[32];
        std::size_t n = to_fixed_sense(res.sense, res.sense_len, fixed, sizeof fixed);
        n = std::min<std::size_t>({n, r->sense_alloc, srb::kSenseAreaLength});
        std::memcpy(r->sense_area, fixed, n);
    }
    r->block[srb::kExecHostStatus] = res.host_status;
    r->block[srb::kExecTargetStatus] = res.target_status;
    if (tracing()) {
        char text[8];
        std::snprintf(text, sizeof text, "%02x", status);
        trace_exec(*r, text);
    }
    // The status first: an abort that finds the request completing waits
    // until it is there, so the program keeps it instead of "aborted".
    store_status(r->block, status, !inline_completion);
    give_slot(r);
}

void execute(std::uint8_t* block, platform::far_ptr key) {
    const unsigned ha = block[srb::kAdapter];
    inflight* r = take_slot();
    if (r == nullptr) {
        trace("ha=%u target=%u exec no free slot status=%02x\n", ha, block[srb::kExecTarget], srb::kInvalidRequest);
        store_status(block, srb::kInvalidRequest);
        return;
    }
    r->adapter = ha;
    r->block = block;
    r->key = key;
    r->data = nullptr;
    r->target = block[srb::kExecTarget];
    r->flags = block[srb::kFlags];
    r->cdb_len = block[srb::kExecCdbLength];
    r->data_len = get_le32(block + srb::kExecDataLength);
    r->sense_alloc = block[srb::kExecSenseLength];
    if (r->cdb_len != 6 && r->cdb_len != 10 && r->cdb_len != 12 && r->cdb_len != 16) {
        trace("ha=%u target=%u exec cdb-length=%u status=%02x\n", ha, r->target, r->cdb_len, srb::kInvalidRequest);
        give_slot(r);
        store_status(block, srb::kInvalidRequest);
        return;
    }
    std::memcpy(r->cdb, block + srb::kExecCdb, r->cdb_len);
    r->sense_area = block + srb::kExecCdb + r->cdb_len;
    if (ha >= adapters.size()) {
        trace_exec(*r, "81");
        give_slot(r);
        store_status(block, srb::kInvalidAdapter);
        return;
    }
    if (r->data_len > 0) {
        r->data = static_cast<std::uint8_t*>(
            platform::far_resolve(platform::far_load(block + srb::kExecDataAddress), r->data_len));
        if (r->data == nullptr) {
            trace_exec(*r, "80");
            give_slot(r);
            store_status(block, srb::kInvalidRequest);
            return;
        }
        if (r->flags & srb::kFlagDataIn) r->dir = direction::in;
        else if (r->flags & srb::kFlagDataOut) r->dir = direction::out;
        else r->dir = writes_data(r->cdb[0]) ? direction::out : direction::in;
    } else {
        r->dir = direction::none;
    }
    fit_bounce(r, r->data_len);
    if (r->dir == direction::out) std::memcpy(r->bounce, r->data, r->data_len);
    r->id = next_id++;

    command cmd;
    cmd.id = r->id;
    cmd.target = r->target;
    cmd.lun = block[srb::kExecLun];
    std::memcpy(cmd.cdb, r->cdb, r->cdb_len);
    cmd.cdb_len = r->cdb_len;
    cmd.dir = r->dir;
    cmd.data = r->bounce;
    cmd.data_len = r->data_len;
    host_adapter* a = adapters[ha].get();
    // From here an abort can find it, and the completion may come.
    r->state.store(kRunning, std::memory_order_release);
    starting = r;
    awaited = r;
    a->start(cmd, [r](const result& res) { complete(r, res); });
    starting = nullptr;
}

void abort_request(std::uint8_t* record) {
    const platform::far_ptr target = platform::far_load(record + srb::kAbortTarget);
    std::uint64_t id = 0;
    host_adapter* a = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A block posted again while its earlier request still runs: the
        // abort names the latest.
        inflight* latest = nullptr;
        const unsigned n = slot_count.load(std::memory_order_acquire);
        for (unsigned i = 0; i < n; ++i) {
            inflight* r = slots[i].get();
            const std::uint8_t s = r->state.load(std::memory_order_acquire);
            if ((s == kRunning || s == kCompleting) && r->key == target && (latest == nullptr || r->id > latest->id))
                latest = r;
        }
        if (latest != nullptr) {
            std::uint8_t expected = kRunning;
            if (latest->state.compare_exchange_strong(expected, kAborted, std::memory_order_acq_rel)) {
                // The slot is the late completion's to free from now on.
                id = latest->id;
                if (latest->adapter < adapters.size()) a = adapters[latest->adapter].get();
                trace_exec(*latest, "aborted");
            } else {
                // Completing: its status is about to be there and stands.
                while (latest->state.load(std::memory_order_acquire) == kCompleting) std::this_thread::yield();
            }
        }
        trace("ha=%u abort status=01\n", record[srb::kAdapter]);
        store_status(record, srb::kComplete);
    }
    if (a != nullptr) a->abort(id);
}

void entry(platform::far_ptr srb_address) {
    auto* head = static_cast<std::uint8_t*>(platform::far_resolve(srb_address, srb::kAbortRecordSize));
    if (head == nullptr) return;
    if (head[srb::kCommand] == srb::kAbortRequest) {
        abort_request(head);
        return;
    }
    auto* block = static_cast<std::uint8_t*>(platform::far_resolve(srb_address, srb::kClearBytes));
    if (block == nullptr) {
        store_status(head, srb::kInvalidRequest);
        return;
    }
    // The per-block path: no lock of the core's.
    if (block[srb::kCommand] == srb::kExecuteScsi) {
        execute(block, srb_address);
        return;
    }
    const unsigned ha = block[srb::kAdapter];
    std::unique_lock<std::mutex> guard(lock);
    const bool valid_adapter = ha < adapters.size();
    switch (block[srb::kCommand]) {
    case srb::kHostAdapterInquiry: {
        // Adapter 0 always answers, so that a manager without adapters can
        // say how many it has: none.
        if (!valid_adapter && ha != 0) {
            trace("ha=%u inquiry status=81\n", ha);
            store_status(block, srb::kInvalidAdapter);
            return;
        }
        block[srb::kInqAdapterCount] = std::uint8_t(adapters.size());
        block[srb::kInqAdapterId] = kAdapterScsiId;
        std::memcpy(block + srb::kInqManagerName, kManagerName, srb::kInqNameLength);
        std::memset(block + srb::kInqAdapterName, ' ', srb::kInqNameLength);
        std::memset(block + srb::kInqUnique, 0, 16);
        if (valid_adapter) {
            store_le32(block + srb::kInqMaxTransfer, adapters[ha]->max_transfer());
            std::string id = adapters[ha]->identifier();
            std::memcpy(block + srb::kInqAdapterName, id.data(), std::min<std::size_t>(id.size(), srb::kInqNameLength));
        }
        trace("ha=%u inquiry status=01 count=%zu\n", ha, adapters.size());
        store_status(block, srb::kComplete);
        return;
    }
    case srb::kGetDeviceType: {
        const std::uint8_t target = block[srb::kDevTarget], lun = block[srb::kDevLun];
        if (!valid_adapter) {
            trace("ha=%u target=%u devtype status=81\n", ha, target);
            store_status(block, srb::kInvalidAdapter);
            return;
        }
        host_adapter* a = adapters[ha].get();
        guard.unlock();
        int type = a->device_type(target, lun);
        guard.lock();
        if (type < 0) {
            trace("ha=%u target=%u devtype status=82\n", ha, target);
            store_status(block, srb::kNoDevice);
            return;
        }
        block[srb::kDevType] = std::uint8_t(type);
        trace("ha=%u target=%u devtype status=01 type=%02x\n", ha, target, unsigned(type));
        store_status(block, srb::kComplete);
        return;
    }
    case srb::kResetDevice: {
        const std::uint8_t target = block[srb::kResetTarget], lun = block[srb::kResetLun];
        if (!valid_adapter) {
            trace("ha=%u target=%u reset status=81\n", ha, target);
            store_status(block, srb::kInvalidAdapter);
            return;
        }
        host_adapter* a = adapters[ha].get();
        guard.unlock();
        bool ok = a->reset_device(target, lun);
        guard.lock();
        std::uint8_t status = ok ? srb::kComplete : srb::kError;
        trace("ha=%u target=%u reset status=%02x\n", ha, target, status);
        store_status(block, status);
        return;
    }
    default:
        trace("ha=%u request=%u status=80\n", ha, block[srb::kCommand]);
        store_status(block, srb::kInvalidRequest);
        return;
    }
}

}  // namespace

platform::far_ptr core_entry_point() { return platform::far_code(entry); }

void core_adopt(adapter_list list) {
    adapter_list old;
    {
        std::lock_guard<std::mutex> guard(lock);
        old = std::move(adapters);
        adapters = std::move(list);
        awaited = nullptr;
    }
    platform::idle_set_source(adapters.empty() ? nullptr : &kWaitSource);
    old.clear();  // adapters stop their threads outside the lock
}

void core_release() { core_adopt({}); }

}  // namespace scsimgr
