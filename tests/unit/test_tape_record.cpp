// SPDX-License-Identifier: MIT
// A copy's record: the names of stop reasons and events, the rule for a
// complete copy, NAME.json's bytes (against records the program wrote on
// the emulated bus, times and the manager's path made fixed), reading it
// back, and the texts and atomic write both records share.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/record/record_kinds.h"
#include "app/record/record_text.h"
#include "app/record/tape_record.h"
#include "tests/support/files.h"
#include "tests/support/names.h"

using namespace support;

namespace {

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm);
}

// The times the golden records were given in place of the real ones.
const std::time_t kStart = utc(2001, 2, 3, 4, 5, 6);
const std::time_t kEnd = utc(2001, 2, 3, 4, 7, 8);

std::string golden(const std::string& name) {
    return read_file(std::string(S2T_SOURCE_DIR) + "/tests/unit/golden/" + name);
}

// ------------------------------------------------------------------ names

struct stop_case {
    stop_reason reason;
    const char* name;
    bool clean;
};

TEST(record_names, stop_reasons_have_their_names_both_ways) {
    const stop_case cases[] = {
        {stop_reason::none, "", false},
        {stop_reason::end_of_data, "end_of_data", true},
        {stop_reason::double_tapemark, "double_tapemark", true},
        {stop_reason::count, "count", true},
        {stop_reason::not_ready, "not_ready", false},
        {stop_reason::read_error, "read_error", false},
        {stop_reason::signal, "signal", false},
        {stop_reason::write_error, "write_error", false},
        {stop_reason::connection_lost, "connection_lost", false},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(stop_reason_name(c.reason), c.name);
        stop_reason back = stop_reason::none;
        ASSERT_TRUE(stop_reason_from_name(c.name, back));
        EXPECT_EQ(back, c.reason);
        EXPECT_EQ(is_clean_stop(c.reason), c.clean);
    }
    for (const char* unknown : {"END_OF_DATA", "end_of_data ", "eod", "complete"}) {
        stop_reason back = stop_reason::count;
        EXPECT_FALSE(stop_reason_from_name(unknown, back)) << unknown;
        EXPECT_EQ(back, stop_reason::count) << unknown;
    }
}

struct event_case {
    event_kind kind;
    const char* name;
    bool loss;
};

const event_case kEvents[] = {
    {event_kind::error_record, "error_record", true}, {event_kind::incomplete, "incomplete", true},
    {event_kind::truncated, "truncated", true},       {event_kind::reread, "reread", false},
    {event_kind::extended, "extended", false},        {event_kind::one_byte_block, "one_byte_block", true},
};

TEST(record_names, event_kinds_have_their_names_both_ways) {
    for (const event_case& c : kEvents) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(event_kind_name(c.kind), c.name);
        event_kind back = event_kind::reread;
        ASSERT_TRUE(event_kind_from_name(c.name, back));
        EXPECT_EQ(back, c.kind);
        EXPECT_EQ(is_loss(c.kind), c.loss);
    }
    event_kind back = event_kind::reread;
    for (const char* unknown : {"", "loss", "Error_record"}) EXPECT_FALSE(event_kind_from_name(unknown, back)) << unknown;
}

// ------------------------------------------------------ the golden records

drive_description padded_drive(const char* vendor, const char* product, const char* revision, const char* serial,
                               std::optional<std::string> unit_serial) {
    // As INQUIRY sends them: blank-padded to the fields' widths.
    auto pad = [](std::string s, std::size_t n) { return s + std::string(n - s.size(), ' '); };
    drive_description d;
    d.number = 1;
    d.vendor = pad(vendor, 8);
    d.product = pad(product, 16);
    d.revision = pad(revision, 4);
    d.serial = pad(serial, 8);
    d.unit_serial = unit_serial;
    return d;
}

void add_comment(tape_record& r, const std::string& text) { r.add_comment(text.data(), text.size()); }

