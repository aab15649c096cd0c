// SPDX-License-Identifier: MIT
// The command line: argument 0 and the words behind it, NUL-separated.
#include <cstring>
#include <string>
#include <vector>

#include "app/options/cmdline.h"
#include "fuzz_target.h"

// Cuts the input at NUL bytes into an argument vector and passes it through program naming,
// command-line parsing and count parsing. The list starts with one word, so argument 0 exists even
// for empty input; "a", NUL, "b" gives two words. The vector points into the strings, which must
// stay unchanged while it is used.
FUZZ_TARGET(cmdline) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) words.emplace_back();
        else words.back().push_back(char(data[i]));
    }
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const int n = int(words.size());

    // Filled without a terminator, so a missing NUL shows up as a length of kProgramNameMax + 1.
    char name[kProgramNameMax + 1];
    std::memset(name, 'x', sizeof name);
    derive_program_name(argv[0], name);
    const std::size_t length = strnlen(name, sizeof name);
    FUZZ_CHECK(length <= std::size_t(kProgramNameMax));
    for (std::size_t i = 0; i < length; ++i) FUZZ_CHECK(!(name[i] >= 'a' && name[i] <= 'z'));

    run_settings s{};
    const char* count_text = nullptr;
    switch (parse_command_line(n, argv.data(), s, &count_text)) {
    case parse_result::accepted:
        // The tape-file argument is always the last word, and a count of 0
        // is never let through.
        FUZZ_CHECK(s.tape_file == argv[n - 1]);
        FUZZ_CHECK(s.copy_count != 0);
        break;
    case parse_result::bad_count: {
        bool one_of_the_words = false;
        // Compares pointers, not text: the reported count must be one of the arguments itself.
        for (int i = 1; i < n; ++i) one_of_the_words |= count_text == argv[i];
        FUZZ_CHECK(one_of_the_words);
        FUZZ_CHECK(parse_count(count_text) == 0);
        break;
    }
    case parse_result::refused:
        break;
    }
    for (const auto& w : words) parse_count(w.c_str());
    return 0;
}
