// SPDX-License-Identifier: MIT
#include "platform/console.h"

namespace platform {

console_hook console_before_output_hook;

void console_set_before_output(console_hook hook) { console_before_output_hook = hook; }

}  // namespace platform
