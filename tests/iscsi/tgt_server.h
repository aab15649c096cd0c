// SPDX-License-Identifier: MIT
// A private tgtd for one test: iSCSI on 127.0.0.1 at a port of its own, a
// control port of its own, virtual tapes in a temporary directory.  The
// daemon is killed by its pid when the object goes, and by the kernel when
// the test process dies in any other way (parent-death signal), so no test
// outcome leaves one running.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tgt {

class server {
public:
    // nullptr with a message when tgtd is missing or does not come up.
    static std::unique_ptr<server> start(std::string& error);
    ~server();

    // A target whose LUNs `tape_luns` each hold a fresh, empty virtual tape
    // (LUN 0 is tgt's own controller LUN).  Any initiator may log in.  Not
    // `fresh`: the tapes an earlier add_target of this server made, as
    // they were left (after restart()).
    bool add_target(unsigned tid, const std::string& iqn, const std::vector<unsigned>& tape_luns,
                    std::string& error, bool fresh = true);
    // A tape library as target `tid`: a drive at LUN 1 (element 1, empty),
    // a changer at LUN 2 (transport element 2) and a slot per tape
    // (elements 3, 4, ...) holding a medium with barcode VTL00001, ...
    // Each medium is written through a drive first: iscsi-tape writes its
    // description (tools/iscsi-tape) at `iscsi_tape`.
    bool add_library(unsigned tid, const std::string& iqn, const std::vector<std::string>& tapes,
                     const std::string& iscsi_tape, std::string& error);
    // The barcode of medium `index` (from 0) of a library.
    static std::string barcode(std::size_t index);

    // A CHAP account that the target checks at login.
    bool require_chap(unsigned tid, const std::string& user, const std::string& password, std::string& error);
    // Sessions that log in from now on are pinged (NOP-In) every `interval`
    // seconds and closed by the target once `count` pings in a row went
    // unanswered.
    bool ping_sessions(unsigned tid, unsigned interval, unsigned count, std::string& error);

    std::string url(const std::string& iqn) const;  // iscsi://127.0.0.1:PORT/IQN
    std::string portal() const;                     // 127.0.0.1:PORT
    pid_t pid() const { return pid_; }
    void stop_process() const;       // SIGSTOP: the target stops answering
    void continue_process() const;   // SIGCONT
    void kill_process();             // SIGKILL now, as a target that dies
    // A new tgtd on the same ports (the old one killed first), without
    // targets: add them again.
    bool restart(std::string& error);
    std::string log() const;         // what tgtd printed
    const std::string& dir() const { return dir_.path; }

private:
    server() = default;
    bool admin(std::vector<std::string> args, std::string& error) const;
    bool launch();  // tgtd on port_ and control_port_, up and answering

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    unsigned control_port_ = 0;
    support::temp_dir dir_;
};

}  // namespace tgt
