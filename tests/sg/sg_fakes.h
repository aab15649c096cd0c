// SPDX-License-Identifier: MIT
// Test doubles for the SCSI generic back-end: a sysfs tree in a temporary
// directory laid out as the kernel lays it out, and a kernel whose SG_IO
// and asynchronous (write, then read) answers are scripted.  Its device
// descriptors are event descriptors, readable while an answer waits to be
// read, so that the core can poll them as it polls sg's.
#pragma once
#include <fcntl.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "manager/sg/sg_backend.h"
#include "tests/support/files.h"

namespace sgtest {

namespace fs = std::filesystem;

// ROOT/class/sgN/device -> ROOT/devices/hostH/targetH:C:T/H:C:T:L
class fake_sysfs {
public:
    fake_sysfs() { fs::create_directories(class_dir()); }
    std::string class_dir() const { return dir_.path + "/class"; }
    std::string root() const { return dir_.path; }

    // `address` is "H:C:T:L".  A negative type writes no type file.
    void add(const std::string& sg, const std::string& address, int type, const std::string& vendor = "VENDOR",
             const std::string& model = "MODEL") {
        unsigned h = 0, c = 0, t = 0;
        std::sscanf(address.c_str(), "%u:%u:%u", &h, &c, &t);
        const fs::path host = fs::path(root()) / "devices" / ("host" + std::to_string(h));
        const fs::path dev = host / ("target" + std::to_string(h) + ":" + std::to_string(c) + ":" +
                                     std::to_string(t)) / address;
        fs::create_directories(dev);
        if (type >= 0) write(dev / "type", std::to_string(type));
        write(dev / "vendor", vendor + "  ");
        write(dev / "model", model + "   ");
        fs::create_directories(fs::path(class_dir()) / sg);
        fs::create_directory_symlink(dev, fs::path(class_dir()) / sg / "device");
    }
    void host_limits(unsigned host, unsigned max_sectors, const std::string& proc_name) {
        const fs::path sh = fs::path(root()) / "devices" / ("host" + std::to_string(host)) / "scsi_host" /
                            ("host" + std::to_string(host));
        fs::create_directories(sh);
        write(sh / "max_sectors", std::to_string(max_sectors));
        write(sh / "proc_name", proc_name);
    }
    // A device's own transfer limit, as USB storage exposes it.
    void device_max_sectors(const std::string& address, unsigned sectors) {
        unsigned h = 0, c = 0, t = 0;
        std::sscanf(address.c_str(), "%u:%u:%u", &h, &c, &t);
        write(fs::path(root()) / "devices" / ("host" + std::to_string(h)) /
                  ("target" + std::to_string(h) + ":" + std::to_string(c) + ":" + std::to_string(t)) / address /
                  "max_sectors",
              std::to_string(sectors));
    }
    // The block layer's queue limit of a device that is also a block device.
    void block_queue(const std::string& address, const std::string& disk, unsigned max_hw_sectors_kb) {
        unsigned h = 0, c = 0, t = 0;
        std::sscanf(address.c_str(), "%u:%u:%u", &h, &c, &t);
        const fs::path q = fs::path(root()) / "devices" / ("host" + std::to_string(h)) /
                           ("target" + std::to_string(h) + ":" + std::to_string(c) + ":" + std::to_string(t)) /
                           address / "block" / disk / "queue";
        fs::create_directories(q);
        write(q / "max_hw_sectors_kb", std::to_string(max_hw_sectors_kb));
    }
    // The st driver's nodes of a tape drive: a scsi_tape directory of
    // st0, st0l, ..., nst0a, or on older kernels scsi_tape:st0 links.
    void tape(const std::string& address, unsigned drive, bool old_layout = false) {
        unsigned h = 0, c = 0, t = 0;
        std::sscanf(address.c_str(), "%u:%u:%u", &h, &c, &t);
        const fs::path dev = fs::path(root()) / "devices" / ("host" + std::to_string(h)) /
                             ("target" + std::to_string(h) + ":" + std::to_string(c) + ":" + std::to_string(t)) /
                             address;
        const std::string n = std::to_string(drive);
        for (const char* prefix : {"st", "nst"}) {
            for (const char* mode : {"", "l", "m", "a"}) {
                const std::string name = prefix + n + mode;
                const fs::path cls = fs::path(root()) / "tape-class" / name;
                fs::create_directories(cls);
                if (old_layout)
                    fs::create_directory_symlink(cls, dev / ("scsi_tape:" + name));
                else
                    fs::create_directories(dev / "scsi_tape" / name);
            }
        }
    }
    // A class entry whose device link is missing or does not name H:C:T:L.
    void add_broken(const std::string& sg, const std::string& target_name) {
        fs::create_directories(fs::path(class_dir()) / sg);
        if (target_name.empty()) return;
        const fs::path dev = fs::path(root()) / "devices" / target_name;
        fs::create_directories(dev);
        write(dev / "type", "1");
        fs::create_directory_symlink(dev, fs::path(class_dir()) / sg / "device");
    }

    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }

private:
    support::temp_dir dir_;
};

