// SPDX-License-Identifier: MIT
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// Gives each test a directory of its own and whole-file reads and writes. The constructor builds a
// name from the running test and lets mkdtemp make it unique; the destructor removes the tree and
// ignores errors. A failed read gives an empty string, while a failed write throws.
temp_dir::temp_dir() {
    std::string name = "s2t";
    if (const auto* info = testing::UnitTest::GetInstance()->current_test_info())
        name += std::string("-") + info->test_suite_name() + "." + info->name();
    // A leftover directory tells which test made it; its name stays short
    // enough for any file system.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    // The minimum matters: resizing a shorter name to 120 would fill it up with null characters.
    name.resize(std::min<std::size_t>(name.size(), 120));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path = buf.data();
}

temp_dir::~temp_dir() {
    // A test may leave directories it made unwritable; they go too.
    std::error_code ignored;
    // Rights are added to a directory when it is visited, before the increment descends into it.
    // Symbolic links are left out because changing their permissions would reach the target.
    for (auto it = fs::recursive_directory_iterator(path, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the last bytes, so the check comes after it; a full disk may show only here.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace support