// scsi2tap -t --retries 2 --verify --pad --strict T, a comment with a
// Latin-1 byte, a drive whose vendor has one: a block read on a retry, an
// unreadable one, a 1-byte block kept as a tapemark.
TEST(tape_record_json, is_the_programs_record_with_retries_and_losses) {
    const char* argv[] = {"scsi2tap", "-t", "--retries", "2", "--verify", "--pad", "--strict", "T"};
    tape_record r;
    r.set_command_line(8, argv);
    r.set_drive(padded_drive("ARCH\xe9", "VIPER 2150S", "2.1", "S1", " UNIT-42 "));
    options_summary o;
    o.double_tapemark = true;
    o.strict = true;
    o.pad = true;
    o.retries = 2;
    o.verify = true;
    r.start(kStart, o);
    add_comment(r, "Box \xe9 3\n");
    add_comment(r, "line two\n");
    r.add_data(100);
    r.add_data(100);
    r.add_data(100);
    r.add_event(event_kind::error_record, 4, 4, 100, 0);
    r.add_error_record(100);
    r.add_data(200);
    r.add_data(200);
    r.add_tapemark();
    r.add_event(event_kind::one_byte_block, 8, 8, 1, 1);
    r.add_tapemark();
    r.stop(stop_reason::double_tapemark, 0, 0);
    r.recovery.retries = 3;
    r.recovery.recovered_blocks = 1;
    r.recovery.unrecovered_blocks = 1;
    r.recovery.verified = true;
    r.recovery.verify_items = 8;

    record_finish f;
    f.exit_status = 5;
    f.image_file = "T.TAP";
    f.image_sha256 = "3894b3cadf870400216a7109129356233d15f771a50ced3aa9a12ff0df3e5e6c";
    f.log_file = "T.LOG";
    f.log_sha256 = "978f4210aedcd28879ebc662c39c8c8682296a8dec2af9027f62eff7a68dcd48";
    f.padded = true;
    f.manager = "sim:bus";
    f.digests = {{1, "0a3d5e521bc21299c806b6017784384d99b32397a3590b7d58d842197a78f97a"}};
    EXPECT_FALSE(r.complete());
    EXPECT_EQ(r.json_text(f, kEnd), golden("tape_record_retries.json"));
}

// scsi2tap -r -c --drive 1 --no-clobber -n 50 T on a drive without serial
// numbers: a block that arrived in part, two files, the drive gone not ready.
TEST(tape_record_json, is_the_programs_record_of_a_drive_gone_not_ready) {
    const char* argv[] = {"scsi2tap", "-r", "-c", "--drive", "1", "--no-clobber", "-n", "50", "T"};
    tape_record r;
    r.set_command_line(9, argv);
    r.set_drive(padded_drive("SCSI2TAP", "SIM TAPE DRIVE", "1.0", "", std::nullopt));
    options_summary o;
    o.no_rewind = true;
    o.append_log = true;
    o.copy_count = 50;
    o.no_clobber = true;
    o.drive = 1;
    r.start(kStart, o);
    r.add_data(512);
    r.add_event(event_kind::incomplete, 2, 2, 512, 100);
    r.add_error_record(512);
    r.add_data(512);
    r.add_data(512);
    r.add_tapemark();
    for (int i = 0; i < 3; ++i) r.add_data(100);
    r.add_tapemark();
    r.stop(stop_reason::not_ready, 2, 0);

    record_finish f;
    f.image_file = "T.TAP";
    f.image_sha256 = "c7c891ca1ff6083be1b1742f16065b054875dba0273e8d9419e6fbf2061f2f7f";
    f.log_file = "T.LOG";
    f.log_sha256 = "3399ad4a2b007918637fb08b3fdb6ff57ab24c7817a8086e0de8b5302e403125";
    f.manager = "sim:bus";
    // The digest threads name the files in any order.
    f.digests = {{2, "cdca72fddb8f3dbcfc42d6ed95d5da1f0c807ba3f0bc59aaa761d59cbfa0e643"},
                 {1, "5f740cf8522932f9a5385538442052bedb1c2e1effe20f7e9f135f38efd34d59"}};
    EXPECT_EQ(r.json_text(f, kEnd), golden("tape_record_not_ready.json"));
}

TEST(tape_record_json, names_no_drive_before_one_is_chosen_and_a_resumed_copy) {
    tape_record r;
    r.start(kStart, options_summary{});
    r.recovery.resumed = true;
    r.recovery.resumed_at = 12;
    r.stop(stop_reason::signal, 0, 2);
    const nlohmann::json j = nlohmann::json::parse(r.json_text(record_finish{}, kEnd));
    EXPECT_EQ(j["drive"], nullptr);
    EXPECT_EQ(j["recovery"]["resumed_at"], 12);
    EXPECT_EQ(j["stop"], nlohmann::json({{"reason", "signal"}, {"outcome", nullptr}, {"signal", 2}}));
    EXPECT_EQ(j["totals"]["files"], 0);
}

