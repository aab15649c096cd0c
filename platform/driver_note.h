// SPDX-License-Identifier: MIT
// What a resident driver tells about itself once loaded, as DOS drivers left
// a note for programs to read: here the SCSI manager's configuration text,
// with any credentials already removed.  The program reads it for its
// machine-readable record and never reads the environment itself.
#pragma once
#include <string>
#include <string_view>

namespace platform {

void driver_note_set(std::string text);
// "" until a driver has left its note.
std::string driver_note();

// `text` with anything that looks like credentials ("USER:PASSWORD@",
// "USER%PASSWORD@", behind "//" or at the start when the scheme is
// mistyped) replaced by "***@".  Shared by every place that echoes a
// configuration text.
std::string redact_credentials(std::string_view text);

}  // namespace platform
