// SPDX-License-Identifier: MIT
// The emulated drive's check of its image and its reading ahead: read ahead
// on threads, in chunks small enough that every kind of item meets a
// chunk's end somewhere, the check must come to the reader's own verdict
// (the same items, marks, end and, on damage, the same cause and offset),
// and reading through the chunks must give what pread gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/tap_format.h"
#include "manager/sim/image_check.h"
#include "manager/sim/read_ahead.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tape.h"

namespace {

using support::length_word;
using support::temp_dir;

std::string rec(std::uint32_t length, bool padded = false, std::uint32_t flags = 0) {
    std::string data(length, '\0');
    for (std::uint32_t i = 0; i < length; ++i) data[i] = char('a' + (i * 7 + length) % 26);
    std::string pad = padded && (length & 1) ? std::string(1, '\0') : "";
    return length_word(length | flags) + data + pad + length_word(length | flags);
}

std::string tm() { return length_word(tap::kTapemark); }
std::string eom() { return length_word(tap::kEndOfMedium); }

// Short records of many sizes with tapemarks, `n` of them.
std::string short_records(int n, bool padded = false) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 13 == 12 ? tm() : rec(std::uint32_t(1 + (i * 37) % 300), padded, i % 29 == 3 ? 0x80000000u : 0);
    return s;
}

std::string with_bad_closing(std::string record) {
    record[record.size() - 1] ^= 0x01;
    return record;
}

struct check_case {
    const char* name;
    std::string image;
};

std::vector<check_case> check_cases() {
    const std::string body = short_records(300);
    return {
        {"clean_short_records_then_junk_behind_the_end", body + eom() + rec(40) + "junk"},
        {"padded_odd_records", short_records(300, true) + eom()},
        {"no_end_of_medium_word", body},
        {"empty_file", ""},
        {"only_the_end_of_medium_word", eom()},
        {"long_record_hands_over_to_the_reader", short_records(50) + rec(40000) + short_records(80) + eom()},
        {"long_records_between_runs_of_short_ones",
         short_records(60) + rec(33000) + rec(40000) + short_records(70) + rec(50000) + short_records(45) + eom()},
        {"damage_behind_a_long_record", short_records(50) + rec(70000) + short_records(30) + with_bad_closing(rec(90)) + eom()},
        {"closing_word_mismatch", short_records(120) + with_bad_closing(rec(77)) + short_records(10) + eom()},
        {"erase_gap", short_records(90) + length_word(0xFFFFFFFEu) + short_records(5)},
        {"reserved_marker", short_records(90) + length_word(0x12000010u) + short_records(5)},
        {"torn_length_word_at_the_end", short_records(90) + "\x10\x00"},
        {"record_cut_off_by_the_end", short_records(90) + rec(500).substr(0, 300)},
        {"many_tapemarks", std::string(4 * 500, '\0') + rec(3) + eom()},
    };
}

std::string verdict(const sim::image_check& c) {
    std::string t = "ok " + std::to_string(c.ok) + " end " + std::to_string(c.end) + " items " +
                    std::to_string(c.items) + " marks";
    for (std::uint64_t m : c.marks) t += " " + std::to_string(m);
    if (!c.ok)
        t += " cause " + std::to_string(int(c.why.cause)) + " at " + std::to_string(c.why.offset) + " fit " +
             std::to_string(int(c.why.shape.fit)) + " word " + std::to_string(c.why.shape.word) + " length " +
             std::to_string(c.why.shape.length);
    return t;
}

class image_check_ahead : public ::testing::TestWithParam<check_case> {};

TEST_P(image_check_ahead, comes_to_the_readers_verdict) {
    temp_dir dir;
    const std::string path = dir / "t.tap";
    support::write_file(path, GetParam().image);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint64_t size = GetParam().image.size();
    sim::check_plan alone;
    alone.stride = 7;
    const std::string expected = verdict(sim::check_image(fd, size, alone));
    for (unsigned threads : {1u, 3u})
        for (std::size_t chunk : {4u, 5u, 64u, 301u, 4096u})
            for (std::size_t ahead : {1u, 2u, 8u})
                for (std::uint64_t short_run : {0u, 3u, 40u}) {
                    sim::check_plan p = alone;
                    p.threads = threads;
                    p.chunk = chunk;
                    p.ahead = ahead;
                    p.short_run = short_run;
                    EXPECT_EQ(verdict(sim::check_image(fd, size, p)), expected)
                        << threads << " threads, chunks of " << chunk << ", " << ahead << " ahead, after "
                        << short_run << " short items";
                }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(sim, image_check_ahead, ::testing::ValuesIn(check_cases()), support::case_name());

// A file cut short after its size was taken: the chunks come back short,
// and the check must end, refusing the image as the reader alone does
// (which of the last items the missing bytes are blamed on may differ:
// the reader alone reads around the last record past the file's end).
TEST(ImageCheck, AFileShorterThanItsSizeEndsTheCheck) {
    temp_dir dir;
    const std::string path = dir / "t.tap";
    const std::string image = short_records(400);
    support::write_file(path, image);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint64_t stated = image.size() + 5000;
    sim::check_plan alone;
    const sim::image_check expected = sim::check_image(fd, stated, alone);
    ASSERT_FALSE(expected.ok);
    EXPECT_EQ(expected.why.cause, tap::problem::unreadable);
    for (std::size_t chunk : {64u, 4096u}) {
        sim::check_plan p;
        p.threads = 2;
        p.chunk = chunk;
        p.short_run = 0;
        const sim::image_check c = sim::check_image(fd, stated, p);
        EXPECT_FALSE(c.ok) << "chunks of " << chunk;
        EXPECT_EQ(c.why.cause, tap::problem::unreadable) << "chunks of " << chunk;
        EXPECT_LE(c.why.offset, image.size()) << "chunks of " << chunk;
    }
    ::close(fd);
}

// Reads as a drive makes them: windows that overlap forwards, steps back,
// a jump ahead, a rewind, reads past the end.
TEST(ReadAhead, GivesWhatTheFileHoldsWhereverTheReadsGo) {
    temp_dir dir;
    const std::string path = dir / "bytes";
    std::string bytes(5000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + (i >> 8));
    support::write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct span {
        std::uint64_t at;
        std::size_t n;
    };
    const std::vector<span> reads = {{0, 100},   {90, 300},  {385, 64}, {449, 1},   {440, 20},  {2000, 700},
                                     {2600, 50}, {1000, 10}, {0, 5000}, {4990, 64}, {6000, 10}, {4999, 1},
                                     {3000, 0},  {3000, 1999}};
    for (unsigned threads : {1u, 2u})
        for (std::size_t chunk : {1u, 7u, 256u, 8192u})
            for (std::size_t ahead : {1u, 3u}) {
                sim::read_ahead ra(fd, bytes.size(), chunk, ahead, threads);
                for (const span& r : reads) {
                    std::string got(r.n, '\x55');
                    const std::int64_t n = ra.read(r.at, reinterpret_cast<std::uint8_t*>(got.data()), r.n);
                    const std::string want = r.at < bytes.size() ? bytes.substr(r.at, r.n) : "";
                    ASSERT_EQ(n, std::int64_t(want.size())) << r.at << "+" << r.n << ", chunks of " << chunk;
                    EXPECT_EQ(got.substr(0, want.size()), want) << r.at << "+" << r.n << ", chunks of " << chunk;
                }
            }
    ::close(fd);
}

}  // namespace
