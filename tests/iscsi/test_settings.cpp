// SPDX-License-Identifier: MIT
// The iSCSI back-end's pure parts: the SCSIMGR entry, its settings from the
// environment, redaction of secrets, sense bytes out of a response segment,
// device types out of INQUIRY data; and the test tool's tape descriptions.
#include <gtest/gtest.h>

#include <map>

#include "manager/iscsi/iscsi_settings.h"
#include "tools/iscsi-tape/tape_description.h"

using scsimgr::iscsi::settings;

namespace {

// One accepted entry with the value each parsed field must take. Rows spell out what the entry
// omits as well: 3260 when there is no port, "" when there are no credentials.
struct url_case {
    const char* text;
    const char* host;
    unsigned port;
    const char* target;
    const char* user;
    const char* password;
};

TEST(IscsiUrl, ParsesTheEntry) {
    // The brackets belong to the URL, not to the host: "[fe80::1]:860" gives host "fe80::1" and
    // port 860, so a colon inside them starts no port. The first '%' ends the user name and later
    // ones stay in the secret, as in "p@ss/w:rd%x". Escapes are decoded in the target name, where
    // %3A becomes ':'.
    const url_case cases[] = {
        {"iscsi://tapes.example/iqn.2024-01.example:lib", "tapes.example", 3260, "iqn.2024-01.example:lib", "", ""},
        {"iscsi://10.0.0.5:3261/iqn.x:t", "10.0.0.5", 3261, "iqn.x:t", "", ""},
        {"iscsi://[fe80::1]:860/iqn.x:t", "fe80::1", 860, "iqn.x:t", "", ""},
        {"iscsi://[::1]/iqn.x:t", "::1", 3260, "iqn.x:t", "", ""},
        // libiscsi's own escapes in target names
        {"iscsi://h/iqn.2000-01.com.example%3Atape", "h", 3260, "iqn.2000-01.com.example:tape", "", ""},
        {"iscsi://alice%s3cret@h:3260/iqn.x:t", "h", 3260, "iqn.x:t", "alice", "s3cret"},
        // a secret may hold '@', '/', ':' and '%': the last '@' ends it
        {"iscsi://alice%p@ss/w:rd%x@h/iqn.x:t", "h", 3260, "iqn.x:t", "alice", "p@ss/w:rd%x"},
        {"iscsi://alice@h/iqn.x:t", "h", 3260, "iqn.x:t", "alice", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh settings for each row, so that no field can pass on a value left by the row
        // before.
        settings s;
        std::string error;
        ASSERT_TRUE(scsimgr::iscsi::parse_url(c.text, s, error)) << error;
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.target, c.target);
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, c.password);
    }
}

// portal() has to put back the brackets that parsing strips: in "fe80::1:860" the port could not
// be told from the last group of the address. The port stays 860 for the second host, so only the
// form of the host decides about brackets.
TEST(IscsiUrl, PortalBracketsIpv6) {
    settings s;
    s.host = "fe80::1";
    s.port = 860;
    EXPECT_EQ(s.portal(), "[fe80::1]:860");
    s.host = "10.1.2.3";
    EXPECT_EQ(s.portal(), "10.1.2.3:860");
}