// A changer run's next tape keeps the command line and the drive, and
// nothing else.
TEST(tape_record_json, next_tape_starts_all_but_the_command_line_and_the_drive_again) {
    const char* argv[] = {"scsi2tap", "--changer", "shelf"};
    const drive_description drive = padded_drive("SCSI2TAP", "SIM TAPE DRIVE", "1.0", "SIM00T01", "DRV001");
    tape_record fresh;
    fresh.set_command_line(3, argv);
    fresh.set_drive(drive);

    tape_record used;
    used.set_command_line(3, argv);
    used.set_drive(drive);
    options_summary o;
    o.verify = true;
    used.start(kEnd, o);
    add_comment(used, "first tape\n");
    used.add_data(10);
    used.add_event(event_kind::truncated, 1, 1, 20, 10);
    used.add_tapemark();
    used.stop(stop_reason::read_error, 3, 0);
    used.recovery.retries = 4;
    used.recovery.verify_differences = 1;
    used.next_tape();
    EXPECT_EQ(used.tape_file(), 1u);

    fresh.start(kStart, options_summary{});
    used.start(kStart, options_summary{});
    EXPECT_EQ(used.json_text(record_finish{}, kEnd), fresh.json_text(record_finish{}, kEnd));
}

// ------------------------------------------- complete, and read back again

struct complete_case {
    const char* name;
    std::vector<event_kind> events;  // error_record and incomplete come with their error record
    stop_reason stop;
    std::uint64_t verify_differences;
    bool complete;
    const char* reason;  // as the read-back gives it
};

void PrintTo(const complete_case& c, std::ostream* os) { *os << c.name; }

class tape_record_complete : public ::testing::TestWithParam<complete_case> {};

TEST_P(tape_record_complete, follows_the_rule_and_reads_back_alike) {
    const complete_case& c = GetParam();
    tape_record r;
    r.start(kStart, options_summary{});
    std::uint32_t item = 0;
    for (event_kind k : c.events) {
        ++item;
        r.add_event(k, item, item, 512, 100);
        if (k == event_kind::error_record || k == event_kind::incomplete) r.add_error_record(512);
        else r.add_data(512);
    }
    r.add_tapemark();
    r.stop(c.stop, 0, 0);
    r.recovery.verify_differences = c.verify_differences;
    EXPECT_EQ(r.complete(), c.complete);

    temp_dir dir;
    record_finish f;
    f.image_sha256 = "abc123";
    ASSERT_TRUE(r.write_json(dir / "T.json", f)) << std::strerror(errno);
    EXPECT_FALSE(exists(dir / "T.json.tmp"));
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "T.json"))["complete"], c.complete);
    tape_summary s;
    ASSERT_TRUE(read_tape_summary(dir / "T.json", s));
    EXPECT_EQ(s.complete, c.complete);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.image_sha256, "abc123");
}

using ek = event_kind;
using sr = stop_reason;

INSTANTIATE_TEST_SUITE_P(
    cases, tape_record_complete,
    ::testing::Values(
        complete_case{"clean_end_of_data", {}, sr::end_of_data, 0, true, ""},
        complete_case{"clean_double_tapemark", {}, sr::double_tapemark, 0, true, ""},
        complete_case{"clean_count", {}, sr::count, 0, true, ""},
        complete_case{"reread_is_no_loss", {ek::reread}, sr::end_of_data, 0, true, ""},
        complete_case{"extended_is_no_loss", {ek::extended}, sr::end_of_data, 0, true, ""},
        complete_case{"error_record", {ek::error_record}, sr::end_of_data, 0, false, "1 error record(s)"},
        complete_case{"incomplete", {ek::incomplete}, sr::end_of_data, 0, false,
                      "1 error record(s), 1 block(s) not whole"},
        complete_case{"truncated", {ek::truncated, ek::truncated}, sr::count, 0, false, "2 block(s) not whole"},
        complete_case{"one_byte_block", {ek::one_byte_block}, sr::double_tapemark, 0, false,
                      "1 block(s) not whole"},
        complete_case{"not_ready", {}, sr::not_ready, 0, false, "stopped: not_ready"},
        complete_case{"read_error", {}, sr::read_error, 0, false, "stopped: read_error"},
        complete_case{"signal", {}, sr::signal, 0, false, "stopped: signal"},
        complete_case{"write_error", {}, sr::write_error, 0, false, "stopped: write_error"},
        complete_case{"never_stopped", {}, sr::none, 0, false, "stopped: "},
        complete_case{"verify_differences", {ek::reread}, sr::end_of_data, 3, false, "3 verify difference(s)"},
        complete_case{"everything_at_once", {ek::error_record, ek::truncated, ek::extended}, sr::signal, 1, false,
                      "stopped: signal, 1 error record(s), 1 block(s) not whole, 1 verify difference(s)"}),
    support::case_name());

