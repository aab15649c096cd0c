// SPDX-License-Identifier: MIT
#include "scsi/ready.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/console.h"

// Polls the drive until it is ready or the policy ends the wait. The policy is consulted only
// after a failed test, so a drive that is ready at the first test returns at once, with nothing
// printed.
wait_end wait_until_ready(const drive_entry& drive, const wait_policy& policy) {
    const std::int64_t start = policy.limit_seconds != 0 ? platform::clock_seconds() : 0;
    while (!unit_ready(drive)) {
        if (policy.line != nullptr) {
            std::fputs(policy.line, stdout);
            platform::console_wrote();
        }
        if (policy.stop != nullptr && policy.stop()) return wait_end::stopped;
        if (policy.limit_seconds != 0 && platform::clock_seconds() - start > policy.limit_seconds)
            return wait_end::limit;
        if (policy.pause_ms != 0 && platform::clock_is_real()) {
            // nanosleep wants less than a second in the nanoseconds: 1500 ms becomes 1 s and
            // 500000000 ns.
            const timespec pause{time_t(policy.pause_ms / 1000), long(policy.pause_ms % 1000) * 1'000'000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    return wait_end::ready;
}
