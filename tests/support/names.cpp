// SPDX-License-Identifier: MIT
#include "tests/support/names.h"

#include <cctype>

namespace support {

// Replaces each unsuitable character by one underscore, so "a-b c" becomes a_b_c, and texts that
// differ only in punctuation get the same name.
std::string test_name(const std::string& text) {
    std::string name = text;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace support
