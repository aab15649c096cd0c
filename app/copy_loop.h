// SPDX-License-Identifier: MIT
// The copy loop and its finish: one read per pass, each block, tapemark and
// unreadable block into the image, run lines and events reported, then the
// end-of-medium word, the finish line, the optional log record, the final
// rewind and the closing line.  Never returns.
#pragma once

[[noreturn]] void copy_tape();
