// SPDX-License-Identifier: MIT
// Time text, image records and log line ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "output/image.h"
#include "output/log.h"
#include "output/time_text.h"
#include "tests/support/files.h"

namespace {

using support::read_file;

TEST(time_text, english_names_and_two_digit_day) {
    setenv("TZ", "UTC", 1);
    tzset();
    char text[kTimeTextSize];
    format_time_text(1796220309, text);  // 2026-12-02 14:05:09 UTC, a Wednesday
    EXPECT_STREQ(text, "Wed Dec 02 14:05:09 2026\n");
    format_time_text(0, text);
    EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970\n");
    EXPECT_EQ(std::string(text).size(), 25u);
}

TEST(time_text, reads_back_as_the_seconds_it_was_made_of) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::int64_t seconds = 0;
    ASSERT_TRUE(parse_time_text("Wed Dec 02 14:05:09 2026\n", seconds));
    EXPECT_EQ(seconds, 1796220309);
    ASSERT_TRUE(parse_time_text("Thu Jan 01 00:00:00 1970", seconds));
    EXPECT_EQ(seconds, 0);
    for (const char* bad : {"", "??? ??? ?? ??:??:?? ????\n", "Wed Dec 02 14:05:09", "Wed Dec 02 14:05:09 2026 x"})
        EXPECT_FALSE(parse_time_text(bad, seconds)) << bad;
}

class output_files : public ::testing::Test {
protected:
    support::temp_dir dir;
};

TEST_F(output_files, records_are_little_endian_without_a_pad_byte) {
    const std::string path = dir / "t.TAP";
    ASSERT_TRUE(image_create(path.c_str()));
    std::uint8_t block[512];
    for (int i = 0; i < 512; ++i) block[i] = std::uint8_t(i);
    write_record(block, 3, false);
    write_record(block, 512, true);
    write_tapemark();
    write_end_of_medium();
    ASSERT_TRUE(image_close());
    const std::string got = read_file(path);
    std::string want("\x03\x00\x00\x00\x00\x01\x02\x03\x00\x00\x00", 11);
    want += std::string("\x00\x02\x00\x80", 4) + std::string(reinterpret_cast<char*>(block), 512) +
            std::string("\x00\x02\x00\x80", 4);
    want += std::string("\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 8);
    EXPECT_EQ(got, want);
}

TEST_F(output_files, log_line_ends_are_cr_lf_and_the_log_record_holds_them) {
    const std::string log_path = dir / "t.LOG", tap_path = dir / "t.TAP";
    ASSERT_TRUE(log_create(log_path.c_str()));
    ASSERT_TRUE(image_create(tap_path.c_str()));
    log_text("a\nbc\n\n", 6);
    log_printf("%s", "no end");
    log_printf("\n");
    write_end_of_medium();
    append_log_record();
    ASSERT_TRUE(image_close());
    ASSERT_TRUE(log_close());
    const std::string log = read_file(log_path);
    EXPECT_EQ(log, "a\r\nbc\r\n\r\nno end\r\n");
    std::string want("\xFF\xFF\xFF\xFF\x11\x00\x00\x00", 8);
    want += log + std::string("\x11\x00\x00\x00", 4);
    EXPECT_EQ(read_file(tap_path), want);
}

// When the log's lines reach the file: whole lines only, once they have
// waited a second, at every push, and everything at a flush.
struct log_step {
    enum { text, tick, push, flush } what;
    const char* arg;    // the text
    std::int64_t now;   // the tick's clock, in milliseconds
    const char* file;   // the file afterwards
};

constexpr std::int64_t kMillisecondNs = 1'000'000;

TEST_F(output_files, log_lines_reach_the_file_whole_at_a_tick_a_second_late_and_at_a_push) {
    const log_step steps[] = {
        {log_step::tick, "", 10'900, ""},              // nothing waiting: the second starts here
        {log_step::text, "one\ntw", 0, ""},            // buffered
        {log_step::tick, "", 11'100, ""},              // a second's boundary crossed, but no second waited
        {log_step::tick, "", 11'900, "one\r\n"},       // a second: the whole line, not the piece
        {log_step::text, "o\nthree\n", 0, "one\r\n"},
        {log_step::tick, "", 12'800, "one\r\n"},       // counted from the last hand-over
        {log_step::push, "", 0, "one\r\ntwo\r\nthree\r\n"},
        {log_step::text, "four", 0, "one\r\ntwo\r\nthree\r\n"},
        {log_step::push, "", 0, "one\r\ntwo\r\nthree\r\n"},  // no whole line to hand over
        {log_step::tick, "", 20'000, "one\r\ntwo\r\nthree\r\n"},
        {log_step::flush, "", 0, "one\r\ntwo\r\nthree\r\nfour"},
    };
    const std::string path = dir / "t.LOG";
    ASSERT_TRUE(log_create(path.c_str()));
    int i = 0;
    for (const log_step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        switch (s.what) {
        case log_step::text: log_text(s.arg, std::strlen(s.arg)); break;
        case log_step::tick: log_tick(s.now * kMillisecondNs); break;
        case log_step::push: EXPECT_TRUE(log_push()); break;
        case log_step::flush: EXPECT_TRUE(log_flush()); break;
        }
        EXPECT_EQ(support::read_file(path), s.file);
    }
    ASSERT_TRUE(log_close());
}

TEST_F(output_files, a_full_log_buffer_hands_over_whole_lines_only) {
    const std::string path = dir / "t.LOG";
    ASSERT_TRUE(log_create(path.c_str()));
    // Lines of every length up to 299 characters, well past the buffer,
    // each written in two pieces that split it anywhere.
    std::string all;
    for (int n = 0; n < 1200; ++n) {
        const std::string line = std::string(std::size_t(n % 300), char('a' + n % 26)) + "\n";
        const std::size_t cut = std::size_t(n * 7) % line.size();
        log_text(line.data(), cut);
        log_text(line.data() + cut, line.size() - cut);
        all += line.substr(0, line.size() - 1) + "\r\n";
        const std::string file = support::read_file(path);
        ASSERT_TRUE(file.empty() || file.compare(file.size() - 2, 2, "\r\n") == 0) << "line " << n;
        ASSERT_EQ(all.compare(0, file.size(), file), 0) << "line " << n;
    }
    EXPECT_FALSE(support::read_file(path).empty());  // the buffer did fill
    ASSERT_TRUE(log_close());
    EXPECT_EQ(support::read_file(path), all);
}

}  // namespace
