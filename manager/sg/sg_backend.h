// SPDX-License-Identifier: MIT
// The Linux SCSI generic back-end, opened up for its tests.
//
// The manager's "sg" entry (also the default) builds one host adapter per
// distinct host:channel of /sys/class/scsi_generic, in ascending order;
// "sg:PATH[,PATH...]" does the same with only the devices named (SCSI
// generic nodes, or a tape drive's st node for its SCSI generic one).  The
// program addresses target IDs 0-7 at LUN 0 only, so each adapter maps its
// devices onto those eight IDs (plan_adapters gives the rule).  The entry
// call returns at once: a command is queued with sg's asynchronous write()
// and the program's thread waits on the device's descriptor for it
// (wait_prepare), or, behind another command, it runs as SG_IO on a thread
// of its device.
//
// Everything the back-end asks of the kernel goes through `sg_system`, the
// seam the tests replace; the sysfs root and the device directory are
// parameters for the same reason.  Each device's names (its node, its
// H:C:T:L, its tape driver's node) are registered in platform/device_names.h
// under the adapter number and target ID the program addresses it by.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/scsi_defs.h"
#include "manager/adapter.h"

namespace scsimgr::sg {

// One entry of the SCSI generic class directory.
struct device_info {
    std::string name;        // "sg3": the class entry and the device node's name
    unsigned host = 0, channel = 0, id = 0;
    std::uint64_t lun = 0;
    int type = -1;           // peripheral device type from sysfs
    std::string vendor, model;
    // The largest transfer the host adapter allows, in bytes, from sysfs;
    // 0 when sysfs does not say.
    std::uint64_t max_transfer = 0;
    std::string host_name;   // the host adapter driver (scsi_host proc_name), may be empty
    int tape = -1;           // the tape driver's drive number (st0: 0), -1 when it has none
};

// Reads every entry of `root` (normally /sys/class/scsi_generic).  Entries
// whose device address cannot be read are left out.  False with a message
// when `root` itself does not exist or cannot be read.
bool scan_sysfs(const std::string& root, std::vector<device_info>& out, std::string& error);

struct adapter_plan {
    unsigned host = 0, channel = 0;
    // The device behind each program target ID 0-7; -1 for no device.
    int slot[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<device_info> devices;   // what slot[] indexes
    std::vector<device_info> unreachable;  // devices that found no ID
};

// Groups devices into host adapters (ascending host, then channel) and gives
// each device of an adapter a target ID, in this order:
//  1. a device at ID 0-7, LUN 0 keeps its own ID;
//  2. the others (ID above 7 or LUN above 0) take the lowest free ID 0-7,
//     tape drives first, then the other devices, each group in ascending
//     (ID, LUN) order;
//  3. a tape drive that still finds no free ID takes the highest ID held by a
//     device that is not a tape drive, which then becomes unreachable.
// Devices left without an ID are listed in `unreachable`.
std::vector<adapter_plan> plan_adapters(std::vector<device_info> devices);

class sg_system;

// Keeps of `devices` (as scan_sysfs found them) only those that `paths`
// name: a SCSI generic node (character major 21), or a tape driver node
// (major 9: /dev/nst0, /dev/st0) naming the SCSI generic device of that tape
// drive, either through symbolic links.  False with "PATH: why" for the
// first path that names none: not found, not a character device, not a SCSI
// generic device, not among the devices found, or no read and write
// permission.
bool select_devices(const std::vector<std::string>& paths, sg_system& sys, const std::string& dev_root,
                    std::vector<device_info>& devices, std::string& error);
// The part of select_devices that needs no sysfs: each path is not empty and
// names a character device of the SCSI generic or the tape driver.
bool check_device_paths(const std::vector<std::string>& paths, sg_system& sys, std::string& error);

// The kernel calls the back-end makes, as the C library declares them.
class sg_system {
public:
    virtual ~sg_system() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int fcntl(int fd, int cmd, int arg) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int close(int fd) = 0;
    virtual int stat(const char* path, struct ::stat* st) = 0;
    virtual int access(const char* path, int mode) = 0;
    // sg's asynchronous interface: write() queues an sg_io_hdr, read()
    // collects an answer (waiting for one on a blocking descriptor).  The
    // core polls the descriptor itself, so a replacement's descriptors
    // must be real ones that poll readable when an answer is there.
    virtual long write(int fd, const void* buf, std::size_t n) = 0;
    virtual long read(int fd, void* buf, std::size_t n) = 0;
};

sg_system& real_system();

struct options {
    std::string sysfs_root = "/sys/class/scsi_generic";
    std::string dev_root = "/dev";
    std::vector<std::string> devices;  // the paths "sg:" names; empty: every device
    sg_system* system = nullptr;    // null: the real kernel
    std::FILE* diagnostics = stderr; // where discovery notes and permission problems go
};

// The kernel time-out of one SG_IO: a little above the program's longest
// request time-out (120 s), so that the program's own abort comes first.
constexpr unsigned kCommandTimeoutMs = 130000;
// The program's usual READ (scsi::kUsualReadLength) is grown only for a
// block that is longer (up to max_transfer(), which the program reads from
// the host adapter inquiry).  A device whose kernel limit is below it
// cannot read even ordinary blocks whole, which discovery reports at once.
using scsi::kUsualReadLength;
// The driver's reserved buffer is raised to at least this, so that the
// usual READ fits it; what the driver then grants also shows the largest
// request the device's queue takes.
constexpr int kReservedSize = 65536;

// The bytes a command with `dxfer_len` bytes of data moved, from the
// residue the kernel reports.  A residue above the transfer or below zero
// cannot be a count of bytes that did not arrive: the kernel passes on the
// transport's (an iSCSI target's residual overflow: the device had more to
// send than was asked), and the whole transfer arrived.
constexpr std::uint32_t transferred_bytes(std::uint32_t dxfer_len, int resid) {
    return resid >= 0 && std::uint32_t(resid) <= dxfer_len ? dxfer_len - std::uint32_t(resid) : dxfer_len;
}

// Builds the adapters as the "sg" entry does, appending them to `out`, and
// registers their devices' names under their place in `out`; sg_backend()
// is this with the default options and the entry's device paths.
bool build_adapters(const options& opt, adapter_list& out, std::string& error);

}  // namespace scsimgr::sg
