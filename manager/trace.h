// SPDX-License-Identifier: MIT
// The manager's request trace: one line per request it receives, appended
// to a file (the emulated bus turns it on from its bus file; tests read it).
// Safe from any thread; a line is written whole and flushed at once.
#pragma once
#include <string>

namespace scsimgr {

// Appends one line per request to `path` ("" stops tracing); false with a
// message naming the file and the cause when it cannot be opened.
bool set_trace_file(const std::string& path, std::string& error);

// Whether a trace file is open (lines cost nothing otherwise).
bool tracing();

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace scsimgr
