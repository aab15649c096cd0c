// SPDX-License-Identifier: MIT
#include "platform/dos.h"

#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Answers three DOS calls, chosen by the high byte of AX, for a small table of installed devices:
// open by name, IOCTL read and close. An open ties a free handle slot to a device's index, which
// the later calls look up again. One mutex guards both tables, but the devices' own functions are
// called on a copy with the mutex released. Success returns 0 and failure -1, with the result or
// error code in AX.
constexpr unsigned kMaxDevices = 4;
constexpr unsigned kMaxHandles = 8;
constexpr std::uint16_t kFirstHandle = 5;  // 0-4 are DOS's standard handles

// DOS error codes returned in AX with the carry flag set.
constexpr std::uint16_t kErrInvalidFunction = 1;
constexpr std::uint16_t kErrFileNotFound = 2;
constexpr std::uint16_t kErrTooManyOpen = 4;
constexpr std::uint16_t kErrInvalidHandle = 6;
constexpr std::uint16_t kErrAccessDenied = 5;

std::mutex lock;
dos_device devices[kMaxDevices];
unsigned device_count;
// Slot h stands for DOS handle kFirstHandle + h, so the slots cover handles 5 to 12; -1 marks a
// free one.
int handle_device[kMaxHandles] = {-1, -1, -1, -1, -1, -1, -1, -1};

int fail(std::uint16_t code, std::uint16_t* ax_out) {
    if (ax_out) *ax_out = code;
    return -1;
}

}  // namespace

void dos_install_device(const dos_device& dev) {
    std::lock_guard<std::mutex> guard(lock);
    for (unsigned i = 0; i < device_count; ++i) {
        // Replacing in place keeps the index, so handles already open on that name reach the new
        // entry.
        if (std::strcmp(devices[i].name, dev.name) == 0) {
            devices[i] = dev;
            return;
        }
    }
    // Once kMaxDevices are installed, a further name is ignored.
    if (device_count < kMaxDevices) devices[device_count++] = dev;
}

void dos_remove_devices() {
    std::lock_guard<std::mutex> guard(lock);
    device_count = 0;
    // The handles hold indices into the table just emptied, so they are freed with it.
    for (int& h : handle_device) h = -1;
}

int dos_call(std::uint16_t ax, std::uint16_t bx, std::uint16_t cx, far_ptr ds_dx,
             std::uint16_t* ax_out) {
    const std::uint8_t function = ax >> 8;
    const std::uint8_t sub = ax & 0xFF;
    switch (function) {
    case 0x3D: {  // open: DS:DX is an ASCIIZ name of at most 64 characters
        const char* name = nullptr;
        // The length grows by one byte at a time, so that no more memory is asked for than the
        // name and its NUL take up. The limit of 65 is 64 characters and the NUL.
        for (std::size_t len = 1; len <= 65 && name == nullptr; ++len) {
            auto* p = static_cast<const char*>(far_resolve(ds_dx, len));
            if (p == nullptr) return fail(kErrFileNotFound, ax_out);
            if (p[len - 1] == '\0') name = p;
        }
        if (name == nullptr) return fail(kErrFileNotFound, ax_out);
        int dev = -1;
        dos_device found{};
        {
            std::lock_guard<std::mutex> guard(lock);
            for (unsigned i = 0; i < device_count; ++i)
                if (std::strcmp(devices[i].name, name) == 0) dev = int(i), found = devices[i];
        }
        if (dev < 0) return fail(kErrFileNotFound, ax_out);
        // The low three bits of AL are the access mode, where 0 means reading.
        if (sub & 0x07) return fail(kErrAccessDenied, ax_out);  // devices open read-only here
        // The open hook runs outside the lock: a manager loads itself there.
        if (found.open && !found.open()) return fail(kErrFileNotFound, ax_out);
        // Taken again only now, so the slot is picked from the table as it stands after the hook.
        std::lock_guard<std::mutex> guard(lock);
        for (unsigned h = 0; h < kMaxHandles; ++h) {
            if (handle_device[h] < 0) {
                handle_device[h] = dev;
                if (ax_out) *ax_out = std::uint16_t(kFirstHandle + h);
                return 0;
            }
        }
        return fail(kErrTooManyOpen, ax_out);
    }
    case 0x44: {  // IOCTL
        if (sub != 0x02) return fail(kErrInvalidFunction, ax_out);
        dos_device dev{};
        {
            std::lock_guard<std::mutex> guard(lock);
            unsigned h = bx - kFirstHandle;
            // The first test catches handles below 5, whose subtraction wraps round; handle 13
            // gives slot 8 and fails the second.
            if (bx < kFirstHandle || h >= kMaxHandles || handle_device[h] < 0)
                return fail(kErrInvalidHandle, ax_out);
            // Copied out so that ioctl_read runs without the lock.
            dev = devices[handle_device[h]];
        }
        auto* buf = static_cast<std::uint8_t*>(far_resolve(ds_dx, cx));
        if (buf == nullptr || dev.ioctl_read == nullptr) return fail(kErrInvalidFunction, ax_out);
        int n = dev.ioctl_read(buf, cx);
        if (n < 0) return fail(kErrInvalidFunction, ax_out);
        // AX receives the count ioctl_read returned, which may differ from CX.
        if (ax_out) *ax_out = std::uint16_t(n);
        return 0;
    }
    case 0x3E: {  // close
        std::lock_guard<std::mutex> guard(lock);
        unsigned h = bx - kFirstHandle;
        if (bx < kFirstHandle || h >= kMaxHandles || handle_device[h] < 0)
            return fail(kErrInvalidHandle, ax_out);
        // Only the slot is freed; the device is not told of the close.
        handle_device[h] = -1;
        if (ax_out) *ax_out = 0;
        return 0;
    }
    default:
        return fail(kErrInvalidFunction, ax_out);
    }
}

}  // namespace platform
