/*
 * Keeps the first SIGINT or SIGTERM for the copy to poll, and lets a later one end the process
 * once finishing has begun.
 */
#include "app/interrupt.h"

#include <csignal>
#include <unistd.h>

#include "app/exit_status.h"

namespace {
volatile std::sig_atomic_t received;
volatile std::sig_atomic_t finishing;

void on_signal(int sig) {
    // _exit may be called from a signal handler; std::exit may not.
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
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int interrupt_signal() { return received; }

void interrupt_finishing() { finishing = 1; }
