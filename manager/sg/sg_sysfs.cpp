// SPDX-License-Identifier: MIT
// Enumeration of the SCSI generic devices and their mapping onto the
// program's eight target IDs per host adapter.
//
// sysfs layout relied on (as the kernel lays it out, and as the tests fake it):
//   ROOT/sgN/device            -> the SCSI device's directory, named H:C:T:L
//   .../H:C:T:L/type, vendor, model, max_sectors (some drivers only)
//   .../H:C:T:L/block/*/queue/max_hw_sectors_kb   (block devices only)
//   an ancestor directory hostH, holding scsi_host/hostH/max_sectors and
//   proc_name
//   .../H:C:T:L/scsi_tape/{st0,nst0,st0l,...}     (tape drives the st driver has;
//     older kernels: links .../H:C:T:L/scsi_tape:st0 instead)
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "manager/sg/sg_backend.h"
#include "common/scsi_defs.h"
#include "platform/device_names.h"

namespace fs = std::filesystem;

namespace scsimgr::sg {
namespace {

// An absent, unreadable or blank file comes back as an empty string, so callers cannot tell these
// apart. Only trailing whitespace goes: a vendor file holding "HP" padded with spaces gives "HP",
// while leading blanks stay.
std::string read_line(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    if (!in || !std::getline(in, s)) return {};
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// A decimal number from a one-line sysfs file; false when absent or not a number.
bool read_number(const fs::path& p, std::uint64_t& value) {
    // `value` is written only on success; callers pass uninitialised variables and may read them
    // only after a true return.
    std::string s = read_line(p);
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // The whole line must be the number: "512" passes, while "512 KB" stops at the blank and is
    // refused.
    if (end == s.c_str() || *end != '\0') return false;
    value = v;
    return true;
}

// Splits a directory name of the form H:C:T:L into the address fields. On failure some fields of
// `d` may already be overwritten, so the caller must discard it, as scan_sysfs does.
bool parse_address(const std::string& text, device_info& d) {
    unsigned long long lun = 0;
    int used = -1;
    if (std::sscanf(text.c_str(), "%u:%u:%u:%llu%n", &d.host, &d.channel, &d.id, &lun, &used) != 4) return false;
    // %n stores how many characters were consumed and does not count towards the 4 conversions.
    // For "2:0:3:0" it gives 7, the full length; "2:0:3:0x" also gives 7 but is 8 long, so it is
    // refused.
    if (used != int(text.size())) return false;
    d.lun = lun;
    return true;
}

// The largest transfer: the host adapter's max_sectors (512-byte units), a
// device's own max_sectors (USB storage has one) and, for block devices, the
// queue's max_hw_sectors_kb.  The smallest one counts.
void read_limits(const fs::path& devdir, device_info& d) {
    std::uint64_t limit = 0;
    auto take = [&](std::uint64_t bytes) {
        // Zero means "no limit known" in `limit`, so a source that reports 0 is ignored instead of
        // winning as the smallest. With 240 sectors from the device and 1024 from the host, 122880
        // bytes is kept over 524288.
        if (bytes > 0 && (limit == 0 || bytes < limit)) limit = bytes;
    };
    std::uint64_t own;
    if (read_number(devdir / "max_sectors", own)) take(own * 512);
    std::error_code ec;
    // Without a block directory the constructor sets `ec` and the loop body never runs, which is
    // the normal case for a device that is not a block device.
    for (fs::directory_iterator it(devdir / "block", ec), end; !ec && it != end; it.increment(ec)) {
        std::uint64_t kb;
        if (read_number(it->path() / "queue" / "max_hw_sectors_kb", kb)) take(kb * 1024);
    }
    const std::string host_dir = "host" + std::to_string(d.host);
    // Climbs from the device directory towards the root until a directory has exactly the host's
    // name; comparing whole names keeps host2 from matching host21. This needs `d.host` already
    // parsed and `devdir` resolved to its real path, because the class entry's own parents do not
    // lead through the host.
    for (fs::path p = devdir.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (p.filename() != host_dir) continue;
        const fs::path sh = p / "scsi_host" / host_dir;
        std::uint64_t sectors;
        if (read_number(sh / "max_sectors", sectors)) take(sectors * 512);
        d.host_name = read_line(sh / "proc_name");
        break;
    }
    d.max_transfer = limit;
}

// The st driver's drive number of the device, -1 when the driver has none.
int read_tape(const fs::path& devdir) {
    std::error_code ec;
    // The directory holds several nodes for the same drive, so the first name that yields a number
    // settles it and the listing order does not matter.
    for (fs::directory_iterator it(devdir / "scsi_tape", ec), end; !ec && it != end; it.increment(ec)) {
        const int n = platform::tape_drive_number(it->path().filename().string());
        if (n >= 0) return n;
    }
    // Reached only when the scsi_tape directory gave no drive. The prefix is cut off before
    // parsing, so "scsi_tape:st0" is looked up as "st0".
    constexpr std::string_view kOldLink = "scsi_tape:";
    for (fs::directory_iterator it(devdir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, kOldLink.size(), kOldLink) != 0) continue;
        const int n = platform::tape_drive_number(std::string_view(name).substr(kOldLink.size()));
        if (n >= 0) return n;
    }
    return -1;
}

// Character device majors of the kernel's SCSI generic and SCSI tape drivers.
constexpr unsigned kSgMajor = 21;
constexpr unsigned kStMajor = 9;

// The st driver's drive number in a minor: the low five bits and the bits
// above the eighth (the two mode bits and the no-rewind bit between them).
int st_drive(unsigned minor_number) { return int(((minor_number & ~255u) >> 3) | (minor_number & 31u)); }

// Host and channel must stay the leading keys, since plan_adapters relies on the devices of one
// adapter being adjacent. ID and LUN then set the order in which plan_one hands out free IDs.
bool by_address(const device_info& a, const device_info& b) {
    if (a.host != b.host) return a.host < b.host;
    if (a.channel != b.channel) return a.channel < b.channel;
    if (a.id != b.id) return a.id < b.id;
    return a.lun < b.lun;
}


// Expects `plan.devices` complete and sorted by by_address. The slots hold indices into that
// vector, so it must not be reordered or shortened afterwards; `unreachable` receives copies, and
// the originals stay in place.
void plan_one(adapter_plan& plan) {
    auto& devs = plan.devices;
    std::vector<bool> placed(devs.size(), false);
    // Devices with a usable ID of their own go first, so that no remapped device can occupy an ID
    // that belongs to one of them.
    for (std::size_t i = 0; i < devs.size(); ++i) {
        if (devs[i].id <= 7 && devs[i].lun == 0) {
            plan.slot[devs[i].id] = int(i);
            placed[i] = true;
        }
    }
    auto place = [&](std::size_t i) {
        for (int t = 0; t < 8; ++t) {
            if (plan.slot[t] < 0) {
                plan.slot[t] = int(i);
                return;
            }
        }
        // All eight slots are taken once this point is reached, so each `holder` below is a valid
        // index, not -1.
        if (devs[i].type == scsi::device::kSequential) {
            // Searching downwards gives up the highest ID not held by a tape drive. If ID 7 holds
            // a tape drive and ID 6 a disk, a further tape drive takes 6 and the disk becomes
            // unreachable.
            for (int t = 7; t >= 0; --t) {
                const int holder = plan.slot[t];
                if (devs[std::size_t(holder)].type != scsi::device::kSequential) {
                    plan.unreachable.push_back(devs[std::size_t(holder)]);
                    plan.slot[t] = int(i);
                    return;
                }
            }
        }
        // Ends here for a device other than a tape drive when no ID is free, and for a tape drive
        // when tape drives hold all eight.
        plan.unreachable.push_back(devs[i]);
    };
    // Tape drives must be placed before the rest: with one free ID left, a tape drive at ID 9 gets
    // it even if a disk sits at ID 8. A device displaced during this pass is one that had kept its
    // own ID.
    for (std::size_t i = 0; i < devs.size(); ++i)
        if (!placed[i] && devs[i].type == scsi::device::kSequential) place(i);
    for (std::size_t i = 0; i < devs.size(); ++i)
        if (!placed[i] && devs[i].type != scsi::device::kSequential) place(i);
}

}  // namespace

// Appends to `out` and then sorts the whole vector, including anything it held before. An empty
// class directory is a success that adds nothing.
bool scan_sysfs(const std::string& root, std::vector<device_info>& out, std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        if (fs::exists(root, ec))
            error = root + " is not a directory";
        else
            error = root + " does not exist: the kernel's SCSI generic driver is not loaded (try: modprobe sg)";
        return false;
    }
    fs::directory_iterator it(root, ec);
    if (ec) {
        error = "cannot read " + root + ": " + ec.message();
        return false;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        device_info d;
        d.name = it->path().filename().string();
        // The device entry is a link; resolving it yields the directory whose last component is
        // the H:C:T:L address and whose ancestors include the host directory that read_limits
        // looks for.
        const fs::path devdir = fs::canonical(it->path() / "device", ec);
        if (ec || !parse_address(devdir.filename().string(), d)) {
            ec.clear();
            continue;
        }
        std::uint64_t type;
        // A missing or out-of-range type leaves -1, which plan_one treats as not a tape drive.
        if (read_number(devdir / "type", type) && type <= scsi::inquiry::kTypeMask) d.type = int(type);
        d.vendor = read_line(devdir / "vendor");
        d.model = read_line(devdir / "model");
        read_limits(devdir, d);
        d.tape = read_tape(devdir);
        out.push_back(std::move(d));
    }
    std::sort(out.begin(), out.end(), by_address);
    return true;
}

