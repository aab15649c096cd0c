// SPDX-License-Identifier: MIT
// Opening an iSCSI entry that cannot work: the factory gives up within its
// time-out with a message naming the portal and the cause, never a secret.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "manager/manager.h"

namespace {

// A socket on 127.0.0.1 with a port of its own; listening or not.
struct local_socket {
    int fd = -1;
    std::uint16_t port = 0;
    explicit local_socket(bool listen_on_it) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (listen_on_it) listen(fd, 4);
    }
    ~local_socket() { close(fd); }
};

struct attempt {
    bool ok;
    std::string error;
    double seconds;
};

attempt load(const std::string& config) {
    scsimgr::adapter_list list;
    attempt a{};
    const auto t0 = std::chrono::steady_clock::now();
    a.ok = scsimgr::load(config, list, a.error);
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return a;
}

TEST(IscsiConnect, RefusedConnectionNamesThePortal) {
    local_socket closed(false);  // bound, not listening: connections are refused
    const std::string portal = "127.0.0.1:" + std::to_string(closed.port);
    const attempt a = load("iscsi://tapeop%hunter2@" + portal + "/iqn.2024-01.test:none");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("entry 0 (iscsi)"), std::string::npos) << a.error;
    EXPECT_NE(a.error.find("cannot connect to iSCSI portal " + portal + ": Connection refused"), std::string::npos)
        << a.error;
    EXPECT_EQ(a.error.find("hunter2"), std::string::npos) << a.error;
    EXPECT_EQ(a.error.find("tapeop"), std::string::npos) << a.error;
    EXPECT_LT(a.seconds, 5.0);
}

TEST(IscsiConnect, SilentTargetTimesOut) {
    // The connection is accepted by the kernel, the login is never answered.
    local_socket silent(true);
    const std::string portal = "127.0.0.1:" + std::to_string(silent.port);
    setenv("SCSIMGR_ISCSI_CONNECT_TIMEOUT", "1", 1);
    setenv("SCSIMGR_ISCSI_PASSWORD", "hunter2", 1);
    const attempt a = load("iscsi://tapeop@" + portal + "/iqn.2024-01.test:none");
    unsetenv("SCSIMGR_ISCSI_CONNECT_TIMEOUT");
    unsetenv("SCSIMGR_ISCSI_PASSWORD");
    EXPECT_FALSE(a.ok);
    const std::string expected =
        "login to iSCSI target iqn.2024-01.test:none at " + portal + " failed: no answer within 1 s";
    EXPECT_NE(a.error.find(expected), std::string::npos) << a.error;
    EXPECT_EQ(a.error.find("hunter2"), std::string::npos) << a.error;
    EXPECT_GT(a.seconds, 0.9);
    EXPECT_LT(a.seconds, 5.0);
}

TEST(IscsiConnect, MalformedEntryIsRefusedBeforeTheNetwork) {
    const attempt a = load("iscsi://tapeop%hunter2@localhost:99999/iqn.x:t");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("entry 0 (iscsi): bad port \"99999\""), std::string::npos) << a.error;
    EXPECT_EQ(a.error.find("hunter2"), std::string::npos) << a.error;
}

}  // namespace
