// SPDX-License-Identifier: MIT
#include "app/copy/verify.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/tap_reader.h"
#include "output/image.h"
#include "output/log.h"
#include "scsi/block_read.h"
#include "scsi/discovery.h"
#include "scsi/position.h"

namespace {

constexpr unsigned kDifferencesTold = 10;

void differs(recovery_counts& recovery, std::uint64_t block, const char* what) {
    if (++recovery.verify_differences <= kDifferencesTold)
        report("\nVerify: block %llu differs: %s\n", static_cast<unsigned long long>(block), what);
}

}  // namespace

void verify_copy(copy_context& c) {
    const int drive = c.drive;
    recovery_counts& recovery = c.record.recovery;
    image_flush();
    const int fd = ::open(image_name(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report("\nVerify: %s cannot be read back -- not verified\n", image_name());
        return;
    }
    report("\nVerifying...\n");
    rewind_drive(drive);
    while (unit_ready(drive) != 0) {
    }
    std::uint32_t request = kUsualRequest;
    std::vector<std::uint8_t> recorded;
    // The image read back with the reader every tool uses: padded or not.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    tap::reader image(size < 0 ? 0 : std::uint64_t(size), tap::file(fd));
    std::uint64_t at = 0, block = 0;
    bool whole = true;
    for (;;) {
        tap::item it;
        tap::problem why;
        if (image.at(at, it, why) != tap::reader::step::item || it.what == tap::kind::end_of_medium) break;
        at = it.next;
        std::uint32_t got = 0;
        block_note note{};
        const int outcome = read_whole_block(c.buffer.b, request, &got, drive, note);
        ++block;
        ++recovery.verify_items;
        if (outcome == kOutcomeNotReady || outcome == kOutcomeEndOfData) {
            differs(recovery, block, outcome == kOutcomeNotReady ? "the drive went not ready" : "the tape ends here");
            whole = false;
            break;
        }
        if (it.what == tap::kind::tapemark) {
            if (outcome != kOutcomeTapemark) differs(recovery, block, "a tapemark in the image, not on the tape");
            continue;
        }
        // An unreadable block is what it was; reading it now proves nothing.
        if (it.what == tap::kind::error) continue;
        if (outcome == kOutcomeTapemark) differs(recovery, block, "a tapemark on the tape");
        else if (outcome != kOutcomeData || note.what == block_note::incomplete) differs(recovery, block, "unreadable now");
        else if (got != it.length) differs(recovery, block, "another length");
        else {
            recorded.resize(it.length);
            std::uint32_t copied = 0;
            if (!image.data(it, it.length, recorded.data(), copied, why) || copied != it.length ||
                std::memcmp(recorded.data(), c.buffer.b.data, it.length) != 0)
                differs(recovery, block, "other bytes");
        }
    }
    ::close(fd);
    recovery.verified = whole;
    report("\nVerified %llu blocks: %llu differences\n", static_cast<unsigned long long>(recovery.verify_items),
           static_cast<unsigned long long>(recovery.verify_differences));
}
