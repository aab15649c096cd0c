// SPDX-License-Identifier: MIT
#include "tgt_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "tests/support/process.h"

namespace tgt {
namespace {

// Runs a tgtd child process for a test and configures it by running tgtadm and other tools to
// their end. start() picks the ports and calls launch(), which forks the daemon and waits until it
// answers; restart() kills it and calls launch() again with the same ports. The configuring
// methods go through admin(), so they need a running daemon, and a target must be added before an
// account or ping settings are put on it. pid_ ties these together: it is -1 whenever no child is
// left to kill and reap.
constexpr int kStartTries = 5;
// Limits one launch() and also the retry loop in restart(). A launch begun just before the end of
// that loop still gets its own 10 seconds, so a failing restart() can take nearly 20.
constexpr auto kStartTime = std::chrono::seconds(10);

// Probes by making a real TCP connection. start() wants false, a port nobody holds; launch() wants
// true, a daemon that accepts. A socket that cannot be created counts as not listening.
bool listening(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That also
// reaps it, so after true the pid must not be signalled or waited for again.
bool exited(pid_t pid) {
    int st;
    return waitpid(pid, &st, WNOHANG) == pid;
}

// A program to its end: its status, and in `output` all it printed.
int run(std::vector<std::string> argv, std::string& output) {
    support::command c;
    c.argv = std::move(argv);
    const support::outcome r = support::run(c);
    output = r.out + r.err;
    return r.status;
}

}  // namespace

std::unique_ptr<server> server::start(std::string& error) {
    std::string ignored;
    // The shell joins the lookups with &&, so the status is nonzero as soon as one tool is not on
    // the PATH.
    if (run({"sh", "-c", "command -v tgtd && command -v tgtadm && command -v tgtimg"}, ignored) != 0) {
        error = "tgtd, tgtadm or tgtimg not found: install the Debian package tgt";
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach; this static member can.
    std::unique_ptr<server> s(new server);
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        // Ports that tests running side by side are unlikely to share; a
        // daemon that cannot bind its port exits and the next pair is tried.
        s->port_ = std::uint16_t(std::uniform_int_distribution<int>(20000, 60999)(pick));
        s->control_port_ = unsigned(std::uniform_int_distribution<int>(1000, 32000)(pick));
        // A port that already answers belongs to another process, and launch() would take its
        // answer for tgtd's. Skipping it still uses up a try.
        if (listening(s->port_)) continue;
        if (s->launch()) return s;
    }
    error = "tgtd did not come up on 127.0.0.1 (" + std::to_string(kStartTries) + " tries); its log:\n" + s->log();
    return nullptr;
}

bool server::restart(std::string& error) {
    kill_process();
    // The port is free once the kernel has let the old daemon's socket go.
    const auto deadline = std::chrono::steady_clock::now() + kStartTime;
    while (std::chrono::steady_clock::now() < deadline) {
        if (launch()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "tgtd did not come up again on " + portal() + "; its log:\n" + log();
    return false;
}

bool server::launch() {
    // The strings are built before fork(), so the child only passes ready pointers on and
    // allocates nothing before exec.
    const std::string log = dir_ / "tgtd.log";
    const std::string portal = "portal=127.0.0.1:" + std::to_string(port_);
    const std::string control = std::to_string(control_port_);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Dies with the test, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Appending keeps the output of earlier tries and of the daemon before a restart, so log()
        // shows them all.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // -f keeps tgtd in the foreground: the forked pid stays the daemon's, which kill and
        // waitpid rely on.
        execlp("tgtd", "tgtd", "-f", "--iscsi", portal.c_str(), "--control-port", control.c_str(),
               static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit leaves out the exit handlers and stdio buffers copied
        // from the test; the parent then sees a child that has ended.
        _exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + kStartTime;
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Looking for an ended child first makes a failed bind show within a poll or so instead of
        // after the full 10 seconds.
        if (exited(pid)) {
            gone = true;
            break;
        }
        std::string out;
        // Both ports have to answer: the iSCSI port accepts and tgtadm gets a reply on the control
        // port. tgtadm is not run until the first holds.
        if (listening(port_) &&
            run({"tgtadm", "--control-port", control, "--lld", "iscsi", "--mode", "target", "--op", "show"}, out) ==
                0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the child has gone, exited() has reaped it and its pid may already belong to another
    // process, so only a timeout leads to the kill.
    if (!gone) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_ = -1;
    return false;
}

// The check on pid_ matters, since kill with -1 would signal every process the user may signal.
// dir_ is destroyed after this body, when the daemon has already ended.
server::~server() {
    // tgtd ignores SIGTERM while it has targets; SIGKILL also ends a
    // stopped daemon.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool server::admin(std::vector<std::string> args, std::string& error) const {
    args.insert(args.begin(), {"tgtadm", "--control-port", std::to_string(control_port_), "--lld", "iscsi"});
    std::string out;
    if (run(args, out) == 0) return true;
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    error = cmd + ": " + out;
    return false;
}

// Binding to ALL comes last, so initiators are let in only once every LUN exists. A failure
// returns at once and leaves what was made so far in the daemon.
bool server::add_target(unsigned tid, const std::string& iqn, const std::vector<unsigned>& tape_luns,
                        std::string& error, bool fresh) {
    const std::string t = std::to_string(tid);
    if (!admin({"--mode", "target", "--op", "new", "--tid", t, "--targetname", iqn}, error)) return false;
    for (unsigned lun : tape_luns) {
        // The name depends only on target and LUN: tid 1, LUN 2 gives tape-1-2.img, so a call with
        // `fresh` false finds the same tape again.
        const std::string image = dir_ / ("tape-" + t + "-" + std::to_string(lun) + ".img");
        std::string out;
        if (fresh && run({"tgtimg", "--op", "new", "--device-type", "tape", "--barcode=T" + t + "L" + std::to_string(lun),
                 "--size=64", "--type=data", "--file=" + image},
                out) != 0) {
            error = "tgtimg: " + out;
            return false;
        }
        if (!admin({"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", std::to_string(lun),
                    "--backing-store", image, "--device-type", "tape", "--bstype", "ssc"},
                   error))
            return false;
    }
    return admin({"--mode", "target", "--op", "bind", "--tid", t, "--initiator-address", "ALL"}, error);
}

std::string server::barcode(std::size_t index) {
    char b[16];
    // Counts from one: index 0 gives VTL00001, index 41 gives VTL00042.
    std::snprintf(b, sizeof b, "VTL%05u", unsigned(index + 1));
    return b;
}

bool server::add_library(unsigned tid, const std::string& iqn, const std::vector<std::string>& tapes,
                         const std::string& iscsi_tape, std::string& error) {
    const std::string t = std::to_string(tid);
    const std::string media = dir_ / "media";
    std::string out;
    if (run({"mkdir", "-p", media}, out) != 0) {
        error = "mkdir " + media + ": " + out;
        return false;
    }
    // Each medium is written in a drive of a target of its own, which goes
    // again before the library opens the medium.
    const unsigned writer = tid + 100;
    const std::string w = std::to_string(writer);
    const std::string writer_iqn = iqn + "-writer";
    for (std::size_t i = 0; i < tapes.size(); ++i) {
        const std::string medium = media + "/" + barcode(i);
        if (run({"tgtimg", "--op", "new", "--device-type", "tape", "--barcode", barcode(i), "--size", "64",
                 "--type", "data", "--file", medium},
                out) != 0) {
            error = "tgtimg: " + out;
            return false;
        }
        if (!admin({"--mode", "target", "--op", "new", "--tid", w, "--targetname", writer_iqn}, error) ||
            !admin({"--mode", "logicalunit", "--op", "new", "--tid", w, "--lun", "1", "--backing-store", medium,
                    "--device-type", "tape", "--bstype", "ssc"},
                   error) ||
            !admin({"--mode", "target", "--op", "bind", "--tid", w, "--initiator-address", "ALL"}, error))
            return false;
        if (run({iscsi_tape, "write", url(writer_iqn), "1", tapes[i]}, out) != 0) {
            error = "iscsi-tape write " + barcode(i) + ": " + out;
            return false;
        }
        // Frees the id and name, which the next pass takes again for its own medium.
        if (!admin({"--mode", "target", "--op", "delete", "--force", "--tid", w}, error)) return false;
    }
    // The drive starts empty (offline); the changer puts media into it from
    // media_home by their barcodes.
    const std::string first = media + "/" + barcode(0);
    const std::string smc = dir_ / ("smc-" + t);
    if (run({"dd", "if=/dev/zero", "of=" + smc, "bs=1k", "count=1"}, out) != 0) {
        error = "dd: " + out;
        return false;
    }
    auto update = [&](const std::string& lun, const std::string& params) {
        return admin({"--mode", "logicalunit", "--op", "update", "--tid", t, "--lun", lun, "--params", params}, error);
    };
    // The chain stops at the first failure, and its order counts: LUN 1 exists before the
    // changer's drive element refers to it, and the slots are declared before they are filled.
    // Three tapes give drive element 1, transport element 2 and slots 3 to 5.
    if (!admin({"--mode", "target", "--op", "new", "--tid", t, "--targetname", iqn}, error) ||
        !admin({"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "1", "--backing-store", first,
                "--device-type", "tape"},
               error) ||
        !update("1", "online=0") ||
        !admin({"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "2", "--backing-store", smc,
                "--device-type", "changer"},
               error) ||
        !update("2", "media_home=" + media) || !update("2", "element_type=4,start_address=1,quantity=1") ||
        !update("2", "element_type=4,address=1,tid=" + t + ",lun=1") ||
        !update("2", "element_type=1,start_address=2,quantity=1") ||
        !update("2", "element_type=2,start_address=3,quantity=" + std::to_string(tapes.size())))
        return false;
    // Slots start at address 3, so tape 0 goes to slot 3 as VTL00001. The barcode is also the
    // medium's file name under media_home.
    for (std::size_t i = 0; i < tapes.size(); ++i)
        if (!update("2", "element_type=2,address=" + std::to_string(i + 3) + ",barcode=" + barcode(i) + ",sides=1"))
            return false;
    return admin({"--mode", "target", "--op", "bind", "--tid", t, "--initiator-address", "ALL"}, error);
}

bool server::require_chap(unsigned tid, const std::string& user, const std::string& password, std::string& error) {
    return admin({"--mode", "account", "--op", "new", "--user", user, "--password", password}, error) &&
           admin({"--mode", "account", "--op", "bind", "--tid", std::to_string(tid), "--user", user}, error);
}

bool server::ping_sessions(unsigned tid, unsigned interval, unsigned count, std::string& error) {
    const std::string t = std::to_string(tid);
    return admin({"--mode", "target", "--op", "update", "--tid", t, "--name", "nop_interval", "--value",
                  std::to_string(interval)},
                 error) &&
           admin({"--mode", "target", "--op", "update", "--tid", t, "--name", "nop_count", "--value",
                  std::to_string(count)},
                 error);
}

std::string server::portal() const { return "127.0.0.1:" + std::to_string(port_); }
std::string server::url(const std::string& iqn) const { return "iscsi://" + portal() + "/" + iqn; }

// Needs a running daemon, as pid_ is passed on unchecked.
void server::stop_process() const { kill(pid_, SIGSTOP); }
void server::continue_process() const { kill(pid_, SIGCONT); }

// Returns once the daemon is reaped. Setting pid_ to -1 makes a second call, and the destructor,
// do nothing.
void server::kill_process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string server::log() const { return support::read_file(dir_ / "tgtd.log"); }

}  // namespace tgt
