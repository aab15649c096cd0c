// SPDX-License-Identifier: MIT
#include "manager/iscsi/iscsi_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace scsimgr::iscsi {
namespace {

constexpr char kScheme[] = "iscsi://";
constexpr char kSyntax[] = "expected iscsi://[USER%PASSWORD@]HOST[:PORT]/TARGET-IQN";
constexpr int kMaxTimeout = 3600;
constexpr std::size_t kRedactAnywhere = 6;  // secrets this long are replaced even inside words

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Target names may carry %XX escapes, as in libiscsi's own URLs
// ("iqn.2000-01.com.example%3Atape" names "iqn.2000-01.com.example:tape").
bool decode_target(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both hex digits must lie within the string: "a%3" has i = 1 and size 3, so it fails here
        // instead of reading past the end.
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool parse_port(const std::string& text, std::uint16_t& port) {
    // Five digits reach at most 99999, so the sum below cannot overflow; "65536" passes the loop
    // and fails the range check.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = std::uint16_t(value);
    return true;
}

const char* nonempty(const char* value) { return value != nullptr && *value != '\0' ? value : nullptr; }

// A number of seconds from 1 to kMaxTimeout, when the setting is there.
bool seconds_setting(const std::function<const char*(const char*)>& lookup, const char* name, int& out,
                     std::string& error) {
    const char* v = nonempty(lookup(name));
    if (v == nullptr) return true;
    char* end = nullptr;
    const long seconds = std::strtol(v, &end, 10);
    // strtol stops at the first character it cannot use, so "10s" leaves `end` on the 's' and is
    // refused. A number too large for long comes back as LONG_MAX or LONG_MIN, which the range
    // check catches.
    if (*end != '\0' || seconds < 1 || seconds > kMaxTimeout) {
        error = std::string(name) + " must be a number of seconds from 1 to " + std::to_string(kMaxTimeout) +
                ", not \"" + v + "\"";
        return false;
    }
    out = int(seconds);
    return true;
}

}  // namespace

std::string settings::portal() const {
    // A ':' in the host marks an IPv6 literal, whose end would otherwise blur into the port: "::1"
    // with port 3260 gives "[::1]:3260".
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

bool parse_url(const std::string& text, settings& out, std::string& error) {
    if (text.rfind(kScheme, 0) != 0) {
        error = std::string("not an iSCSI entry; ") + kSyntax;
        return false;
    }
    std::string rest = text.substr(std::strlen(kScheme));

    // A host and a target name never hold '@', so the last one ends the
    // credentials, whatever characters the secret contains.
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // The first '%' splits, so a secret may hold more of them: "bob%a%b" gives user "bob" and
        // password "a%b". Credentials are taken as written, with no %XX decoding. Without a '%'
        // the password stays empty, and apply_environment may supply it.
        const std::size_t sep = userinfo.find('%');
        out.user = userinfo.substr(0, sep);
        out.password = sep == std::string::npos ? std::string() : userinfo.substr(sep + 1);
        if (out.user.empty()) {
            error = "empty CHAP user name before '@'; " + std::string(kSyntax);
            return false;
        }
    }
    // From here on `rest` holds no secret and may be quoted.
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || slash + 1 == rest.size()) {
        error = "no target name in \"" + rest + "\"; " + kSyntax;
        return false;
    }
    const std::string authority = rest.substr(0, slash);
    const std::string path = rest.substr(slash + 1);

    std::string port_text;
    // Brackets keep the colons of an IPv6 literal apart from the one before the port: "[::1]:3261"
    // gives host "::1" and port text "3261".
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "unterminated '[' in host \"" + authority + "\"";
            return false;
        }
        out.host = authority.substr(1, close - 1);
        const std::string tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') {
                error = "unexpected \"" + tail + "\" after the host \"" + authority.substr(0, close + 1) + "\"";
                return false;
            }
            port_text = tail.substr(1);
            // A colon with nothing after it must not pass for a missing port: parse_port refuses
            // the "-", where an empty text would mean kDefaultPort.
            if (port_text.empty()) port_text = "-";
        }
    } else {
        // The first colon ends the host, so an IPv6 literal without brackets fails: "fe80::1"
        // leaves ":1" as the port text.
        const std::size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) port_text = "-";
        }
    }
    if (out.host.empty()) {
        error = "no host in \"" + rest + "\"; " + kSyntax;
        return false;
    }
    out.port = kDefaultPort;
    if (!port_text.empty() && !parse_port(port_text, out.port)) {
        error = "bad port \"" + port_text + "\" (1 to 65535)";
        return false;
    }
    if (path.find('/') != std::string::npos) {
        error = "unexpected '/' in the target name \"" + path +
                "\": the entry names no LUN, the target's LUNs 0 to 7 are its target IDs 0 to 7";
        return false;
    }
    if (!decode_target(path, out.target)) {
        error = "bad %-escape in the target name \"" + path + "\"";
        return false;
    }
    return true;
}

