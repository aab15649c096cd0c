// Time text, image records and log line ends.
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
