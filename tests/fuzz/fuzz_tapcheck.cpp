// SPDX-License-Identifier: MIT
// tapcheck's walk over the fuzzer's bytes as an image, checked against the
// plain reading of the same bytes in memory (tests/support/tap_oracle.h).
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "tests/support/tap_oracle.h"
#include "tools/tapcheck/tap_walk.h"

FUZZ_TARGET(tapcheck) {
    std::vector<std::string> lines;
    const tapcheck::walk_result r = tapcheck::walk_bytes(data, size, &lines);
    using tapcheck::walk_result;
    switch (r.status) {
    case walk_result::sound:
        FUZZ_CHECK(r.end_of_medium && r.whole_end == size);
        break;
    case walk_result::unfinished:
        FUZZ_CHECK(!r.end_of_medium && r.whole_end == size);
        break;
    case walk_result::damaged: {
        FUZZ_CHECK(r.whole_end <= r.damage_offset && r.damage_offset <= size && !r.problem.empty());
        // What stands before the damage is whole items: the walk of that
        // prefix alone finds nothing wrong and the same items.
        const walk_result p = tapcheck::walk_bytes(data, std::size_t(r.whole_end));
        FUZZ_CHECK(p.status == walk_result::sound || p.status == walk_result::unfinished);
        FUZZ_CHECK(p.data_records == r.data_records && p.error_records == r.error_records &&
                   p.tapemarks == r.tapemarks);
        break;
    }
    case walk_result::unreadable:
        FUZZ_CHECK(false);  // bytes in memory are always readable
    }
    if (r.log_record) FUZZ_CHECK(r.log_offset + r.log_length <= size);

    // The tape before the end-of-medium word: tapcheck finds it whole where
    // the plain reading does (unless its odd records mix both layouts), and
    // then the same items.
    const oracle::tape want = oracle::read(data, size);
    const bool mixed = r.problem.find("padded, but") != std::string::npos;
    const bool tape_whole = r.status == walk_result::sound || r.status == walk_result::unfinished || r.end_of_medium;
    if (!mixed) FUZZ_CHECK(tape_whole == want.whole);
    if (tape_whole) {
        std::uint64_t counted[3] = {};
        for (const oracle::item& it : want.items) ++counted[int(it.what)];
        FUZZ_CHECK(r.data_records == counted[0] && r.error_records == counted[1] && r.tapemarks == counted[2]);
        FUZZ_CHECK(r.end_of_medium == want.end_of_medium);
        if (r.end_of_medium) FUZZ_CHECK(r.end_of_medium_offset == want.end);
        FUZZ_CHECK(r.errors.size() == r.error_records);
    }
    return 0;
}
