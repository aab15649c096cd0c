// SPDX-License-Identifier: MIT
// Real-mode style 4-byte addresses on a flat 64-bit machine.
//
// Request blocks carry segment:offset addresses (offset word first, then the
// segment word) for data buffers, for the request named by an abort, and for
// the manager's entry point.  To keep those byte layouts exact, every buffer
// the program hands to the manager is registered here under a 16-bit
// "segment"; the offset is the distance from the registered base.  A buffer
// of up to 64 KiB is reached at any offset inside it; a larger one (a tape
// block longer than 64 KiB) only from its base, as a huge pointer is.
//
// The table is process-wide and thread-safe; the manager resolves addresses
// on the program's thread inside its entry call.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

using far_ptr = std::uint32_t;  // segment in bits 16-31, offset in bits 0-15

// The largest region: the longest block a tape image can hold.
constexpr std::size_t kFarHugeMax = 0xFFFFFF;

// Address of [p, p + len): reuses a registered region that holds it, else
// registers a new one based at p.  Returns 0 when len exceeds kFarHugeMax
// or the table is full.
far_ptr far_address(const void* p, std::size_t len);

// The flat address of a far pointer, or nullptr unless [fp, fp + len) lies
// inside one registered region.
void* far_resolve(far_ptr fp, std::size_t len);

// Far code addresses: a function registered here is reached by far_call.
using far_function = void (*)(far_ptr arg);
far_ptr far_code(far_function fn);
// Calls the function behind `entry` with `arg`; returns false when `entry`
// names no registered function (nothing is called then).
bool far_call(far_ptr entry, far_ptr arg);

// The 4 bytes of a far pointer as stored in memory (offset word first,
// little-endian), and back.
void far_store(std::uint8_t* dst, far_ptr fp);
far_ptr far_load(const std::uint8_t* src);

}  // namespace platform
