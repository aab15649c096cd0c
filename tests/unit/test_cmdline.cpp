// SPDX-License-Identifier: MIT
// The command line, the program name and the file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options/cmdline.h"
#include "app/options/options.h"
#include "tests/support/names.h"

namespace {

// Runs tables of argument words through the short-option parser, the two functions that derive
// names, and the parser that also takes long options, and compares what comes out. The rows of
// this struct reach the parameterised test through GetParam; the later tests loop over tables of
// their own. Each parse test puts a program name in front of the row's words, because the parsers
// take argument 0 as part of the array. The settings objects are made anew for each row, so no row
// sees what another one set.
struct parse_case {
    const char* name;
    std::vector<const char*> words;  // without argument 0
    parse_result result;
    // Looked at for accepted rows only; the other rows fill it, the count and the flags with
    // nullptr, 0 and false, which say nothing about the settings after a failure.
    const char* tape_file;
    std::int32_t count;
    bool r, c, t;
    // The word the parser must hand back as the faulty count. Only rows with bad_count give one.
    const char* count_text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

class command_line : public ::testing::TestWithParam<parse_case> {};

TEST_P(command_line, parses_as_the_program_does) {
    const parse_case& pc = GetParam();
    // Nothing follows the last word here, not even a null pointer, so the parser has to stop by
    // the count it is given.
    std::vector<const char*> argv{"scsi2tap"};
    argv.insert(argv.end(), pc.words.begin(), pc.words.end());
    run_settings s{};
    const char* count_text = nullptr;
    // An ASSERT, because the checks below are chosen by the expected result and would mean nothing
    // after a different one.
    ASSERT_EQ(parse_command_line(int(argv.size()), argv.data(), s, &count_text), pc.result);
    if (pc.result == parse_result::bad_count) {
        EXPECT_STREQ(count_text, pc.count_text);
    }
    if (pc.result != parse_result::accepted) return;
    // Compares the characters, not the pointers.
    EXPECT_STREQ(s.tape_file, pc.tape_file);
    EXPECT_EQ(s.copy_count, pc.count);
    EXPECT_EQ(s.no_rewind, pc.r);
    EXPECT_EQ(s.append_log, pc.c);
    EXPECT_EQ(s.double_tapemark, pc.t);
}

constexpr auto A = parse_result::accepted;
constexpr auto U = parse_result::refused;
constexpr auto B = parse_result::bad_count;
// What copy_count holds when no -n is given, so every accepted row without a count expects it.
constexpr std::int32_t ALL = kCopyAll;

// The last word is set aside as the file before options are read: "-r -c" sets r and names the
// file "-c". Only the letter behind the hyphen counts, so in "-n5 tape" the 5 is ignored and
// "tape" is taken as the count, which is bad; in "-n5 12tape" the count is 12 and no file is left.
// Counts are reduced to 32 bits: 4294967296 becomes 0 and is bad like a plain 0, while 4294967297
// becomes 1 and is accepted. Blanks and a sign may lead, and text behind the digits is dropped.
INSTANTIATE_TEST_SUITE_P(
    cases, command_line,
    ::testing::Values(
        parse_case{"no_words", {}, U, nullptr, 0, false, false, false, nullptr},
        parse_case{"the_last_word_is_the_file", {"-r", "-c"}, A, "-c", ALL, true, false, false, nullptr},
        parse_case{"a_lone_hyphen_word_is_the_file", {"-r"}, A, "-r", ALL, false, false, false, nullptr},
        parse_case{"a_lone_unknown_option_is_the_file", {"-x"}, A, "-x", ALL, false, false, false, nullptr},
        parse_case{"unknown_option", {"-x", "tape"}, U, nullptr, 0, false, false, false, nullptr},
        parse_case{"option_letters_are_case_sensitive", {"-R", "tape"}, U, nullptr, 0, false, false, false, nullptr},
        parse_case{"upper_case_count_option", {"-N", "5", "tape"}, U, nullptr, 0, false, false, false, nullptr},
        parse_case{"only_the_letter_after_the_hyphen_counts",
                   {"-rewind", "-cx", "-tt", "tape"}, A, "tape", ALL, true, true, true, nullptr},
        parse_case{"the_next_word_is_the_count", {"-n5", "tape"}, B, nullptr, 0, false, false, false, "tape"},
        parse_case{"count_12_and_no_file_left", {"-n5", "12tape"}, U, nullptr, 0, false, false, false, nullptr},
        parse_case{"zero_count", {"-n", "0", "tape"}, B, nullptr, 0, false, false, false, "0"},
        parse_case{"count_not_a_number", {"-n", "abc", "tape"}, B, nullptr, 0, false, false, false, "abc"},
        parse_case{"count_of_2_to_the_32",
                   {"-n", "4294967296", "tape"}, B, nullptr, 0, false, false, false, "4294967296"},
        parse_case{"count_wraps_above_2_to_the_32",
                   {"-n", "4294967297", "tape"}, A, "tape", 1, false, false, false, nullptr},
        parse_case{"count_without_a_file", {"-n", "5"}, U, nullptr, 0, false, false, false, nullptr},
        parse_case{"option_behind_the_file", {"tape", "-r"}, U, nullptr, 0, false, false, false, nullptr},
        parse_case{"the_last_count_wins",
                   {"-n", "10", "-n", "20", "tape"}, A, "tape", 20, false, false, false, nullptr},
        parse_case{"count_of_2147483647_is_all",
                   {"-n", "2147483647", "tape"}, A, "tape", ALL, false, false, false, nullptr},
        parse_case{"negative_count_kept", {"-n", "-5", "tape"}, A, "tape", -5, false, false, false, nullptr},
        parse_case{"count_with_blanks_sign_and_trailing_text",
                   {"-n", " \t+7x", "tape"}, A, "tape", 7, false, false, false, nullptr},
        parse_case{"every_option", {"-t", "-n", "5", "-r", "t.x"}, A, "t.x", 5, true, false, true, nullptr}),
    support::case_name());

// The name is what follows the last slash, backslash or colon, without its last extension and in
// upper case. Only one extension goes: "Read-Tape.v2.exe" keeps ".V2". A dot in a folder's name,
// as in "/dir.d/prog", cuts nothing.
TEST(program_name, derived_from_argument_zero) {
    const std::pair<const char*, const char*> cases[] = {
        {"c:\\tools\\bin\\scsi2tap.exe", "SCSI2TAP"},
        {"/usr/local/bin/scsi2tap", "SCSI2TAP"},
        {"./build/Read-Tape.v2.exe", "READ-TAPE.V2"},
        {"a:x", "X"},
        {"/dir.d/prog", "PROG"},
        {"rel/dir\\mixed.cmd", "MIXED"},
        {"", ""},
    };
    for (const auto& [argv0, want] : cases) {
        // One more than the longest name, for the terminating null. The buffer is left
        // uninitialised, so the row with the empty name also needs the function to write that
        // null.
        char out[kProgramNameMax + 1];
        derive_program_name(argv0, out);
        EXPECT_STREQ(out, want) << argv0;
    }
    // Longer than the name may get: of 400 letters the first 255 must remain, terminated, and in
    // upper case.
    std::string longname(400, 'a');
    char out[kProgramNameMax + 1];
    derive_program_name(longname.c_str(), out);
    EXPECT_EQ(std::string(out), std::string(255, 'A'));
}

// Unlike the program name, the folder part and the case of the letters are kept, since the result
// is a path to write to. The suffix replaces the text from the last dot on, so "a.b.c" becomes
// "a.b.TAP", and it is appended where the last component has no dot.
TEST(file_names, cut_at_the_last_dot_of_the_last_component) {
    const std::pair<const char*, const char*> cases[] = {
        {"tape", "tape.TAP"},
        {"tape.dat", "tape.TAP"},
        {"tape.", "tape.TAP"},
        {"a.b.c", "a.b.TAP"},
        {"../tapes/t1", "../tapes/t1.TAP"},       // the dot of ".." is not an extension
        {"./dir.d/t1", "./dir.d/t1.TAP"},
        {"dir.d/t1.old", "dir.d/t1.TAP"},
        {"c:t1.x", "c:t1.TAP"},
        {"-x", "-x.TAP"},
    };
    for (const auto& [arg, want] : cases) EXPECT_EQ(derive_file_name(arg, ".TAP"), want) << arg;
    // The same argument with another suffix gives the name beside it: ".tap" is replaced, not kept
    // in front of ".LOG".
    EXPECT_EQ(derive_file_name("../tapes/t1.tap", ".LOG"), "../tapes/t1.LOG");
}

// The whole command line: what it asks for, and why it is refused.
TEST(options, verdicts_and_reasons) {
    struct verdict_case {
        // Strings rather than literals, because parse_options takes an array of writable char
        // pointers, as main does.
        std::vector<std::string> words;
        options_verdict verdict;
        const char* reason;  // a part of the reason ("" none)
        const char* notice;  // a part of the notice ("" none)
    };
    // Values are tried both as the next word and behind "=", and the limits from both sides:
    // 16777215 is accepted as a block length, 16777216 is not. Drive numbers start at 1 and take
    // no sign, so "+3", "0" and "-1" are all usage errors. A path in /dev is good as the value of
    // --drive but refused as the tape-file argument. The help notice belongs to the exact
    // spellings only, so "-hx" is copied without a word.
    const verdict_case cases[] = {
        {{"tape"}, options_verdict::copy, "", ""},
        {{"--changer", "tape"}, options_verdict::changer, "", ""},
        {{"--help", "tape"}, options_verdict::help, "", ""},
        {{"--list"}, options_verdict::list, "", ""},
        {{"--bogus", "tape"}, options_verdict::usage, "unknown option \"--bogus\"", ""},
        {{"--drive"}, options_verdict::usage, "--drive needs the drive's number", ""},
        {{"--drive", "+3", "tape"}, options_verdict::usage, "\"+3\" is no drive number", ""},
        {{"--drive=0", "tape"}, options_verdict::usage, "\"0\" is no drive number", ""},
        {{"--drive", "-1", "tape"}, options_verdict::usage, "\"-1\" is no drive number", ""},
        {{"--drive", "/dev/nst0", "tape"}, options_verdict::copy, "", ""},
        {{"--drive=sg1", "tape"}, options_verdict::copy, "", ""},
        {{"--changer=z", "tape"}, options_verdict::usage, "\"z\" is no changer number", ""},
        {{"--retries", "101", "tape"}, options_verdict::usage, "\"101\" is no number from 0 to 100", ""},
        {{"--retries=-1", "tape"}, options_verdict::usage, "\"-1\" is no number from 0 to 100", ""},
        {{"--slots"}, options_verdict::usage, "--slots needs a list", ""},
        {{"--slots", "1", "tape"}, options_verdict::usage, "give --changer too", ""},
        {{"-n", "0", "tape"}, options_verdict::usage, "Error in count specification \"0\"", ""},
        {{"-r", "--resume", "tape"}, options_verdict::refused, "--resume counts blocks", ""},
        {{"--fixed", "tape"}, options_verdict::copy, "", ""},
        {{"--block-size", "512", "tape"}, options_verdict::copy, "", ""},
        {{"--block-size=16777215", "tape"}, options_verdict::copy, "", ""},
        {{"--block-size", "0", "tape"}, options_verdict::usage, "\"0\" is no block length from 1 to 16777215", ""},
        {{"--block-size=16777216", "tape"}, options_verdict::usage, "is no block length", ""},
        {{"--block-size", "1k", "tape"}, options_verdict::usage, "\"1k\" is no block length", ""},
        {{"--block-size"}, options_verdict::usage, "--block-size needs the block length", ""},
        {{"--variable", "--fixed", "tape"}, options_verdict::usage, "--fixed reads in fixed-block mode, --variable", ""},
        {{"--block-size", "512", "--variable", "tape"}, options_verdict::usage, "--block-size reads in", ""},
        // Devices and /dev: the image and log would land among device nodes.
        {{"/dev/nst0"}, options_verdict::refused, "is a path in /dev", ""},
        {{"/dev/null"}, options_verdict::refused, "is a device", ""},
        {{"/dev/../dev/x"}, options_verdict::refused, "is a path in /dev", ""},
        {{"--changer", "/dev/sg1"}, options_verdict::refused, "--drive N", ""},
        // A tape-file argument without a file name: ".TAP" in some directory.
        {{""}, options_verdict::refused, "\"\" has no file name", ""},
        {{"/"}, options_verdict::refused, "\"/\" has no file name", ""},
        {{"dir/"}, options_verdict::refused, "\"dir/\" has no file name", ""},
        {{"dir/.tap"}, options_verdict::refused, "has no file name", ""},
        {{".."}, options_verdict::refused, "has no file name", ""},
        {{"--changer", "shelf/"}, options_verdict::refused, "has no file name", ""},
        {{"dir/T1"}, options_verdict::copy, "", ""},
        {{".x/T1.tap"}, options_verdict::copy, "", ""},
        // Help spellings stay the tape-file argument, with a word on it.
        {{"-h"}, options_verdict::copy, "", "the copy goes to -h.TAP and -h.LOG. --help shows the usage"},
        {{"-?"}, options_verdict::copy, "", "-?.TAP"},
        {{"-V"}, options_verdict::copy, "", "-V.TAP"},
        {{"-hx"}, options_verdict::copy, "", ""},
    };
    for (const verdict_case& c : cases) {
        std::vector<std::string> words{"scsi2tap"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so they are taken only after the vector has
        // its final size; growing it later could move the strings and leave the pointers dangling.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        options o;
        // The closing null pointer is not counted: for "--list" words has 2 entries, argv has 3
        // and the count passed is 2.
        const options_result r = parse_options(int(argv.size() - 1), argv.data(), o);
        // Names the row in a failure message by its first word; a row without words must not be
        // indexed.
        const std::string line = c.words.empty() ? "" : c.words[0];
        EXPECT_EQ(r.verdict, c.verdict) << line;
        // An empty expectation demands that there is no reason at all. Otherwise a part is enough,
        // so the text around it may change without breaking the row.
        if (*c.reason == '\0') EXPECT_EQ(r.reason, "") << line;
        else EXPECT_NE(r.reason.find(c.reason), std::string::npos) << line << ": " << r.reason;
        if (*c.notice == '\0') EXPECT_EQ(r.notice, "") << line;
        else EXPECT_NE(r.notice.find(c.notice), std::string::npos) << line << ": " << r.notice;
        // The words as given, long options included, for the record.
        EXPECT_EQ(o.words, c.words) << line;
    }
}

// --drive takes the drive's number or its device, never both.
TEST(options, drive_by_number_or_by_device) {
    // Each row pairs the words with the expected number and path. The number 0 stands for no
    // number given, which works because 0 is refused as a drive number, and nullptr stands for no
    // path. A row needs at least two words, since given[1] labels its failures.
    const std::pair<std::vector<std::string>, std::pair<unsigned, const char*>> cases[] = {
        {{"--drive", "2", "t"}, {2, nullptr}},
        {{"--drive", "/dev/nst0", "t"}, {0, "/dev/nst0"}},
        {{"--drive=/dev/tape/by-id/x-nst", "t"}, {0, "/dev/tape/by-id/x-nst"}},
        {{"--drive", "sg3", "t"}, {0, "sg3"}},
    };
    for (const auto& [given, want] : cases) {
        std::vector<std::string> words{"scsi2tap"};
        words.insert(words.end(), given.begin(), given.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        options o;
        // A failed parse ends the whole test here, so the drive fields are read only after an
        // accepted line.
        ASSERT_EQ(parse_options(int(argv.size() - 1), argv.data(), o).verdict, options_verdict::copy) << given[1];
        EXPECT_EQ(o.extra.drive, want.first) << given[1];
        // A missing path is compared as a pointer, a given one by its characters; EXPECT_EQ on two
        // char pointers would compare addresses.
        if (want.second == nullptr) EXPECT_EQ(o.extra.drive_path, nullptr) << given[1];
        else EXPECT_STREQ(o.extra.drive_path, want.second) << given[1];
    }
}

}  // namespace
