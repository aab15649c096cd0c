// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM, SIGHUP and SIGQUIT during the copy: the handler only
// notes the signal, the copy loop stops at its next check and runs the
// normal finish.  A second signal while finishing ends the program at once.
#pragma once

void interrupt_arm();          // from the moment both files exist
int interrupt_signal();        // the signal received, 0 when none
void interrupt_finishing();    // the finish has begun: a second signal ends the program
void interrupt_reading();      // a changer run's next tape: reading again
void console_ignore_broken_pipe();  // from start-up: a console nobody reads never stops the program
