// SPDX-License-Identifier: MIT
// The console's one shared rule for a status line that is redrawn in place:
// whoever prints on the console first calls console_before_output, which
// lets the owner of such a line erase it.  Without a registered hook it is
// a single test.
#pragma once

namespace platform {

using console_hook = void (*)();
void console_set_before_output(console_hook hook);  // nullptr: none

extern console_hook console_before_output_hook;
inline void console_before_output() {
    if (console_before_output_hook != nullptr) console_before_output_hook();
}

}  // namespace platform
