// SPDX-License-Identifier: MIT
// What the iSCSI back-end needs before it touches the network: the parts of
// one SCSIMGR entry `iscsi://[USER%PASSWORD@]HOST[:PORT]/TARGET-IQN`, the
// manager's own settings from its environment, and the few pure byte
// helpers the back-end applies to libiscsi's answers.  Kept apart from the
// connection code so that they can be tested without a target.
//
// Settings (environment of the manager; the URL's credentials win):
//   SCSIMGR_ISCSI_INITIATOR        initiator IQN (default kDefaultInitiator)
//   SCSIMGR_ISCSI_USER / _PASSWORD CHAP name and secret the target checks
//   SCSIMGR_ISCSI_TARGET_USER / _TARGET_PASSWORD
//                                  mutual CHAP: what the target must answer
//   SCSIMGR_ISCSI_CONNECT_TIMEOUT  seconds allowed for connect, login and
//                                  the INQUIRY scan (default 10)
//   SCSIMGR_ISCSI_LOST_TIMEOUT     seconds a target may stay silent (no
//                                  answer, not even to a ping) or
//                                  unreachable once its connection failed,
//                                  before its requests fail (default 60)
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace scsimgr::iscsi {

constexpr char kDefaultInitiator[] = "iqn.2024-01.org.scsi2tap:initiator";
constexpr std::uint16_t kDefaultPort = 3260;
constexpr int kDefaultConnectTimeout = 10;
constexpr int kDefaultLostTimeout = 60;

struct settings {
    std::string host;          // without brackets for an IPv6 literal
    std::uint16_t port = kDefaultPort;
    std::string target;        // IQN, percent-escapes decoded
    std::string initiator = kDefaultInitiator;
    std::string user, password;                // CHAP
    std::string target_user, target_password;  // mutual CHAP
    int connect_timeout = kDefaultConnectTimeout;
    int lost_timeout = kDefaultLostTimeout;

    // "HOST:PORT" (brackets around an IPv6 literal), as libiscsi takes a
    // portal and as messages name it.  Holds no secret.
    std::string portal() const;
};

// Parses the whole entry, "iscsi://" included.  On failure returns false with
// a message that never repeats the credentials part of the text.
bool parse_url(const std::string& text, settings& out, std::string& error);

// Fills what the URL left open from the manager's settings; `lookup` returns
// nullptr for an unset name (std::getenv in production).  False with a
// message for a setting it cannot use.
bool apply_environment(settings& s, const std::function<const char*(const char*)>& lookup,
                       std::string& error);

// `text` with the CHAP names and secrets replaced by "<redacted>": for
// messages that quote a library's error text.  Secrets of 6 characters or
// more are replaced wherever they occur, shorter ones where they stand as
// a word of their own.
std::string redact(const std::string& text, const settings& s);

// Sense bytes out of the data segment of a SCSI response PDU, as libiscsi
// hands it over on CHECK CONDITION: a 2-byte big-endian sense length, then
// the sense.  Copies at most `cap` bytes and returns how many; 0 when the
// segment holds no sense.
std::size_t extract_sense(const std::uint8_t* segment, std::size_t size, std::uint8_t* out, std::size_t cap);

// Peripheral device type from standard INQUIRY data, or -1 when the LUN is
// not there (peripheral qualifier other than 0, or no data).
int device_type_from_inquiry(const std::uint8_t* data, std::size_t len);

}  // namespace scsimgr::iscsi