std::vector<adapter_plan> plan_adapters(std::vector<device_info> devices) {
    // Sorting here makes the result independent of the caller's order, and lets the loop compare
    // each device with the last plan only. Devices at 0:0, 0:1 and 2:0 (host:channel) give three
    // plans.
    std::sort(devices.begin(), devices.end(), by_address);
    std::vector<adapter_plan> plans;
    for (auto& d : devices) {
        if (plans.empty() || plans.back().host != d.host || plans.back().channel != d.channel) {
            plans.emplace_back();
            plans.back().host = d.host;
            plans.back().channel = d.channel;
        }
        plans.back().devices.push_back(std::move(d));
    }
    // Placement waits until every group is complete, because who gets an ID depends on all devices
    // of the adapter.
    for (auto& p : plans) plan_one(p);
    return plans;
}

namespace {

// The device numbers of the node at `path`, when it is one of the SCSI
// generic or tape driver.
bool device_node(const std::string& path, sg_system& sys, unsigned& major_number, unsigned& minor_number,
                 std::string& error) {
    struct ::stat st;
    if (sys.stat(path.c_str(), &st) != 0) {
        // errno is copied before the message is built, since the string operations may change it.
        const int err = errno;
        error = path + (err == ENOENT || err == ENOTDIR ? ": not found"
                        : err == EACCES             ? ": permission denied"
                                                    : std::string(": ") + std::strerror(err));
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = path + ": not a character device (expected a SCSI generic device such as /dev/sg1)";
        return false;
    }
    // st_rdev is the device the node stands for; st_dev would be the file system holding the node.
    major_number = major(st.st_rdev);
    minor_number = minor(st.st_rdev);
    if (major_number != kSgMajor && major_number != kStMajor) {
        error = path + ": not a SCSI generic device (its major number is " + std::to_string(major_number) +
                "; SCSI generic devices have 21)";
        return false;
    }
    return true;
}

}  // namespace

