// The emulator's image reader, over the fuzzer's bytes as an image file,
// checked against tapcheck's walk of the same bytes: an image that tapcheck
// finds made of whole items must be a tape to the emulator, with the same
// items, read forwards and backwards.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_target.h"
#include "manager/sim/tape_image.h"
#include "tools/tapcheck/tap_walk.h"

FUZZ_TARGET(tape_image) {
    const int fd = memfd_create("fuzz.tap", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) break;
        done += std::size_t(w);
    }
    if (done != size) {
        close(fd);
        return 0;
    }

    sim::tape_image img;
    std::string error;
    const bool opened = img.open("/proc/self/fd/" + std::to_string(fd), error);
    std::uint64_t items = 0, at = 0;
    if (opened) {
        std::vector<std::uint8_t> buf(64 * 1024);
        while (true) {
            sim::tape_image::item it;
            FUZZ_CHECK(img.item_at(at, it, error));
            if (it.kind == sim::tape_image::item_kind::end) break;
            FUZZ_CHECK(it.next > at && it.next <= size);
            if (it.kind != sim::tape_image::item_kind::tapemark) {
                FUZZ_CHECK(it.next >= at + 8 + it.length);
                FUZZ_CHECK(img.read_data(it, std::uint32_t(buf.size()), buf.data(), error));
            }
            ++items;
            at = it.next;
        }
        FUZZ_CHECK(items == img.item_count());
        FUZZ_CHECK(at == img.end_offset());
        // Backwards from the end, the same items in reverse, down to the
        // beginning of the tape.
        std::uint64_t back = 0;
        while (true) {
            sim::tape_image::item it;
            FUZZ_CHECK(img.item_before(at, it, error));
            if (it.kind == sim::tape_image::item_kind::end) break;
            FUZZ_CHECK(it.next == at && it.offset < at);
            ++back;
            at = it.offset;
        }
        FUZZ_CHECK(at == 0 && back == items);
    } else {
        FUZZ_CHECK(!error.empty());
    }

    const tapcheck::walk_result r = tapcheck::walk_bytes(data, size);
    const bool whole = r.status == tapcheck::walk_result::sound || r.status == tapcheck::walk_result::unfinished;
    const bool mixed = r.problem.find("padded, but") != std::string::npos;
    if (whole) {
        FUZZ_CHECK(opened);
        FUZZ_CHECK(items == r.data_records + r.error_records + r.tapemarks);
        FUZZ_CHECK(img.end_offset() == (r.end_of_medium ? r.end_of_medium_offset : size));
    } else if (r.status == tapcheck::walk_result::damaged && !r.end_of_medium && !mixed) {
        // Damage before any end-of-medium word is damage to the tape.
        FUZZ_CHECK(!opened);
    }
    close(fd);
    return 0;
}