TEST(IscsiUrl, RefusesMalformedEntriesWithoutQuotingTheSecret) {
    // Each entry is paired with a piece of the message it must give. Ports 0 and 65536 lie just
    // outside the valid range of 1 to 65535, and "32x" must not pass as 32. "%3" ends before its
    // second digit, while "%zz" has two characters that are no hex digits.
    const std::pair<const char*, const char*> cases[] = {
        {"iscsi:/h/iqn.x:t", "expected iscsi://"},
        {"iscsi://u%hunter2@h", "no target name"},
        {"iscsi://u%hunter2@h/", "no target name"},
        {"iscsi://u%hunter2@/iqn.x:t", "no host"},
        {"iscsi://u%hunter2@:3260/iqn.x:t", "no host"},
        {"iscsi://%hunter2@h/iqn.x:t", "empty CHAP user name"},
        {"iscsi://u%hunter2@h:0/iqn.x:t", "bad port \"0\""},
        {"iscsi://u%hunter2@h:65536/iqn.x:t", "bad port \"65536\""},
        {"iscsi://u%hunter2@h:32x/iqn.x:t", "bad port \"32x\""},
        {"iscsi://u%hunter2@h:/iqn.x:t", "bad port"},
        {"iscsi://u%hunter2@[::1/iqn.x:t", "unterminated '['"},
        {"iscsi://u%hunter2@[::1]x/iqn.x:t", "unexpected \"x\""},
        // libiscsi's URLs end in /LUN; here every LUN is a target ID
        {"iscsi://u%hunter2@h/iqn.x:t/1", "the entry names no LUN"},
        {"iscsi://u%hunter2@h/iqn.x%3", "bad %-escape"},
        {"iscsi://u%hunter2@h/iqn.x%zz", "bad %-escape"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        settings s;
        std::string error;
        EXPECT_FALSE(scsimgr::iscsi::parse_url(text, s, error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
        // Messages may quote the faulty part, such as the port, but never the whole entry, which
        // would carry the secret along.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

// The manager's environment, as a table.
struct environment {
    std::map<std::string, std::string> values;
    // Answers as getenv does: nullptr for a name that is not in the table, "" for one set to
    // nothing. The function holds `this` and returns pointers into the map, so the table must
    // outlive it and stay unchanged while they are in use.
    std::function<const char*(const char*)> lookup() const {
        return [this](const char* name) -> const char* {
            auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    }
};

TEST(IscsiSettings, EnvironmentFillsWhatTheUrlLeavesOpen) {
    struct env_case {
        const char* name;
        const char* url;
        environment env;
        const char* user;
        const char* password;
    };
    const env_case cases[] = {
        {"url only", "iscsi://u%p@h/iqn.x:t", {}, "u", "p"},
        {"environment only", "iscsi://h/iqn.x:t",
         {{{"SCSIMGR_ISCSI_USER", "eu"}, {"SCSIMGR_ISCSI_PASSWORD", "ep"}}}, "eu", "ep"},
        {"url wins", "iscsi://u%p@h/iqn.x:t",
         {{{"SCSIMGR_ISCSI_USER", "eu"}, {"SCSIMGR_ISCSI_PASSWORD", "ep"}}}, "u", "p"},
        {"name in url, secret in environment", "iscsi://u@h/iqn.x:t", {{{"SCSIMGR_ISCSI_PASSWORD", "ep"}}}, "u",
         "ep"},
        {"empty values count as unset", "iscsi://h/iqn.x:t",
         {{{"SCSIMGR_ISCSI_USER", ""}, {"SCSIMGR_ISCSI_PASSWORD", ""}}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings s;
        std::string error;
        ASSERT_TRUE(scsimgr::iscsi::parse_url(c.url, s, error)) << error;
        ASSERT_TRUE(scsimgr::iscsi::apply_environment(s, c.env.lookup(), error)) << error;
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, c.password);
        // No row sets the initiator or a time-out, so the defaults must stand whatever happens to
        // the credentials.
        EXPECT_EQ(s.initiator, scsimgr::iscsi::kDefaultInitiator);
        EXPECT_EQ(s.connect_timeout, scsimgr::iscsi::kDefaultConnectTimeout);
        EXPECT_EQ(s.lost_timeout, scsimgr::iscsi::kDefaultLostTimeout);
    }
}

TEST(IscsiSettings, InitiatorMutualChapAndTimeout) {
    settings s;
    std::string error;
    // The URL supplies the initiator's own credentials because the target's are refused without
    // them.
    ASSERT_TRUE(scsimgr::iscsi::parse_url("iscsi://u%p@h/iqn.x:t", s, error));
    environment env{{{"SCSIMGR_ISCSI_INITIATOR", "iqn.2024-02.example:host"},
                     {"SCSIMGR_ISCSI_TARGET_USER", "tu"},
                     {"SCSIMGR_ISCSI_TARGET_PASSWORD", "tp"},
                     {"SCSIMGR_ISCSI_CONNECT_TIMEOUT", "3"},
                     {"SCSIMGR_ISCSI_LOST_TIMEOUT", "25"}}};
    ASSERT_TRUE(scsimgr::iscsi::apply_environment(s, env.lookup(), error)) << error;
    EXPECT_EQ(s.initiator, "iqn.2024-02.example:host");
    EXPECT_EQ(s.target_user, "tu");
    EXPECT_EQ(s.target_password, "tp");
    EXPECT_EQ(s.connect_timeout, 3);
    EXPECT_EQ(s.lost_timeout, 25);
}

TEST(IscsiSettings, RefusesIncompleteCredentialsAndBadTimeouts) {
    // Rows with credentials leave out one thing at a time: the third has the initiator's pair and
    // lacks only the target's password, the fourth has the target's pair and lacks the
    // initiator's. For the time-outs, 0 and 3601 are the nearest values outside the range, and
    // "5s" must not be read as 5.
    const std::pair<environment, const char*> cases[] = {
        {{{{"SCSIMGR_ISCSI_USER", "u"}}}, "no secret"},
        {{{{"SCSIMGR_ISCSI_PASSWORD", "hunter2"}}}, "no user name"},
        {{{{"SCSIMGR_ISCSI_USER", "u"}, {"SCSIMGR_ISCSI_PASSWORD", "hunter2"}, {"SCSIMGR_ISCSI_TARGET_USER", "t"}}},
         "both SCSIMGR_ISCSI_TARGET_USER and SCSIMGR_ISCSI_TARGET_PASSWORD"},
        {{{{"SCSIMGR_ISCSI_TARGET_USER", "t"}, {"SCSIMGR_ISCSI_TARGET_PASSWORD", "hunter2"}}},
         "needs CHAP credentials for the initiator"},
        {{{{"SCSIMGR_ISCSI_CONNECT_TIMEOUT", "0"}}}, "from 1 to 3600"},
        {{{{"SCSIMGR_ISCSI_CONNECT_TIMEOUT", "5s"}}}, "from 1 to 3600"},
        {{{{"SCSIMGR_ISCSI_CONNECT_TIMEOUT", "3601"}}}, "from 1 to 3600"},
        {{{{"SCSIMGR_ISCSI_LOST_TIMEOUT", "0"}}}, "SCSIMGR_ISCSI_LOST_TIMEOUT must be a number of seconds from 1 to 3600"},
        {{{{"SCSIMGR_ISCSI_LOST_TIMEOUT", "-5"}}}, "not \"-5\""},
    };
    for (const auto& [env, message] : cases) {
        SCOPED_TRACE(message);
        settings s;
        std::string error;
        // This URL holds no credentials, so whatever is incomplete comes from the row's
        // environment.
        ASSERT_TRUE(scsimgr::iscsi::parse_url("iscsi://h/iqn.x:t", s, error));
        EXPECT_FALSE(scsimgr::iscsi::apply_environment(s, env.lookup(), error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

TEST(IscsiRedact, ReplacesEverySecretEverywhere) {
    settings s;
    s.user = "tapeop";
    s.password = "tapeop-secret";   // holds the user name: replaced whole
    s.target_user = "lib";
    s.target_password = "xyzzy42";
    // Replacing "tapeop" first would turn the password into "<redacted>-secret" and show half of
    // it. The two passwords run together must give two marks, so a long secret is found without a
    // word boundary around it.
    EXPECT_EQ(scsimgr::iscsi::redact("login as tapeop with tapeop-secret failed; tapeop; lib sent xyzzy42xyzzy42", s),
              "login as <redacted> with <redacted> failed; <redacted>; <redacted> sent <redacted><redacted>");
    // With no credentials set the text must come back unchanged. An empty string is found at every
    // position, so it must not be searched for as a secret.
    EXPECT_EQ(scsimgr::iscsi::redact("nothing to hide", settings{}), "nothing to hide");

    // Short names are replaced only as words of their own.
    settings brief;
    // The "u" in "refused" and the "pw12" inside "upw12x" stay, as letters stand next to them.
    // Brackets, a colon or a space do end a word, so "u:pw12" loses both.
    brief.user = "u";
    brief.password = "pw12";
    EXPECT_EQ(scsimgr::iscsi::redact("Connection refused for u (pw12), u:pw12; upw12x", brief),
              "Connection refused for <redacted> (<redacted>), <redacted>:<redacted>; upw12x");
}

TEST(IscsiSense, TakesTheBytesBehindTheLengthWord) {
    const std::uint8_t fixed[] = {0x00, 0x12,  // sense length 18
                                  0xF0, 0x00, 0x20, 0x00, 0x00, 0xFB, 0xE8, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t out[32];
    // The count leaves out the two length bytes: the segment has 20 bytes, the sense 18, and
    // out[0] is the segment's third byte. The assertion comes first because `out` is not
    // initialised, and its bytes mean something only once they have been copied.
    ASSERT_EQ(scsimgr::iscsi::extract_sense(fixed, sizeof fixed, out, sizeof out), 18u);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[2], 0x20);  // ILI
    EXPECT_EQ(out[5], 0xFB);  // information field 64,488: a 512-byte block
    EXPECT_EQ(out[6], 0xE8);

    struct bound_case {
        const char* name;
        std::size_t size;
        std::size_t cap;
        std::size_t expected;
    };
    // The result is the smallest of the length word (18), the segment's size less 2, and the
    // caller's room: size 10 gives 8, room for 4 gives 4. With size 1 the subtraction would wrap
    // round in unsigned arithmetic, so that case needs a test of its own.
    const bound_case bounds[] = {
        {"length word claims more than the segment holds", 10, 32, 8},
        {"caller's room is smaller", sizeof fixed, 4, 4},
        {"only the length word", 2, 32, 0},
        {"not even a length word", 1, 32, 0},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.name);
        std::uint8_t got[32] = {};
        EXPECT_EQ(scsimgr::iscsi::extract_sense(fixed, b.size, got, b.cap), b.expected);
    }
    EXPECT_EQ(scsimgr::iscsi::extract_sense(nullptr, 0, out, sizeof out), 0u);
    // A zero length word means no sense, even though bytes follow it.
    const std::uint8_t empty[] = {0x00, 0x00, 0x70, 0x00};
    EXPECT_EQ(scsimgr::iscsi::extract_sense(empty, sizeof empty, out, sizeof out), 0u);
}

TEST(IscsiInquiry, DeviceTypeOnlyForAConnectedLun) {
    // The top three bits of the byte are the qualifier, the low five the device type. 0x21 is
    // qualifier 1 with type 1, a tape that is not connected, and gives -1. Failure cannot be 0, as
    // that is the type of a disk.
    const std::pair<std::uint8_t, int> cases[] = {
        {0x01, 1},      // tape
        {0x0C, 0x0C},   // tgt's controller LUN 0
        {0x00, 0},      // disk
        {0x7F, -1},     // qualifier 3: no such LUN
        {0x21, -1},     // qualifier 1: supported but not connected
    };
    for (const auto& [byte0, type] : cases) {
        SCOPED_TRACE(int(byte0));
        EXPECT_EQ(scsimgr::iscsi::device_type_from_inquiry(&byte0, 1), type);
    }
    EXPECT_EQ(scsimgr::iscsi::device_type_from_inquiry(nullptr, 0), -1);
}

TEST(TapeDescription, ParsesItemsAndNumbersThemByPosition) {
    std::vector<tape_description::item> items;
    std::string error;
    // A repeat count expands into separate items and "seed=9" makes none, so there are 2 + 1 + 1 +
    // 2 + 1 = 7. Numbers count from 0 and include tapemarks, which makes the 7-byte block number
    // 3. 16777215 is the largest length accepted.
    ASSERT_TRUE(tape_description::parse("2x512 tm seed=9 7 2xtm 16777215", items, error)) << error;
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[1].length, 512u);
    EXPECT_TRUE(items[2].tapemark);
    EXPECT_EQ(items[3].length, 7u);
    EXPECT_EQ(items[3].seed, 9u);
    EXPECT_EQ(items[3].number, 3u);
    EXPECT_TRUE(items[4].tapemark && items[5].tapemark);
    EXPECT_EQ(items[6].length, 16777215u);

    // A 1-byte block and the tapemark a copy records for it leave the
    // blocks behind them alike.
    std::vector<tape_description::item> tape, copy;
    ASSERT_TRUE(tape_description::parse("100 1 100", tape, error));
    ASSERT_TRUE(tape_description::parse("100 tm 100", copy, error));
    std::vector<std::uint8_t> a(100), b(100), first(100);
    // Both third items have number 2, so their bytes agree. Were only data blocks counted, the one
    // behind the tapemark would be number 1 and differ. tape[0] has the same length but another
    // number, and so other contents.
    tape_description::fill(tape[2], a.data());
    tape_description::fill(copy[2], b.data());
    tape_description::fill(tape[0], first.data());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, first);
}

TEST(TapeDescription, RefusesBadWords) {
    // "0x512" is no hexadecimal number but 512 repeated zero times, and is refused for its count.
    // 16777216 is one more than the longest block.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "bad block length in \"0\""},
        {"16777216", "bad block length in \"16777216\""},  // beyond READ(6) and the image format
        {"tape", "bad block length in \"tape\""},
        {"0x512", "bad repeat count in \"0x512\""},
        {"x512", "bad repeat count"},
        {"seed=", "bad seed"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        std::vector<tape_description::item> items;
        std::string error;
        EXPECT_FALSE(tape_description::parse(text, items, error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

TEST(TapeDescription, ImageIsWhatTheProgramWrites) {
    std::vector<tape_description::item> items;
    std::string error;
    ASSERT_TRUE(tape_description::parse("3 tm", items, error));
    const std::string img = tape_description::image(items);
    std::vector<std::uint8_t> block(3);
    // The data comes from fill itself, so this test checks the framing around the block, not the
    // pattern in it.
    tape_description::fill(items[0], block.data());
    // The length, 3, stands before and behind the data with its low byte first. Four zero bytes
    // follow for the tapemark and four 0xFF bytes for the end, 4 + 3 + 4 + 4 + 4 = 19 in all. The
    // explicit size 4 is needed because a string built from the bare literal would end at its
    // first zero byte.
    const std::string expected = std::string("\x03\0\0\0", 4) + std::string(block.begin(), block.end()) +
                                 std::string("\x03\0\0\0", 4) + std::string(4, '\0') + std::string(4, '\xFF');
    EXPECT_EQ(img, expected);  // odd record without a pad byte
}

}  // namespace
