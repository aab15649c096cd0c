/*
 * Filters the command line in place: long options are recorded in the settings, while the other
 * words slide down to words[1..] and keep their order. A refusal returns before n is updated,
 * though some words may already have moved.
 */
#include "app/long_options.h"

#include <cstring>

#include "app/recovery_options.h"

long_settings long_options;

long_parse take_long_options(int& n, char** words, long_settings& s) {
    s = long_settings{};
    int kept = 1;
    for (int i = 1; i < n; ++i) {
        const char* w = words[i];
        if (std::strncmp(w, "-n", 2) == 0 && i + 1 < n) {
            words[kept++] = words[i];
            words[kept++] = words[++i];
            continue;
        }
        if (std::strncmp(w, "--", 2) != 0 || w[2] == '\0') {
            words[kept++] = words[i];
            continue;
        }
        if (std::strcmp(w, "--no-clobber") == 0) s.no_clobber = true;
        else if (const int used = take_recovery_option(words, i, n, s); used > 0) i += used - 1;
        else return long_parse::refused;
    }
    n = kept;
    words[n] = nullptr;
    return long_parse::accepted;
}
