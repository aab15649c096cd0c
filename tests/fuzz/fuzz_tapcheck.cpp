// tapcheck's walk over the fuzzer's bytes as an image.
#include <string>
#include <vector>

#include "fuzz_target.h"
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
    return 0;
}