bool check_device_paths(const std::vector<std::string>& paths, sg_system& sys, std::string& error) {
    // The entry's own mistake first, whatever the machine has.
    for (const std::string& path : paths) {
        if (path.empty()) {
            error = "empty device path (expected sg:/dev/sgN[,/dev/sgN...])";
            return false;
        }
    }
    for (const std::string& path : paths) {
        unsigned major_number, minor_number;
        if (!device_node(path, sys, major_number, minor_number, error)) return false;
    }
    return true;
}

// `devices` is replaced only at the end, so a failure leaves it as it was. An empty `paths` keeps
// nothing.
bool select_devices(const std::vector<std::string>& paths, sg_system& sys, const std::string& dev_root,
                    std::vector<device_info>& devices, std::string& error) {
    // Flags by index merge duplicates: naming a drive by both its tape node and its SCSI generic
    // node keeps one entry. The result follows the order of `devices`, not of `paths`.
    std::vector<bool> keep(devices.size(), false);
    for (const std::string& path : paths) {
        unsigned major_number, minor_number;
        if (!device_node(path, sys, major_number, minor_number, error)) return false;
        // The vector's size stands for "not found", and the loop conditions stop at the first
        // match.
        std::size_t found = devices.size();
        if (major_number == kSgMajor) {
            // The minor number is the N of sgN, so the match works whatever the path itself is
            // called.
            const std::string name = "sg" + std::to_string(minor_number);
            for (std::size_t i = 0; i < devices.size() && found == devices.size(); ++i)
                if (devices[i].name == name) found = i;
            if (found == devices.size()) {
                error = path + ": " + name + " is not among the kernel's SCSI generic devices";
                return false;
            }
        } else {
            // Minor 129 gives drive 1, as the mode and no-rewind bits are dropped; minor 256 gives
            // drive 32.
            const int drive = st_drive(minor_number);
            for (std::size_t i = 0; i < devices.size() && found == devices.size(); ++i)
                if (devices[i].tape == drive) found = i;
            if (found == devices.size()) {
                error = path + ": tape drive st" + std::to_string(drive) +
                        " has no SCSI generic device (try: modprobe sg)";
                return false;
            }
        }
        // Access is tested on the SCSI generic node even when a tape node was named, since the two
        // can have different permissions. Failures other than EACCES and EPERM do not reject the
        // device here.
        const std::string node = dev_root + "/" + devices[found].name;
        if (sys.access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
            error = path + ": permission denied" + (node == path ? "" : " on " + node) +
                    " (add your user to group \"tape\" and log in again, or run as root)";
            return false;
        }
        keep[found] = true;
    }
    std::vector<device_info> kept;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (keep[i]) kept.push_back(std::move(devices[i]));
    devices = std::move(kept);
    return true;
}

}  // namespace scsimgr::sg
