// SPDX-License-Identifier: MIT
// The console text the program prints before its scan.
#pragma once
#include <string>

namespace e2e {

// For the program name derived from argument 0.
inline std::string banner(const std::string& program_name) {
    return "\n                     " + program_name +
           " - Read SCSI Tape to TAP file\n\n"
           "Copies every block of a tape in a SCSI tape drive into a SIMH tape image.\n"
           "Unreadable blocks and tapemarks are kept in the image and named in the log.\n"
           "\n";
}

}  // namespace e2e
