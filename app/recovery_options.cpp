// SPDX-License-Identifier: MIT
#include "app/recovery_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/exit_status.h"

#include "app/long_options.h"

namespace {

// Takes the resume, verify and retries options from the command line into the settings, refusing a
// retry count that is empty, not all digits or above the limit, and ends the program when resume
// or verify meets -r.
bool parse_retries(const char* text, unsigned& out) {
    if (*text == '\0') return false;
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10u + unsigned(*p - '0');
        if (value > kMostRetries) return false;
    }
    out = value;
    return true;
}

}  // namespace

// Returns how many words were used: 2 for "--retries 5", 1 for "--retries=5", 0 for a word that is
// not one of these, and -1 for a bad or missing count.
int take_recovery_option(char** words, int i, int n, long_settings& s) {
    const char* w = words[i];
    if (std::strcmp(w, "--resume") == 0) {
        s.resume = true;
        return 1;
    }
    if (std::strcmp(w, "--verify") == 0) {
        s.verify = true;
        return 1;
    }
    if (std::strncmp(w, "--retries=", 10) == 0) return parse_retries(w + 10, s.retries) ? 1 : -1;
    if (std::strcmp(w, "--retries") == 0) return i + 1 < n && parse_retries(words[i + 1], s.retries) ? 2 : -1;
    return 0;
}

void check_recovery_options(bool no_rewind) {
    // Reads the global long_options, so it must run after all words are taken.
    if (!no_rewind || (!long_options.resume && !long_options.verify)) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - %s counts blocks from the beginning of the tape and cannot be used with -r.\n\n",
                 long_options.resume ? "--resume" : "--verify");
    std::exit(exit_status::kUsage);
}
