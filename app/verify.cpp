// SPDX-License-Identifier: MIT
#include "app/verify.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/prepare.h"
#include "app/recovery_record.h"
#include "common/tap_format.h"
#include "output/image.h"
#include "output/log.h"
#include "scsi/block_read.h"
#include "scsi/discovery.h"
#include "scsi/position.h"

namespace {

// Limits the lines printed, not the count: differs goes on counting past it.
constexpr unsigned kDifferencesTold = 10;

// Fills all `n` bytes or returns false, continuing after short reads; the end of the file and a
// read error look the same to the caller. pread takes its own offset, so calls may jump about in
// the file.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, into + done, n - done, off_t(offset + done));
        if (r <= 0) return false;
        done += std::size_t(r);
    }
    return true;
}

// The count rises before the test, so the tenth difference is still told and the eleventh only
// counted.
void differs(std::uint64_t block, const char* what) {
    if (++recovery.verify_differences <= kDifferencesTold)
        report("\nVerify: block %llu differs: %s\n", static_cast<unsigned long long>(block), what);
}

}  // namespace

// Walks the image by its length words and reads one tape block for each item, so the two stay in
// step only by count: an extra block on the tape shifts every later comparison. The flush comes
// first because the image is read back through a descriptor of its own.
void verify_copy(int drive) {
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
    std::uint32_t request = kBlockBufferSize;
    std::vector<std::uint8_t> recorded;
    std::uint64_t at = 0, block = 0;
    std::uint8_t word[tap::kWordSize];
    bool whole = true;
    while (read_at(fd, at, word, sizeof word)) {
        const std::uint32_t w = tap::get_le32(word);
        if (w == tap::kEndOfMedium) break;
        // The flag bits are masked off so that an item marked as an error still gives a length to
        // step over.
        const std::uint32_t length = w & tap::kLengthMask;
        block_buffer buffer{block_buffer_data, block_buffer_size};
        std::uint32_t got = 0;
        block_note note{};
        const int outcome = read_whole_block(buffer, request, &got, drive, note);
        // Whatever buffer the read leaves behind is stored back before the memcmp below uses the
        // global pointer.
        block_buffer_data = buffer.data;
        block_buffer_size = buffer.size;
        ++block;
        ++recovery.verify_items;
        // No further block can be compared after either outcome, so the walk ends here and the
        // copy does not count as verified.
        if (outcome == kOutcomeNotReady || outcome == kOutcomeEndOfData) {
            differs(block, outcome == kOutcomeNotReady ? "the drive went not ready" : "the tape ends here");
            whole = false;
            break;
        }
        if (w == tap::kTapemark) {
            if (outcome != kOutcomeTapemark) differs(block, "a tapemark in the image, not on the tape");
            at += tap::kWordSize;
            continue;
        }
        // Moves on before any comparison, so the `continue` for an error item also lands on the
        // next one. A record of 1024 bytes with its two 4-byte words takes 1032.
        at += 2 * tap::kWordSize + length;
        // An unreadable block is what it was; reading it now proves nothing.
        if (w & tap::kErrorFlag) continue;
        if (outcome == kOutcomeTapemark) differs(block, "a tapemark on the tape");
        else if (outcome != kOutcomeData || note.what == block_note::incomplete) differs(block, "unreadable now");
        else if (got != length) differs(block, "another length");
        else {
            recorded.resize(length);
            // `at` is already behind the closing word, so going back one word and the length finds
            // the data: from 1032, that is offset 4.
            if (!read_at(fd, at - tap::kWordSize - length, recorded.data(), length) ||
                std::memcmp(recorded.data(), block_buffer_data, length) != 0)
                differs(block, "other bytes");
        }
    }
    ::close(fd);
    // Differences leave `whole` true, so this flag alone does not say that tape and image agree;
    // verify_differences does.
    recovery.verified = whole;
    report("\nVerified %llu blocks: %llu differences\n", static_cast<unsigned long long>(recovery.verify_items),
           static_cast<unsigned long long>(recovery.verify_differences));
}
