// The manager core.
//
// Safety of the program's memory is the core's job, not the back-ends':
// data moves through a bounce buffer of the core's, and a completion touches
// the program's request block and data buffer only under `lock`, and only
// while the request has not been aborted.  An abort takes the same lock, so
// once the abort entry call has returned nothing of the program's is written
// for that request again.
//
// Requests cost no allocation once the first few have run: a started
// command owns a slot (its state and bounce buffer) until its completion,
// and slots are kept for the next requests.  Slots are never freed, so a
// completion that arrives late still finds its own.
#include "manager/core.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/srb_layout.h"
#include "manager/sense_format.h"
#include "manager/trace.h"
#include "platform/idle.h"

namespace scsimgr {
namespace {

constexpr char kManagerName[] = "SCSI2TAP MANAGER";  // 16 characters
constexpr std::uint8_t kAdapterScsiId = 7;
// The program's data buffers are registered far regions of at most one
// segment, so a bounce buffer of this size holds any request's data.
constexpr std::size_t kBounceSize = 65536;

struct inflight {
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
    bool aborted = false;
    std::unique_ptr<std::uint8_t[]> bounce;
    std::size_t bounce_size = 0;
};

// A started request that has neither completed nor been aborted, by the
// address of its request block (what an abort names).
struct pending_entry {
    platform::far_ptr key;
    inflight* request;
};

std::mutex lock;  // guards everything below and every write into the program's memory
std::vector<pending_entry> pending;            // a few at most
std::vector<std::unique_ptr<inflight>> slots;  // every slot ever made
std::vector<inflight*> free_slots;             // those no started command owns
// Declared after what completions use, so that at exit the adapters (and
// their threads) go first.
adapter_list adapters;
std::uint64_t next_id = 1;

void store_status(std::uint8_t* block, std::uint8_t status) {
    std::atomic_ref<std::uint8_t>(block[srb::kStatus]).store(status, std::memory_order_release);
    platform::idle_signal();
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

// A slot in its initial state, with a bounce buffer of at least `size` bytes.
inflight* take_slot() {
    inflight* r;
    if (!free_slots.empty()) {
        r = free_slots.back();
        free_slots.pop_back();
        auto bounce = std::move(r->bounce);
        const std::size_t size = r->bounce_size;
        *r = inflight{};
        r->bounce = std::move(bounce);
        r->bounce_size = size;
    } else {
        slots.push_back(std::make_unique<inflight>());
        r = slots.back().get();
    }
    return r;
}

void give_slot(inflight* r) { free_slots.push_back(r); }

void fit_bounce(inflight* r, std::size_t size) {
    if (r->bounce && r->bounce_size >= size) return;
    r->bounce_size = std::max(size, kBounceSize);
    r->bounce = std::make_unique<std::uint8_t[]>(r->bounce_size);
}

// Takes a request off the pending list unless an abort already has.
void forget(const inflight* r) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->request == r) {
            pending.erase(it);
            return;
        }
    }
}

void complete(inflight* r, const result& res) {
    std::lock_guard<std::mutex> guard(lock);
    forget(r);
    if (r->aborted) {
        give_slot(r);
        return;
    }
    const std::uint32_t moved = std::min(res.transferred, r->data_len);
    if (r->dir == direction::in && r->data != nullptr) std::memcpy(r->data, r->bounce.get(), moved);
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
    std::uint8_t* const block = r->block;
    give_slot(r);
    store_status(block, status);
}

void execute(std::uint8_t* block, platform::far_ptr key) {
    std::unique_lock<std::mutex> guard(lock);
    const unsigned ha = block[srb::kAdapter];
    inflight* r = take_slot();
    r->adapter = ha;
    r->block = block;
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
    if (r->dir == direction::out) std::memcpy(r->bounce.get(), r->data, r->data_len);
    r->id = next_id++;
    bool replaced = false;  // the block posted again: an abort names the latest
    for (auto& p : pending) {
        if (p.key == key) {
            p.request = r;
            replaced = true;
            break;
        }
    }
    if (!replaced) pending.push_back(pending_entry{key, r});

    command cmd{};
    cmd.id = r->id;
    cmd.target = r->target;
    cmd.lun = block[srb::kExecLun];
    std::memcpy(cmd.cdb, r->cdb, r->cdb_len);
    cmd.cdb_len = r->cdb_len;
    cmd.dir = r->dir;
    cmd.data = r->bounce.get();
    cmd.data_len = r->data_len;
    host_adapter* a = adapters[ha].get();
    guard.unlock();
    // One pointer: the completion fits inside the function object.
    a->start(cmd, [r](const result& res) { complete(r, res); });
}

void abort_request(std::uint8_t* record) {
    const platform::far_ptr target = platform::far_load(record + srb::kAbortTarget);
    std::uint64_t id = 0;
    host_adapter* a = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->key != target) continue;
            inflight* r = it->request;
            r->aborted = true;
            pending.erase(it);
            // The slot may be completed and reused once the lock is gone.
            id = r->id;
            if (r->adapter < adapters.size()) a = adapters[r->adapter].get();
            trace_exec(*r, "aborted");
            break;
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
    case srb::kExecuteScsi:
        guard.unlock();
        execute(block, srb_address);
        return;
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
        pending.clear();
    }
    old.clear();  // adapters stop their threads outside the lock
}

void core_release() { core_adopt({}); }

}  // namespace scsimgr