// One scripted answer, to an SG_IO or to a header queued with write().
struct reply {
    int err = 0;                   // nonzero: the ioctl (the write) fails with this errno
    std::uint8_t status = 0;       // SCSI status
    std::uint16_t host = 0;        // host_status (DID_*)
    std::uint16_t driver = 0;      // driver_status
    int resid = 0;
    std::vector<std::uint8_t> sense;
    std::vector<std::uint8_t> data;  // written into the data buffer
    bool gated = false;              // waits for release() before answering
};

// What one command saw, listed once its answer was collected (or its
// queuing failed).
struct sg_call {
    int fd;
    sg_io_hdr_t hdr;                 // as handed in (pointers are the caller's)
    std::vector<std::uint8_t> cdb;
    bool signals_blocked;            // SIGINT, SIGTERM, SIGHUP and SIGQUIT all blocked
    bool queued = false;             // by write(), collected by read()
    bool read_signals_blocked = false;  // in the read() that collected it
    bool read_by_caller = false;     // that read() ran on the thread that queued it
    std::chrono::steady_clock::time_point entered, left;
};

class fake_kernel final : public scsimgr::sg::sg_system {
public:
    // --- configuration
    std::map<std::string, int> open_errno;  // path -> errno of its open
    int reserved = 32768;                   // SG_GET_RESERVED_SIZE
    bool reserved_settable = true;
    int reset_errno = 0;
    // Device nodes as stat sees them, by the path asked for; any other path
    // does not exist.
    std::map<std::string, struct ::stat> nodes;
    std::map<std::string, int> access_errno;  // path -> errno of its access check

    void char_node(const std::string& path, unsigned major_number, unsigned minor_number) {
        struct ::stat st{};
        st.st_mode = S_IFCHR | 0660;
        st.st_rdev = makedev(major_number, minor_number);
        nodes[path] = st;
    }
    void plain_file(const std::string& path) {
        struct ::stat st{};
        st.st_mode = S_IFREG | 0644;
        nodes[path] = st;
    }

