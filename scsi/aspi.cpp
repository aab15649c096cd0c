// SPDX-License-Identifier: MIT
#include "scsi/aspi.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "common/scsi_defs.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/far.h"
#include "platform/idle.h"

namespace {

std::uint8_t shared_request[srb::kBlockSize];

constexpr std::int16_t kDefaultTimeout = 30;
constexpr char kManagerDevice[] = "SCSIMGR$";

// DOS functions, AX = function << 8 | subfunction or access mode.
constexpr std::uint16_t kDosOpenReadOnly = 0x3D00;
constexpr std::uint16_t kDosIoctlRead = 0x4402;
constexpr std::uint16_t kDosClose = 0x3E00;

std::int16_t manager_state = -1;             // -1 not bound, 0 bound
std::uint8_t manager_entry[4];               // offset word, then segment word
std::int16_t request_timeout = kDefaultTimeout;
std::int32_t request_start;                  // clock seconds at the latest hand-over
std::uint8_t abort_record[srb::kAbortRecordSize];
connection_news connections;

void call_manager(std::uint8_t* block, std::size_t size) {
    platform::far_call(platform::far_load(manager_entry), platform::far_address(block, size));
}

}  // namespace

std::uint8_t* request_block() { return shared_request; }

std::uint8_t request_status(const std::uint8_t* block) {
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(block[srb::kStatus]))
        .load(std::memory_order_acquire);
}

std::uint32_t transferred_bytes(const std::uint8_t* block) {
    const std::uint8_t* n = block + srb::kExecDataLength;
    return std::uint32_t(n[0]) | std::uint32_t(n[1]) << 8 | std::uint32_t(n[2]) << 16 | std::uint32_t(n[3]) << 24;
}

command_result result_of(const std::uint8_t* block) {
    command_result r;
    // The status first: the sense and the count are written before it.
    r.status = request_status(block);
    r.transferred = transferred_bytes(block);
    if (r.status == srb::kComplete) return r;
    const std::uint8_t* sense = block + srb::kExecCdb + block[srb::kExecCdbLength];
    std::memcpy(r.sense, sense, sizeof r.sense);
    r.has_sense = sense[scsi::sense::kResponse] != 0;
    r.flags = sense[scsi::sense::kFlagsKey];
    r.key = r.flags & scsi::sense::kKeyMask;
    r.asc = sense[scsi::sense::kAsc];
    r.ascq = sense[scsi::sense::kAscq];
    return r;
}

std::int16_t aspi_open() {
    manager_state = -1;
    std::uint16_t handle = 0;
    if (platform::dos_call(kDosOpenReadOnly, 0, 0, platform::far_address(kManagerDevice, sizeof kManagerDevice),
                           &handle) != 0)
        return 0;
    const int got = platform::dos_call(kDosIoctlRead, handle, sizeof manager_entry,
                                       platform::far_address(manager_entry, sizeof manager_entry), nullptr);
    platform::dos_call(kDosClose, handle, 0, 0, nullptr);
    if (got != 0) return 0;
    manager_state = 0;
    return 1;
}

std::int16_t aspi_post(std::uint8_t* block, std::uint8_t command, std::uint8_t adapter, std::uint8_t flags) {
    if (manager_state < 0) return -1;
    block[srb::kCommand] = command;
    block[srb::kStatus] = srb::kPending;
    block[srb::kAdapter] = adapter;
    block[srb::kFlags] = flags;
    std::memset(block + srb::kReserved, 0, 4);
    // The block is registered whole: it is the shared block or one as large.
    call_manager(block, srb::kClearBytes);
    request_start = std::int32_t(platform::clock_seconds());
    const bool wait = platform::clock_is_real();
    while (true) {
        // The ticket comes before the poll's status read: a completion in
        // between ends the wait at once.
        const std::uint32_t ticket = platform::idle_ticket();
        if (aspi_poll(block) != 1) break;
        if (wait) platform::idle_wait(ticket);
    }
    if (command == srb::kExecuteScsi && request_status(block) == srb::kError) {
        if (block[srb::kExecHostStatus] == srb::kHostConnectionRestored) ++connections.restored;
        if (block[srb::kExecHostStatus] == srb::kHostConnectionGone) ++connections.gone;
    }
    return request_status(block) == srb::kComplete ? 0 : -1;
}

