// SPDX-License-Identifier: MIT
// The contract between the SCSI manager core and its back-ends.
//
// The core owns the ASPI side: it parses request blocks, keeps the program's
// buffers safe, writes sense data and the final status.  A back-end owns one
// host adapter's worth of devices and runs SCSI commands on them.
//
//  - device_type() and reset_device() are synchronous and run on the
//    program's thread.
//  - start() begins one command and returns at once or after finishing it.
//    The back-end calls `done` exactly once, from any thread, possibly before
//    start() returns.  The command's data buffer belongs to the core and stays
//    valid until `done` has been called, even after an abort.
//  - abort() asks the back-end to stop a started command; `done` is still
//    called for it later (its result is then discarded by the core).
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace scsimgr {

enum class direction : std::uint8_t { none, in, out };

struct command {
    std::uint64_t id;          // unique per started command, for abort()
    std::uint8_t target;       // 0-7 as the program addresses it
    std::uint8_t lun;          // as the program sends it (always 0)
    std::uint8_t cdb[16];
    std::uint8_t cdb_len;
    direction dir;
    std::uint8_t* data;        // core-owned bounce buffer
    std::uint32_t data_len;
};

struct result {
    enum class kind : std::uint8_t {
        good,             // GOOD status
        check_condition,  // CHECK CONDITION; sense[0..sense_len) holds the raw sense
        failed,           // anything else: transport error, BUSY, no device... no sense data
    };
    kind outcome = kind::failed;
    std::uint8_t target_status = 0;   // SCSI status byte as the target sent it
    std::uint8_t host_status = 0;     // ASPI host adapter status (0 = no error)
    std::uint8_t sense[32] = {};      // fixed (0x70/0x71) or descriptor (0x72/0x73) format
    std::uint8_t sense_len = 0;
    std::uint32_t transferred = 0;    // data bytes delivered into the bounce buffer, exactly
};

// The call-back that ends a command: any trivially copyable callable of one
// pointer's size (the core's holds its slot), stored inline, so that handing
// it on costs no allocation, goes in two registers, and calling it is one
// indirect call.
class completion {
public:
    completion() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, completion>>>
    completion(F f) {  // NOLINT: converting, as a call-back is passed
        static_assert(sizeof(F) <= sizeof store_ && alignof(F) <= alignof(void*) && std::is_trivially_copyable_v<F>,
                      "a completion holds at most one pointer, copied as bytes");
        ::new (static_cast<void*>(store_)) F(f);
        call_ = [](void* s, const result& r) { (*static_cast<F*>(s))(r); };
    }
    void operator()(const result& r) const { call_(store_, r); }
    explicit operator bool() const { return call_ != nullptr; }

private:
    void (*call_)(void*, const result&) = nullptr;
    alignas(void*) mutable unsigned char store_[sizeof(void*)] = {};
};

class host_adapter {
public:
    virtual ~host_adapter() = default;
    // Up to 16 characters, shown in the host adapter inquiry answer.
    virtual std::string identifier() const = 0;
    // Peripheral device type (0x00-0x1F) of target/lun, or -1 when nothing answers.
    virtual int device_type(std::uint8_t target, std::uint8_t lun) = 0;
    virtual void start(const command& cmd, completion done) = 0;
    virtual void abort(std::uint64_t id) = 0;
    // Resets one device; false when the reset was refused or failed.
    virtual bool reset_device(std::uint8_t target, std::uint8_t lun) = 0;
    // The longest data transfer one command may have, in bytes.
    virtual std::uint32_t max_transfer() const { return kDefaultMaxTransfer; }
    // The program's thread waiting for one of this adapter's commands on a
    // descriptor of the adapter's instead of the completion signal
    // (platform/idle.h): wait_prepare names it and its poll events, or
    // returns false (the default) to leave the wait to the signal;
    // wait_ready follows every wait_prepare that returned true, with what
    // poll saw (0 when the time ran out), and may call completions.
    virtual bool wait_prepare(int& /*fd*/, short& /*events*/) { return false; }
    virtual void wait_ready(short /*revents*/) {}
    static constexpr std::uint32_t kDefaultMaxTransfer = 0xFFFFFF;
};

using adapter_list = std::vector<std::unique_ptr<host_adapter>>;

// Builds the adapters of one SCSIMGR entry; on failure returns false and puts
// a message (naming the thing and the cause) in `error`.
using backend_factory = bool (*)(const std::string& argument, adapter_list& out, std::string& error);

}  // namespace scsimgr
