// SPDX-License-Identifier: MIT
// A fuzz target is one function over the fuzzer's bytes.  Built for
// libFuzzer (S2T_LIBFUZZER) it is the fuzzer's entry point; in the unit
// tests the same function replays the committed seeds and every input that
// ever crashed it (tests/fuzz/regressions/<target>/).
//
// Besides crashes and sanitizer reports, each target checks a few promises
// of the code under test with FUZZ_CHECK; a broken promise aborts like a
// crash, so the fuzzer keeps the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef S2T_LIBFUZZER
#define FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define FUZZ_TARGET(name) int fuzz_##name(const std::uint8_t* data, std::size_t size)
int fuzz_cmdline(const std::uint8_t* data, std::size_t size);
int fuzz_block_read(const std::uint8_t* data, std::size_t size);
int fuzz_tape_image(const std::uint8_t* data, std::size_t size);
int fuzz_bus_file(const std::uint8_t* data, std::size_t size);
int fuzz_tapcheck(const std::uint8_t* data, std::size_t size);
int fuzz_config(const std::uint8_t* data, std::size_t size);
int fuzz_contents(const std::uint8_t* data, std::size_t size);
int fuzz_tape_map(const std::uint8_t* data, std::size_t size);
#endif

#define FUZZ_CHECK(cond)                                                                         \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "broken promise: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
