// SPDX-License-Identifier: MIT
// File sharing, as DOS's SHARE kept it: a file that one part of the system
// reads as a tape (an emulated drive's image) is held here, and the program
// asks before it truncates a file, so a copy never destroys its own source.
#pragma once
#include <string>

namespace platform {

// Holds the file at `path` (by device and inode, so any name of it counts).
void share_hold(const std::string& path);
// Releases every file held (the manager unloaded).
void share_release_all();
// Whether the existing file at `path` is held; `holder` gets the name it
// was held by.
bool share_is_held(const std::string& path, std::string& holder);

}  // namespace platform
