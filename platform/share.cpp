// SPDX-License-Identifier: MIT
#include "platform/share.h"

#include <sys/stat.h>

#include <mutex>
#include <vector>

namespace platform {
namespace {

struct held_file {
    dev_t dev;
    ino_t ino;
    std::string path;
};

std::mutex share_lock;
std::vector<held_file> held;

}  // namespace

void share_hold(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> guard(share_lock);
    for (const held_file& h : held)
        if (h.dev == st.st_dev && h.ino == st.st_ino) return;
    held.push_back(held_file{st.st_dev, st.st_ino, path});
}

void share_release_all() {
    std::lock_guard<std::mutex> guard(share_lock);
    held.clear();
}

bool share_is_held(const std::string& path, std::string& holder) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard<std::mutex> guard(share_lock);
    for (const held_file& h : held) {
        if (h.dev == st.st_dev && h.ino == st.st_ino) {
            holder = h.path;
            return true;
        }
    }
    return false;
}

}  // namespace platform
