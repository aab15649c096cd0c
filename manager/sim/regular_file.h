// SPDX-License-Identifier: MIT
// Opening the files the emulated bus is made from (bus files and tape
// images) for reading, refusing anything but a regular file: a device such as
// /dev/zero never ends, a FIFO may never deliver, and a directory holds no
// bytes, so none of them can be checked from end to end before use.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

// Opens `path` read-only without waiting (a FIFO is refused, not waited on).
// Returns the descriptor and puts the file's size in `size`; -1 with a
// message naming the file and the cause.  `what` names the file's role in
// the messages ("the bus file"); empty for tape images.
int open_regular_file(const std::string& path, const std::string& what, std::uint64_t& size, std::string& error);

}  // namespace sim
