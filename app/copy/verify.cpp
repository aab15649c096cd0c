// SPDX-License-Identifier: MIT
#include "app/copy/verify.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/log_lines.h"
#include "common/tap_reader.h"
#include "output/image.h"
#include "output/log.h"
#include "platform/share.h"
#include "scsi/block_read.h"
#include "scsi/discovery.h"
#include "scsi/fixed_read.h"
#include "scsi/position.h"
#include "scsi/ready.h"

namespace {

constexpr unsigned kDifferencesTold = 10;

void say(const std::string& line) { report_text(line.data(), line.size()); }

// Every difference is counted, but only the first ten are told: the eleventh raises the count to
// 11 and prints nothing.
void differs(recovery_counts& recovery, std::uint64_t block, log_lines::difference what) {
    if (++recovery.verify_differences <= kDifferencesTold) say(log_lines::verify_differs(block, what));
}

// Counted as a difference (the copy is not confirmed, and the status says
// so), but told as the image's own failure, not the tape's.
void unreadable_image(recovery_counts& recovery, std::uint64_t block, const tap::problem& why) {
    // Not held to kDifferencesTold: the pass ends after this, so it is told even when ten
    // differences came before.
    ++recovery.verify_differences;
    say(log_lines::verify_read_failed(block, why.error != 0 ? std::strerror(why.error) : "the file ended early"));
}

}  // namespace

void verify_copy(copy_context& c) {
    using log_lines::difference;
    const drive_entry& drive = c.drive.bus();
    recovery_counts& recovery = c.record.recovery;
    // Records still buffered must reach the file first, since its size is measured and its
    // contents read through a separate descriptor.
    image_flush();
    const int fd = platform::open_regular(image_name(), O_RDONLY);
    if (fd < 0) {
        // Returning here leaves the tape unmoved and the verify counts as they were.
        say(log_lines::verify_unreadable(image_name()));
        return;
    }
    say(log_lines::verifying());
    rewind_drive(drive);
    wait_until_ready(drive, wait_policy{nullptr, 0, nullptr, kReadyPauseMs});
    std::uint32_t request = kUsualRequest;
    // In the copy's own mode: a fixed-block copy is read again so.
    fixed_reader fixed;
    if (c.fixed.active()) fixed.start(c.fixed.block_length(), c.fixed.blocks_per_read());
    std::vector<std::uint8_t> recorded;
    // The image read back with the reader every tool uses: padded or not.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    tap::reader image(size < 0 ? 0 : std::uint64_t(size), tap::file(fd));
    std::uint64_t at = 0, block = 0;
    bool whole = true;
    for (;;) {
        tap::item it;
        tap::problem why;
        const tap::reader::step step = image.at(at, it, why);
        if (step == tap::reader::step::failed && why.cause == tap::problem::unreadable) {
            // The counter still stands at the items before this one: after four items it is 4, and
            // the failure is told at 5.
            unreadable_image(recovery, block + 1, why);
            whole = false;
            break;
        }
        if (step != tap::reader::step::item || it.what == tap::kind::end_of_medium) break;
        at = it.next;
        // One read for one image item, whatever its kind, keeps tape and image in step; an error
        // record uses up a read too.
        const read_result r = fixed.active() ? fixed.next(drive, c.buffer.b, request, c.drive.limits)
                                             : read_whole_block(drive, c.buffer.b, request, c.drive.limits);
        const int outcome = r.outcome;
        ++block;
        ++recovery.verify_items;
        // Nothing further can be compared, so the pass stops; the item is already in verify_items
        // and counts as one difference.
        if (outcome == kOutcomeNotReady || outcome == kOutcomeEndOfData) {
            differs(recovery, block, outcome == kOutcomeNotReady ? difference::not_ready : difference::tape_ends);
            whole = false;
            break;
        }
        if (it.what == tap::kind::tapemark) {
            if (outcome != kOutcomeTapemark) differs(recovery, block, difference::tapemark_in_image);
            continue;
        }
        // An unreadable block is what it was; reading it now proves nothing.
        if (it.what == tap::kind::error) continue;
        // The lengths must be found equal before bytes are compared, so that memcmp stays within
        // the length this read reported. A 512-byte image block against 1024 bytes on tape is told
        // as a length difference alone.
        if (outcome == kOutcomeTapemark) differs(recovery, block, difference::tapemark_on_tape);
        else if (outcome != kOutcomeData || r.note.kept_as_error())
            differs(recovery, block, difference::unreadable);
        else if (r.length != it.length) differs(recovery, block, difference::length);
        else {
            recorded.resize(it.length);
            std::uint32_t copied = 0;
            if (!image.data(it, it.length, recorded.data(), copied, why) && why.cause == tap::problem::unreadable) {
                unreadable_image(recovery, block, why);
                whole = false;
                break;
            }
            // A record that came back short differs without memcmp, which would otherwise compare
            // bytes not filled from the image.
            if (copied != it.length || std::memcmp(recorded.data(), c.buffer.b.data, it.length) != 0)
                differs(recovery, block, difference::bytes);
        }
    }
    ::close(fd);
    // True when no unreadable image, unready drive or early end of data cut the pass short, even
    // if items differed: 100 items with 3 differences still count as verified.
    recovery.verified = whole;
    say(log_lines::verified(recovery.verify_items, recovery.verify_differences));
}
