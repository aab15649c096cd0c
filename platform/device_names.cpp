// SPDX-License-Identifier: MIT
#include "platform/device_names.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Keeps a table of device names, one entry per adapter, target and LUN, and finds entries by that
// address or by a path. One mutex guards the table, and lookups return copies, so a caller holds
// no reference into it. A path search resolves symbolic links on both sides, then compares the
// device node and, failing that, the tape drive's directory and number.
std::mutex lock;
std::vector<device_names> entries;  // sorted by address

// Serves both the sort order and the test for a duplicate; adapter counts first, so 0,5,0 comes
// before 1,0,0.
auto key(const device_names& d) { return std::make_tuple(d.adapter, d.target, d.lun); }

// The path with every symbolic link resolved as far as it exists: both the
// user's text and the registered node go through it, so either may be a link.
fs::path resolved(std::string_view text) {
    // With an error code the call reports a failure here instead of throwing, and the text is then
    // only tidied lexically.
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(text), ec);
    return ec ? fs::path(text).lexically_normal() : p;
}

bool names_tape(const fs::path& wanted, const device_names& d) {
    if (d.tape_node.empty()) return false;
    const fs::path tape = resolved(d.tape_node);
    const int number = tape_drive_number(tape.filename().string());
    // st0 and nst0 (and the modes) sit side by side in one directory.
    return number >= 0 && wanted.parent_path() == tape.parent_path() &&
           tape_drive_number(wanted.filename().string()) == number;
}

}  // namespace

int tape_drive_number(std::string_view name) {
    if (name.substr(0, 1) == "n") name.remove_prefix(1);
    if (name.substr(0, 2) != "st") return -1;
    name.remove_prefix(2);
    // At most one mode letter goes: "nst0l" has become "0l" by now and leaves "0".
    if (!name.empty() && (name.back() == 'l' || name.back() == 'm' || name.back() == 'a')) name.remove_suffix(1);
    // Six digits at most keep the number within an int, and "st" or "st01" is refused.
    if (name.empty() || name.size() > 6 || (name.size() > 1 && name.front() == '0')) return -1;
    int n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

void device_names_add(device_names names) {
    std::lock_guard<std::mutex> guard(lock);
    auto at = std::lower_bound(entries.begin(), entries.end(), names,
                               [](const device_names& a, const device_names& b) { return key(a) < key(b); });
    if (at != entries.end() && key(*at) == key(names))
        *at = std::move(names);
    else
        entries.insert(at, std::move(names));
}

void device_names_clear() {
    std::lock_guard<std::mutex> guard(lock);
    entries.clear();
}

std::vector<device_names> device_names_all() {
    std::lock_guard<std::mutex> guard(lock);
    return entries;
}

std::optional<device_names> device_names_at(unsigned adapter, unsigned target, unsigned lun) {
    std::lock_guard<std::mutex> guard(lock);
    for (const device_names& d : entries)
        if (d.adapter == adapter && d.target == target && d.lun == lun) return d;
    return std::nullopt;
}

std::optional<device_names> device_names_find(std::string_view path) {
    if (path.empty()) return std::nullopt;
    const fs::path wanted = resolved(path);
    // A copy, so the lock is not held while the file system is consulted for each entry.
    const std::vector<device_names> all = device_names_all();
    for (const device_names& d : all)
        if (resolved(d.node) == wanted || names_tape(wanted, d)) return d;
    return std::nullopt;
}

}  // namespace platform
