// SPDX-License-Identifier: MIT
#include "app/console/interrupt.h"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

#include "app/exit_status.h"
#include "platform/console.h"

namespace {
volatile std::sig_atomic_t received;
volatile std::sig_atomic_t finishing;

void on_signal(int sig) {
    if (received != 0 && finishing) ::_exit(exit_status::on_signal(sig));
    if (received == 0) received = sig;
}
}  // namespace

void interrupt_arm() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a comment line being typed ends at the signal.
    sa.sa_flags = 0;
    // A hang-up (the SSH session or the terminal went away) and a quit key
    // stop the copy the same way: the files are finished, not cut.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

void console_ignore_broken_pipe() {
    // A console nobody reads any more (a `| tee` that died) must not end
    // the copy: writes to it fail quietly, the image and log go on.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

int interrupt_signal() { return received; }

void interrupt_finishing() {
    // From here a second signal ends the program at once, without stdio's
    // exit: what the copy printed so far is out before that can happen.
    platform::console_push();
    finishing = 1;
}

void interrupt_reading() { finishing = 0; }