TEST(tape_summary_read, refuses_what_is_no_record_of_a_copy) {
    temp_dir dir;
    tape_summary s;
    EXPECT_FALSE(read_tape_summary(dir / "missing.json", s));
    const char* const bad[] = {
        "not json",
        "{}",
        // Every part there, but names this program never writes.
        R"({"image":{"sha256":"x"},"totals":{"error_records":0},"verify":{"differences":0},)"
        R"("stop":{"reason":"eod"},"events":[]})",
        R"({"image":{"sha256":"x"},"totals":{"error_records":0},"verify":{"differences":0},)"
        R"("stop":{"reason":"count"},"events":[{"kind":"lost","loss":true}]})",
    };
    for (const char* text : bad) {
        write_file(dir / "T.json", text);
        EXPECT_FALSE(read_tape_summary(dir / "T.json", s)) << text;
    }
    write_file(dir / "T.json", R"({"image":{"sha256":"x"},"totals":{"error_records":0},"verify":{"differences":0},)"
                               R"("stop":{"reason":"count"},"events":[{"kind":"reread","loss":false}]})");
    ASSERT_TRUE(read_tape_summary(dir / "T.json", s));
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.image_sha256, "x");
}

// ------------------------------------------------------ the shared pieces

struct text_case {
    const char* name;
    std::string bytes;
    std::string utf8;
};

TEST(record_text, bytes_above_0x7f_are_latin_1) {
    const text_case cases[] = {
        {"ascii", "VIPER 2150S", "VIPER 2150S"},
        {"e_acute", "Box \xe9", "Box \xc3\xa9"},
        {"lowest_high_byte", "\x80", "\xc2\x80"},
        {"highest_byte", "\xff", "\xc3\xbf"},
        {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"bytes_of_utf8_are_bytes_too", "\xc3\xa9", "\xc3\x83\xc2\xa9"},
    };
    for (const text_case& c : cases) EXPECT_EQ(record_utf8(c.bytes), c.utf8) << c.name;
}

TEST(record_text, inquiry_fields_lose_their_padding) {
    const text_case cases[] = {
        {"trailing", "SIM TAPE DRIVE  ", "SIM TAPE DRIVE"},
        {"leading_and_trailing", " UNIT-42 ", "UNIT-42"},
        {"inner_blanks_stay", "VIPER  2150S", "VIPER  2150S"},
        {"all_blanks", "        ", ""},
        {"latin_1", "ARCH\xe9   ", "ARCH\xc3\xa9"},
        {"ends_at_nul", std::string("AB\0CD", 5), "AB"},
    };
    for (const text_case& c : cases) EXPECT_EQ(record_inquiry_text(c.bytes), c.utf8) << c.name;
}

TEST(record_text, times_are_utc) {
    EXPECT_EQ(record_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(record_time(kStart), "2001-02-03T04:05:06Z");
    EXPECT_EQ(record_time(utc(2026, 12, 23, 16, 4, 0)), "2026-12-23T16:04:00Z");
}

TEST(record_text, the_atomic_write_replaces_whole_or_not_at_all) {
    temp_dir dir;
    write_file(dir / "T.json", "old\n");
    ASSERT_TRUE(record_write_atomically(dir / "T.json", "new\n"));
    EXPECT_EQ(read_file(dir / "T.json"), "new\n");
    EXPECT_FALSE(exists(dir / "T.json.tmp"));
    errno = 0;
    EXPECT_FALSE(record_write_atomically(dir / "no-such-dir/T.json", "x"));
    EXPECT_EQ(errno, ENOENT);

    ASSERT_TRUE(record_write_checksums(dir / "T.sha256", "T.TAP", "aa", "T.LOG", "bb"));
    EXPECT_EQ(read_file(dir / "T.sha256"), "aa  T.TAP\nbb  T.LOG\n");
}

}  // namespace
