// SPDX-License-Identifier: MIT
// The emulator's image reader, over the fuzzer's bytes as an image file,
// checked against the plain reading of the same bytes in memory
// (tests/support/tap_oracle.h): the emulator takes exactly the images that reading finds
// whole, with the same items and data, read forwards and backwards.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "manager/sim/tape_image.h"
#include "tests/support/tap_oracle.h"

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
    const oracle::tape want = oracle::read(data, size);
    FUZZ_CHECK(opened == want.whole);
    if (opened) {
        FUZZ_CHECK(img.item_count() == want.items.size());
        FUZZ_CHECK(img.end_offset() == want.end);
        std::vector<std::uint8_t> buf(64 * 1024);
        auto same = [&](const sim::tape_image::item& it, const oracle::item& o) {
            using k = sim::tape_image::item_kind;
            FUZZ_CHECK(it.kind == (o.what == oracle::kind::data ? k::data : o.what == oracle::kind::error ? k::bad : k::tapemark));
            FUZZ_CHECK(it.offset == o.offset && it.next == o.next && it.length == o.length);
            if (it.kind == k::tapemark) return;
            std::uint32_t copied = 0;
            FUZZ_CHECK(img.read_data(it, std::uint32_t(buf.size()), buf.data(), error, &copied));
            FUZZ_CHECK(copied == std::min<std::size_t>(it.length, buf.size()));
            FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + copied, data + it.offset + 4));
        };
        std::uint64_t at = 0;
        for (const oracle::item& o : want.items) {
            sim::tape_image::item it;
            FUZZ_CHECK(img.item_at(at, it, error));
            same(it, o);
            at = it.next;
        }
        sim::tape_image::item it;
        FUZZ_CHECK(img.item_at(at, it, error) && it.kind == sim::tape_image::item_kind::end);
        // Backwards from the end, the same items in reverse, down to the
        // beginning of the tape.
        for (std::size_t i = want.items.size(); i-- > 0;) {
            FUZZ_CHECK(img.item_before(at, it, error));
            same(it, want.items[i]);
            at = it.offset;
        }
        FUZZ_CHECK(img.item_before(at, it, error) && at == 0 && it.kind == sim::tape_image::item_kind::end);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    close(fd);
    return 0;
}