std::int16_t aspi_poll(std::uint8_t* block) {
    if (manager_state < 0) return -1;
    if (request_status(block) != srb::kPending) return 0;
    // Only the low 16 bits of the elapsed time count, as a signed number, so
    // a clock set back keeps the request pending until it has caught up.
    const auto elapsed = std::int16_t(std::uint16_t(std::int32_t(platform::clock_seconds()) - request_start));
    if (elapsed < request_timeout) return 1;
    // It may have ended while the clock was read: then it is not given up.
    if (request_status(block) != srb::kPending) return 0;
    std::memset(abort_record, 0, sizeof abort_record);
    abort_record[srb::kCommand] = srb::kAbortRequest;
    abort_record[srb::kAdapter] = block[srb::kAdapter];
    platform::far_store(abort_record + srb::kAbortTarget, platform::far_address(block, srb::kClearBytes));
    call_manager(abort_record, sizeof abort_record);
    // A completion that landed before the abort took hold keeps its status:
    // the data and sense it delivered are the request's result.
    std::uint8_t expected = srb::kPending;
    if (!std::atomic_ref<std::uint8_t>(block[srb::kStatus])
             .compare_exchange_strong(expected, srb::kAborted, std::memory_order_acq_rel))
        return 0;
    return -1;
}

std::int16_t set_timeout(std::int16_t seconds) {
    request_timeout = seconds == 0 ? kDefaultTimeout : seconds;
    return request_timeout;
}

std::int16_t scsi_command(std::uint8_t* block, std::uint8_t opcode, std::uint8_t adapter, std::uint8_t flags,
                          std::uint8_t target, void* data, std::uint32_t length) {
    if (manager_state < 0) return -1;
    // By the operation code's group: 0 six bytes, 5 (MOVE MEDIUM, READ
    // ELEMENT STATUS) twelve, the rest ten.
    const std::uint8_t group = opcode >> 5;
    const std::uint8_t cdb_length = group == 0 ? 6 : group == 5 ? 12 : 10;
    block[srb::kExecTarget] = target;
    block[srb::kExecLun] = 0;
    block[srb::kExecDataLength + 0] = std::uint8_t(length);
    block[srb::kExecDataLength + 1] = std::uint8_t(length >> 8);
    block[srb::kExecDataLength + 2] = std::uint8_t(length >> 16);
    block[srb::kExecDataLength + 3] = std::uint8_t(length >> 24);
    block[srb::kExecSenseLength] = srb::kSenseAreaLength;
    platform::far_store(block + srb::kExecDataAddress, data ? platform::far_address(data, length) : 0);
    platform::far_store(block + srb::kExecLinkAddress, 0);
    block[srb::kExecCdbLength] = cdb_length;
    block[srb::kExecCdb] = opcode;
    return aspi_post(block, srb::kExecuteScsi, adapter, flags);
}

std::int16_t reset_device(std::uint8_t* block, std::uint8_t adapter, std::uint8_t target) {
    if (manager_state < 0) return -1;
    block[srb::kResetTarget] = target;
    block[srb::kResetLun] = 0;
    platform::far_store(block + srb::kResetPostAddress, 0);
    return aspi_post(block, srb::kResetDevice, adapter, 0);
}

std::uint8_t* sense_data(std::uint8_t* block) { return block + srb::kExecCdb + block[srb::kExecCdbLength]; }

namespace {
template <std::size_t... I>
void zero_words(std::uint8_t* p, std::index_sequence<I...>) {
    constexpr std::uint32_t zero = 0;
    (std::memcpy(p + 4 * I, &zero, 4), ...);
}
}  // namespace

void clear_request() {
    // Straight stores, which the compiler merges: a string store (what
    // memset of 100 bytes becomes) takes longer to start than these to end.
    static_assert(srb::kClearBytes % 4 == 0);
    zero_words(shared_request, std::make_index_sequence<srb::kClearBytes / 4>());
}

// The request layer's names for the shared big-endian accessors.
std::uint32_t get_be24(const std::uint8_t* p) { return scsi::get_be24(p); }
std::uint32_t get_be32(const std::uint8_t* p) { return scsi::get_be32(p); }
void put_be24(std::uint8_t* p, std::uint32_t value) { scsi::put_be24(p, value); }

connection_news connection_events() { return connections; }

void aspi_reset_state() {
    manager_state = -1;
    connections = {};
    std::memset(manager_entry, 0, sizeof manager_entry);
    request_timeout = kDefaultTimeout;
    request_start = 0;
    std::memset(shared_request, 0, sizeof shared_request);
}