bool apply_environment(settings& s, const std::function<const char*(const char*)>& lookup, std::string& error) {
    if (const char* v = nonempty(lookup("SCSIMGR_ISCSI_INITIATOR"))) s.initiator = v;
    // Name and secret are filled separately, so the URL may carry the user name and the
    // environment the secret.
    if (s.user.empty()) {
        if (const char* v = nonempty(lookup("SCSIMGR_ISCSI_USER"))) s.user = v;
    }
    if (s.password.empty()) {
        if (const char* v = nonempty(lookup("SCSIMGR_ISCSI_PASSWORD"))) s.password = v;
    }
    if (const char* v = nonempty(lookup("SCSIMGR_ISCSI_TARGET_USER"))) s.target_user = v;
    if (const char* v = nonempty(lookup("SCSIMGR_ISCSI_TARGET_PASSWORD"))) s.target_password = v;

    // Past this check user and password are both set or both empty, so the mutual CHAP test
    // further down can look at the user alone.
    if (s.user.empty() != s.password.empty()) {
        error = s.user.empty() ? "a CHAP secret is set but no user name (URL or SCSIMGR_ISCSI_USER)"
                               : "a CHAP user name is set but no secret (URL or SCSIMGR_ISCSI_PASSWORD)";
        return false;
    }
    if (s.target_user.empty() != s.target_password.empty()) {
        error = "mutual CHAP needs both SCSIMGR_ISCSI_TARGET_USER and SCSIMGR_ISCSI_TARGET_PASSWORD";
        return false;
    }
    if (!s.target_user.empty() && s.user.empty()) {
        error = "mutual CHAP (SCSIMGR_ISCSI_TARGET_USER) needs CHAP credentials for the initiator as well";
        return false;
    }
    return seconds_setting(lookup, "SCSIMGR_ISCSI_CONNECT_TIMEOUT", s.connect_timeout, error) &&
           seconds_setting(lookup, "SCSIMGR_ISCSI_LOST_TIMEOUT", s.lost_timeout, error);
}

std::string redact(const std::string& text, const settings& s) {
    std::vector<const std::string*> secrets;
    for (const std::string* v : {&s.user, &s.password, &s.target_user, &s.target_password})
        if (!v->empty()) secrets.push_back(v);
    // Longest first, so that a secret holding another is replaced whole.
    std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a->size() > b->size(); });
    static const std::string mark = "<redacted>";
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    std::string out = text;
    for (const std::string* secret : secrets) {
        std::size_t pos = out.find(*secret);
        while (pos != std::string::npos) {
            // A short secret inside a longer word ("u" in "refused") is
            // left alone: replacing it there would only mangle the text.
            const std::size_t end = pos + secret->size();
            const bool inside_word = (pos > 0 && word_char(out[pos - 1])) || (end < out.size() && word_char(out[end]));
            if (secret->size() >= kRedactAnywhere || !inside_word) {
                out.replace(pos, secret->size(), mark);
                // The search goes on behind the mark, so a secret that also occurs in "<redacted>"
                // is not found again in the text just written, which would keep the loop running
                // forever.
                pos = out.find(*secret, pos + mark.size());
            } else {
                pos = out.find(*secret, pos + 1);
            }
        }
    }
    return out;
}

std::size_t extract_sense(const std::uint8_t* segment, std::size_t size, std::uint8_t* out, std::size_t cap) {
    if (segment == nullptr || size < 2) return 0;
    const std::size_t declared = std::size_t(segment[0]) << 8 | segment[1];
    // The copy is held to the declared length, to the bytes that really follow the 2-byte prefix,
    // and to the room in `out`. A prefix of 00 12 declares 18 bytes, but with size 12 and cap 64
    // only 10 are copied.
    const std::size_t n = std::min({declared, size - 2, cap});
    std::memcpy(out, segment + 2, n);
    return n;
}

int device_type_from_inquiry(const std::uint8_t* data, std::size_t len) {
    if (data == nullptr || len < 1) return -1;
    // The top three bits are the qualifier and the low five the type: 0x01 gives 1, a tape drive,
    // while 0x7F has qualifier 3 and gives -1.
    if ((data[0] >> 5) != 0) return -1;
    return data[0] & 0x1F;
}

}  // namespace scsimgr::iscsi