    void script(const reply& r) {
        std::lock_guard<std::mutex> g(m_);
        replies_.push_back(r);
    }
    void release() {
        std::lock_guard<std::mutex> g(m_);
        if (!released_) {
            for (auto& [fd, list] : queued_) {
                std::uint64_t gated = 0;
                for (const pending& p : list) gated += p.answer.gated ? 1 : 0;
                if (gated) ready(fd, gated);
            }
        }
        released_ = true;
        cv_.notify_all();
    }
    // Waits until `n` SG_IO calls have entered the fake.
    bool wait_entered(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return entered_ >= n; });
    }
    bool wait_left(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return calls_.size() >= n; });
    }
    std::size_t entered() {
        std::lock_guard<std::mutex> g(m_);
        return entered_;
    }
    std::vector<sg_call> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    std::vector<std::pair<std::string, int>> opens() {
        std::lock_guard<std::mutex> g(m_);
        return opens_;
    }
    std::vector<std::pair<int, int>> setfl() {
        std::lock_guard<std::mutex> g(m_);
        return setfl_;
    }
    std::vector<int> set_reserved_requests() {
        std::lock_guard<std::mutex> g(m_);
        return set_reserved_;
    }
    std::vector<int> resets() {
        std::lock_guard<std::mutex> g(m_);
        return resets_;
    }
    int open_descriptors() {
        std::lock_guard<std::mutex> g(m_);
        return int(paths_.size());
    }

    // --- the kernel calls
    int open(const char* path, int flags) override {
        std::lock_guard<std::mutex> g(m_);
        opens_.emplace_back(path, flags);
        auto e = open_errno.find(path);
        if (e != open_errno.end()) {
            errno = e->second;
            return -1;
        }
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return -1;
        paths_[fd] = path;
        flags_[fd] = flags;
        return fd;
    }
    int fcntl(int fd, int cmd, int arg) override {
        std::lock_guard<std::mutex> g(m_);
        if (!paths_.count(fd)) {
            errno = EBADF;
            return -1;
        }
        if (cmd == F_GETFL) return flags_[fd];
        if (cmd == F_SETFL) {
            setfl_.emplace_back(fd, arg);
            flags_[fd] = arg;
            return 0;
        }
        errno = EINVAL;
        return -1;
    }
    int close(int fd) override {
        std::lock_guard<std::mutex> g(m_);
        if (paths_.erase(fd)) ::close(fd);
        return 0;
    }
    int stat(const char* path, struct ::stat* st) override {
        std::lock_guard<std::mutex> g(m_);
        auto n = nodes.find(path);
        if (n == nodes.end()) {
            errno = ENOENT;
            return -1;
        }
        *st = n->second;
        return 0;
    }
    int access(const char* path, int) override {
        std::lock_guard<std::mutex> g(m_);
        auto e = access_errno.find(path);
        if (e == access_errno.end()) return 0;
        errno = e->second;
        return -1;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::unique_lock<std::mutex> g(m_);
        if (!paths_.count(fd)) {
            errno = EBADF;
            return -1;
        }
        switch (request) {
        case SG_GET_RESERVED_SIZE:
            *static_cast<int*>(arg) = reserved;
            return 0;
        case SG_SET_RESERVED_SIZE:
            set_reserved_.push_back(*static_cast<int*>(arg));
            if (reserved_settable) reserved = *static_cast<int*>(arg);
            return 0;
        case SG_SCSI_RESET:
            resets_.push_back(*static_cast<int*>(arg));
            if (reset_errno) {
                errno = reset_errno;
                return -1;
            }
            return 0;
        case SG_IO:
            return sg_io(g, fd, *static_cast<sg_io_hdr_t*>(arg));
        default:
            errno = ENOTTY;
            return -1;
        }
    }

    long write(int fd, const void* buf, std::size_t n) override {
        std::lock_guard<std::mutex> g(m_);
        if (!paths_.count(fd) || n != sizeof(sg_io_hdr_t)) {
            errno = paths_.count(fd) ? EINVAL : EBADF;
            return -1;
        }
        pending p;
        p.hdr = *static_cast<const sg_io_hdr_t*>(buf);
        p.call = enter(fd, p.hdr, p.answer);
        p.caller = pthread_self();
        if (p.answer.err) {
            p.call.left = std::chrono::steady_clock::now();
            calls_.push_back(p.call);
            cv_.notify_all();
            errno = p.answer.err;
            return -1;
        }
        queued_[fd].push_back(p);
        if (!p.answer.gated || released_) ready(fd);
        return long(n);
    }
    // Waits for the oldest queued header's answer, as a blocking sg
    // descriptor does.
    long read(int fd, void* buf, std::size_t n) override {
        std::unique_lock<std::mutex> g(m_);
        if (!paths_.count(fd) || n != sizeof(sg_io_hdr_t)) {
            errno = paths_.count(fd) ? EINVAL : EBADF;
            return -1;
        }
        cv_.wait(g, [&] { return !queued_[fd].empty() && (!queued_[fd].front().answer.gated || released_); });
        pending p = queued_[fd].front();
        queued_[fd].pop_front();
        std::uint64_t count;
        if (::read(fd, &count, sizeof count) != sizeof count) count = 0;
        if (count > 1) ready(fd, count - 1);
        p.call.queued = true;
        p.call.read_signals_blocked = signals_blocked();
        p.call.read_by_caller = pthread_equal(p.caller, pthread_self()) != 0;
        p.call.left = std::chrono::steady_clock::now();
        calls_.push_back(p.call);
        cv_.notify_all();
        fill(p.hdr, p.answer);
        *static_cast<sg_io_hdr_t*>(buf) = p.hdr;
        return long(n);
    }

