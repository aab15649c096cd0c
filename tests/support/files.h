// SPDX-License-Identifier: MIT
// Temporary directories and whole-file reads and writes for the tests.
#pragma once
#include <string>

namespace support {

// A fresh directory below $TMPDIR (or /tmp), named after the running test,
// removed with everything in it when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The file's bytes; "" when it does not exist or cannot be read (a file the
// program has not made yet reads as empty).
std::string read_file(const std::string& path);
// Replaces the file's contents; throws std::runtime_error when it cannot.
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

}  // namespace support
