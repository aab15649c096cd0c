// SPDX-License-Identifier: MIT
// Every committed seed and every input that ever crashed a fuzz target,
// run through that target as a normal test (under the sanitizers in the
// sanitizer builds).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "tests/support/files.h"
#include "tests/support/names.h"

namespace fs = std::filesystem;

namespace {

using target_fn = int (*)(const std::uint8_t*, std::size_t);

struct target {
    const char* name;
    target_fn run;
};

// Test names in listings show the case's name, not its bytes.
void PrintTo(const target& c, std::ostream* os) { *os << c.name; }

const target kTargets[] = {
    {"cmdline", fuzz_cmdline},     {"block_read", fuzz_block_read}, {"tape_image", fuzz_tape_image},
    {"bus_file", fuzz_bus_file},   {"tapcheck", fuzz_tapcheck},   {"config", fuzz_config},     {"contents", fuzz_contents},
    {"tape_map", fuzz_tape_map},
};

class FuzzReplay : public testing::TestWithParam<target> {};

TEST_P(FuzzReplay, SeedsAndRegressions) {
    const target& t = GetParam();
    std::size_t inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(S2T_SOURCE_DIR) / "tests/fuzz" / kind / t.name;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const std::string bytes = support::read_file(entry.path());
            SCOPED_TRACE(entry.path().string());
            t.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u) << "no seeds for " << t.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(kTargets),
                         support::case_name());

}  // namespace