private:
    struct pending {
        sg_io_hdr_t hdr;
        reply answer;
        sg_call call;
        pthread_t caller;
    };

    static bool signals_blocked() {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP) &&
               sigismember(&mask, SIGQUIT);
    }
    // A command enters the fake: its record, and the next scripted answer.
    sg_call enter(int fd, const sg_io_hdr_t& h, reply& r) {
        sg_call c;
        c.fd = fd;
        c.hdr = h;
        c.cdb.assign(h.cmdp, h.cmdp + h.cmd_len);
        c.signals_blocked = signals_blocked();
        c.entered = std::chrono::steady_clock::now();
        if (!replies_.empty()) {
            r = replies_.front();
            replies_.pop_front();
        }
        ++entered_;
        cv_.notify_all();
        return c;
    }
    // Makes the descriptor readable for `n` more answers.
    static void ready(int fd, std::uint64_t n = 1) {
        if (::write(fd, &n, sizeof n) != sizeof n) std::abort();
    }

    int sg_io(std::unique_lock<std::mutex>& g, int fd, sg_io_hdr_t& h) {
        reply r;
        sg_call c = enter(fd, h, r);
        if (r.gated) cv_.wait(g, [&] { return released_; });
        c.left = std::chrono::steady_clock::now();
        calls_.push_back(c);
        cv_.notify_all();
        if (r.err) {
            errno = r.err;
            return -1;
        }
        fill(h, r);
        return 0;
    }

    static void fill(sg_io_hdr_t& h, const reply& r) {
        if (!r.data.empty() && h.dxferp)
            std::memcpy(h.dxferp, r.data.data(), std::min<std::size_t>(r.data.size(), h.dxfer_len));
        const std::size_t n = std::min<std::size_t>(r.sense.size(), h.mx_sb_len);
        if (n) std::memcpy(h.sbp, r.sense.data(), n);
        h.sb_len_wr = std::uint8_t(n);
        h.status = r.status;
        h.masked_status = std::uint8_t((r.status >> 1) & 0x7F);
        h.host_status = r.host;
        h.driver_status = r.driver;
        h.resid = r.resid;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<reply> replies_;
    bool released_ = false;
    std::size_t entered_ = 0;
    std::vector<sg_call> calls_;
    std::vector<std::pair<std::string, int>> opens_;
    std::vector<std::pair<int, int>> setfl_;
    std::vector<int> set_reserved_, resets_;
    std::map<int, std::string> paths_;
    std::map<int, int> flags_;
    std::map<int, std::deque<pending>> queued_;
};

// Everything written to a FILE*, read back as text.
class captured_stream {
public:
    captured_stream() : f_(std::tmpfile()) {}
    ~captured_stream() { std::fclose(f_); }
    std::FILE* get() { return f_; }
    std::string text() {
        std::fflush(f_);
        std::string s;
        std::rewind(f_);
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
        return s;
    }

private:
    std::FILE* f_;
};

}  // namespace sgtest
