// SPDX-License-Identifier: MIT
// A copy's record: the names of stop reasons and events, the rule for a
// complete copy, NAME.json's bytes (against records the program wrote on
// the emulated bus, times and the manager's path made fixed), reading it
// back, and the texts and atomic write both records share.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/record/record_kinds.h"
#include "app/record/record_text.h"
#include "app/record/tape_record.h"
#include "common/contents.h"
#include "common/tap_reader.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tape.h"
#include "tests/support/tape_labels.h"

using namespace support;

namespace {

// Takes calendar numbers as people write them: struct tm counts years from 1900 and months from 0,
// so 2001 and 2 become 101 and 1. timegm reads the fields as UTC, so the golden records match in
// whatever time zone the tests run; mktime would shift them by the local offset.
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
// 122 seconds after kStart. json_text takes the end time as an argument, which is what lets a
// whole record be compared byte for byte.
const std::time_t kEnd = utc(2001, 2, 3, 4, 7, 8);

// Reads an expected record from the source tree, whose path comes in as S2T_SOURCE_DIR. The tests
// compare its bytes unparsed, so a change of layout, key order or final newline fails them as well
// as a changed value.
std::string golden(const std::string& name) {
    return read_file(std::string(S2T_SOURCE_DIR) + "/tests/unit/golden/" + name);
}

// The image writer's digests, as the record looks them up.
file_digest_lookup digests_of(std::map<std::uint32_t, std::string> by_number) {
    // The closure takes the map over by move, so it can outlive this call. A file number without a
    // digest gives an empty string; at() would throw instead.
    return [by_number = std::move(by_number)](std::uint32_t n) {
        const auto at = by_number.find(n);
        return at == by_number.end() ? std::string() : at->second;
    };
}

// ------------------------------------------------------------------ names

struct stop_case {
    stop_reason reason;
    const char* name;
    // What is_clean_stop must say of the reason. In the table below it is true for end_of_data,
    // double_tapemark and count, and false for the rest.
    bool clean;
};

// Goes from reason to name and back, so the writer and the readers of a record can't drift apart.
// A new stop_reason needs a row here, as the loop can't notice one that is missing.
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
        {stop_reason::no_progress, "no_progress", false},
        {stop_reason::connection_lost, "connection_lost", false},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(stop_reason_name(c.reason), c.name);
        stop_reason back = stop_reason::none;
        // A failed lookup could leave back at its starting value, which is the expected one for
        // the first row, so the result is asserted before back is compared.
        ASSERT_TRUE(stop_reason_from_name(c.name, back));
        EXPECT_EQ(back, c.reason);
        EXPECT_EQ(is_clean_stop(c.reason), c.clean);
    }
    for (const char* unknown : {"END_OF_DATA", "end_of_data ", "eod", "complete"}) {
        // Starts from a reason that none of these names should give, to catch a lookup that fails
        // and still writes to its output. The names show that the match is exact: capitals, a
        // trailing blank or a short form are refused.
        stop_reason back = stop_reason::count;
        EXPECT_FALSE(stop_reason_from_name(unknown, back)) << unknown;
        EXPECT_EQ(back, stop_reason::count) << unknown;
    }
}

struct event_case {
    event_kind kind;
    const char* name;
    // What is_loss must say of the kind. The losses tried in the completeness cases further down
    // spoil a copy even after a clean stop.
    bool loss;
};

const event_case kEvents[] = {
    {event_kind::error_record, "error_record", true}, {event_kind::incomplete, "incomplete", true},
    {event_kind::truncated, "truncated", true},       {event_kind::reread, "reread", false},
    {event_kind::extended, "extended", false},        {event_kind::one_byte_block, "one_byte_block", true},
    {event_kind::read_on_retry, "read_on_retry", false}, {event_kind::recovered, "recovered", false},
    {event_kind::contradiction, "contradiction", true}, {event_kind::reads_differ, "reads_differ", true},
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

// The outcome that stops a reading is a sense key or the tapemark's 0x80.
TEST(record_names, read_outcomes_are_named_by_their_sense_keys) {
    const struct {
        int outcome;
        const char* name;
    } cases[] = {
        {2, "not_ready"},         {3, "medium_error"},    {4, "hardware_error"}, {5, "illegal_request"},
        {6, "unit_attention"},    {7, "data_protect"},    {8, "blank_check"},    {9, "vendor_specific"},
        {10, "copy_aborted"},     {11, "aborted_command"}, {12, "equal"},        {13, "volume_overflow"},
        {14, "miscompare"},       {15, "reserved"},       {0x80, "tapemark"},
    };
    // Sense keys fit in four bits and end at 15, so the tapemark's 0x80 can't be mistaken for one.
    for (const auto& c : cases) EXPECT_STREQ(read_outcome_name(c.outcome), c.name) << c.outcome;
    // Neighbours of the named values: -1 and 16 lie outside the keys, 0x7F and 0x81 on either side
    // of the tapemark, and 256 would look like 0 if it were cut to a byte. The answer is a null
    // pointer, so a caller has to test it before using it as text.
    for (int unknown : {-1, 16, 0x7F, 0x81, 256}) EXPECT_EQ(read_outcome_name(unknown), nullptr) << unknown;
}

// ------------------------------------------------------ the golden records

drive_description padded_drive(const char* vendor, const char* product, const char* revision, const char* serial,
                               std::optional<std::string> unit_serial) {
    // As INQUIRY sends them: blank-padded to the fields' widths.
    auto pad = [](std::string s, std::size_t n) { return s + std::string(n - s.size(), ' '); };
    // The texts must fit their fields: pad works out n - s.size() unsigned, and a longer text
    // would ask for a huge run of blanks. ARCH with one Latin-1 byte is 5 bytes and gets 3 blanks
    // to fill the vendor's 8.
    drive_description d;
    d.number = 1;
    d.vendor = pad(vendor, 8);
    d.product = pad(product, 16);
    d.revision = pad(revision, 4);
    d.serial = pad(serial, 8);
    // Goes in as given, without padding, so a caller can put in blanks of its own; nullopt stands
    // for a drive that has none.
    d.unit_serial = unit_serial;
    return d;
}

void add_comment(tape_record& r, const std::string& text) { r.add_comment(text.data(), text.size()); }

// scsi2tap -t --retries 2 --verify --pad --strict --no-ready-test T, a comment with a
// Latin-1 byte, a drive whose vendor has one: a block read on a retry, an
// unreadable one, a 1-byte block kept as a tapemark.
TEST(tape_record_json, is_the_programs_record_with_retries_and_losses) {
    // Nothing here parses these words. The same choices are set by hand in options_summary below,
    // and the two have to agree.
    const char* argv[] = {"scsi2tap", "-t", "--retries", "2", "--verify", "--pad", "--strict", "--no-ready-test", "T"};
    tape_record r;
    r.set_command_line(9, argv);
    drive_description drive = padded_drive("ARCH\xe9", "VIPER 2150S", "2.1", "S1", " UNIT-42 ");
    // A QIC drive in fixed-block mode, its block limits asked.
    drive.mode = drive_description::mode_page{0x10, "QIC-150", 512, true, 1, 0};
    r.set_drive(drive);
    r.set_drive_limits(512, 512);
    r.set_block_mode(block_mode_summary{true, 512, 128});
    options_summary o;
    o.fixed = true;
    o.double_tapemark = true;
    o.strict = true;
    o.pad = true;
    o.retries = 2;
    o.verify = true;
    o.no_ready_test = true;
    r.start(kStart, o);
    add_comment(r, "Box \xe9 3\n");
    add_comment(r, "line two\n");
    // From here a tape is replayed item by item. Blocks, error records and tapemarks share one
    // count from 1: three blocks of 100 are items 1 to 3, the unreadable one is 4, the blocks of
    // 200 are 5 and 6, the tapemarks 7 and 8.
    r.add_data(100);
    // An event comes just before the item it is about, here item 2, and is no item itself: the
    // block still needs its own add_data.
    r.add_event(event_kind::read_on_retry, 2, 2, 100, 100);
    r.add_data(100);
    r.add_data(100);
    r.add_event(event_kind::error_record, 4, 4, 100, 0);
    r.add_error_record(100);
    r.add_data(200);
    r.add_data(200);
    r.add_tapemark();
    // The 1-byte block is kept as a tapemark, so it is an event about item 8 and then an ordinary
    // add_tapemark. With item 7 that makes the two marks in a row that end the reading.
    r.add_event(event_kind::one_byte_block, 8, 8, 1, 1);
    r.add_tapemark();
    r.stop(stop_reason::double_tapemark, 0, 0);
    // The recovery counts are plain fields that the caller fills in. verify_items is 8, the number
    // of items replayed above.
    r.recovery.retries = 3;
    r.recovery.recovered_blocks = 1;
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
    f.file_sha256 = digests_of({{1, "0a3d5e521bc21299c806b6017784384d99b32397a3590b7d58d842197a78f97a"}});
    // The stop was a clean one, but item 4 is lost and item 8 was a block read as a tapemark.
    // Either is enough to keep the copy from being complete.
    EXPECT_FALSE(r.complete());
    EXPECT_EQ(r.json_text(f, kEnd), golden("tape_record_retries.json"));
}

// scsi2tap -r -c --drive 1 --no-clobber -n 50 T on a drive without serial
// numbers: a block that arrived in part, two files, the drive gone not ready.
TEST(tape_record_json, is_the_programs_record_of_a_drive_gone_not_ready) {
    const char* argv[] = {"scsi2tap", "-r", "-c", "--drive", "1", "--no-clobber", "-n", "50", "T"};
    tape_record r;
    r.set_command_line(9, argv);
    // The serial is nothing but padding here, eight blanks, while the unit serial is absent
    // altogether.
    r.set_drive(padded_drive("SCSI2TAP", "SIM TAPE DRIVE", "1.0", "", std::nullopt));
    options_summary o;
    o.no_rewind = true;
    o.append_log = true;
    o.copy_count = 50;
    o.no_clobber = true;
    o.drive = 1;
    r.start(kStart, o);
    r.add_data(512);
    // Item 2 was to have 512 bytes and 100 came. It is reported as incomplete and then added as an
    // error record, so it weighs on the error-record count just as an unreadable block does.
    r.add_event(event_kind::incomplete, 2, 2, 512, 100);
    r.add_error_record(512);
    r.add_data(512);
    r.add_data(512);
    r.add_tapemark();
    for (int i = 0; i < 3; ++i) r.add_data(100);
    r.add_tapemark();
    // Outcome 2 is the not_ready sense key. By now there are nine items in two files: items 1 to 4
    // and the mark 5, then blocks 6 to 8 and the mark 9.
    r.stop(stop_reason::not_ready, 2, 0);

    record_finish f;
    f.image_file = "T.TAP";
    f.image_sha256 = "c7c891ca1ff6083be1b1742f16065b054875dba0273e8d9419e6fbf2061f2f7f";
    f.log_file = "T.LOG";
    f.log_sha256 = "3399ad4a2b007918637fb08b3fdb6ff57ab24c7817a8086e0de8b5302e403125";
    f.manager = "sim:bus";
    // Listed with file 2 first: digests are looked up by number, so their order here makes no
    // difference.
    f.file_sha256 = digests_of({{2, "cdca72fddb8f3dbcfc42d6ed95d5da1f0c807ba3f0bc59aaa761d59cbfa0e643"},
                                {1, "5f740cf8522932f9a5385538442052bedb1c2e1effe20f7e9f135f38efd34d59"}});
    EXPECT_EQ(r.json_text(f, kEnd), golden("tape_record_not_ready.json"));
}

// Without a call of set_drive the record has to give null for the drive, not an object of blank
// texts. With no items added it counts zero files.
TEST(tape_record_json, names_no_drive_before_one_is_chosen_and_a_resumed_copy) {
    tape_record r;
    r.start(kStart, options_summary{});
    r.recovery.resumed = true;
    r.recovery.resumed_at = 12;
    r.stop(stop_reason::signal, 0, 2);
    const nlohmann::json j = nlohmann::json::parse(r.json_text(record_finish{}, kEnd));
    EXPECT_EQ(j["drive"], nullptr);
    EXPECT_EQ(j["recovery"]["resumed_at"], 12);
    // An outcome of 0 is written as null, while the signal stays a number. The whole object is
    // compared, so a key added to stop fails here too.
    EXPECT_EQ(j["stop"], nlohmann::json({{"reason", "signal"}, {"outcome", nullptr}, {"signal", 2}, {"volume_goes_on", false}}));
    EXPECT_EQ(j["totals"]["files"], 0);
}

// A changer run's next tape keeps the command line and the drive, and
// nothing else.
TEST(tape_record_json, next_tape_starts_all_but_the_command_line_and_the_drive_again) {
    const char* argv[] = {"scsi2tap", "--changer", "shelf"};
    const drive_description drive = padded_drive("SCSI2TAP", "SIM TAPE DRIVE", "1.0", "SIM00T01", "DRV001");
    // The reference: a record not used before, given just the two things that next_tape keeps.
    tape_record fresh;
    fresh.set_command_line(3, argv);
    fresh.set_drive(drive);

    tape_record used;
    used.set_command_line(3, argv);
    used.set_drive(drive);
    options_summary o;
    o.verify = true;
    // From here the used record gets options, a comment, items, an event, a stop and recovery
    // counts, all of which next_tape must clear. A field added to tape_record is covered only if
    // it gets a non-default value here as well.
    used.start(kEnd, o);
    add_comment(used, "first tape\n");
    used.add_data(10);
    used.add_event(event_kind::truncated, 1, 1, 20, 10);
    used.add_tapemark();
    used.stop(stop_reason::read_error, 3, 0);
    used.recovery.retries = 4;
    used.recovery.verify_differences = 1;
    used.next_tape();
    // The file number is back at 1 although the tape before had a tapemark.
    EXPECT_EQ(used.tape_file(), 1u);

    // Both start at the same time with the same options, so a difference between the two texts can
    // only be something left over from the first tape.
    fresh.start(kStart, options_summary{});
    used.start(kStart, options_summary{});
    EXPECT_EQ(used.json_text(record_finish{}, kEnd), fresh.json_text(record_finish{}, kEnd));
}

// Every error record is a block not recovered, with retries or without, and
// the counts say what the events name.
// The contents' entries are written one at a time, inside the contents
// object: the text must be the one the whole JSON value would give.
TEST(tape_record_json, streamed_contents_are_laid_out_as_the_whole_value_would_be) {
    // An image record has its length in front and again behind. The lengths used here, 80, 100, 10
    // and 30, are even, so none needs the pad byte that SIMH puts after odd data.
    auto rec = [](const std::string& bytes) {
        return support::length_word(std::uint32_t(bytes.size())) + bytes + support::length_word(std::uint32_t(bytes.size()));
    };
    const std::string tm = support::length_word(0);
    std::string image;
    const std::string header = labels::ansi_header("VOL001", "FIRST.DAT", 1);
    // The header is one string of 80-byte labels, and each label becomes a record of its own.
    for (std::size_t at = 0; at < header.size(); at += 80) image += rec(header.substr(at, 80));
    // Three stretches hold records: the labels, a file of 100 and 10 bytes, and a file of 30 NULs.
    // Three files are expected below, so the text between entries is checked along with the first
    // and the last.
    image += tm + rec(std::string(100, 'x')) + rec("some text\n") + tm + tm + rec(std::string(30, '\0')) + tm + tm;
    tap::reader from(image.size(), tap::memory(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    tape_record r;
    r.set_contents(contents::survey_image(from));
    const std::string text = r.json_text(record_finish{}, kEnd);
    // ordered_json keeps the keys in the order read, where plain json would sort them and dump
    // another layout. dump(2) ends without a newline, hence the one added in the comparison.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(j.at("contents").at("files").size(), 3u) << text;
    EXPECT_EQ(j.at("contents").at("volume_serial"), "VOL001");
    EXPECT_EQ(text, j.dump(2) + "\n");
    // Its readers pass over the entries and still find the serial.
    temp_dir dir;
    ASSERT_TRUE(r.write_json(dir / "T.json", record_finish{})) << std::strerror(errno);
    // write_json is given no end time, unlike json_text above, so the start of the file is
    // compared and not the whole.
    EXPECT_EQ(read_file(dir / "T.json").substr(0, 40), text.substr(0, 40));
    tape_summary s;
    ASSERT_TRUE(read_tape_summary(dir / "T.json", s));
    EXPECT_EQ(s.volume_serial, "VOL001");
}

TEST(tape_record_json, unrecovered_blocks_are_the_error_records) {
    tape_record r;
    options_summary o;
    o.retries = 0;
    r.start(kStart, o);
    r.add_event(event_kind::error_record, 1, 1, 4, 0);
    r.add_error_record(4);
    r.add_data(512);
    r.add_event(event_kind::incomplete, 3, 3, 512, 100);
    r.add_error_record(512);
    // A recovered block adds nothing to the unrecovered ones: of the three events two come with an
    // error record, so both totals below are 2.
    r.add_event(event_kind::recovered, 4, 4, 512, 512);
    r.add_data(512);
    r.stop(stop_reason::read_error, 4, 0);
    const nlohmann::json j = nlohmann::json::parse(r.json_text(record_finish{}, kEnd));
    EXPECT_EQ(j["recovery"]["unrecovered_blocks"], 2);
    EXPECT_EQ(j["totals"]["error_records"], 2);
    // Stays 0 despite the recovered event: the number is not counted from the events, and this
    // test leaves r.recovery alone.
    EXPECT_EQ(j["recovery"]["recovered_blocks"], 0);
    EXPECT_EQ(j["events"][2]["kind"], "recovered");
    EXPECT_EQ(j["events"][2]["loss"], false);
    EXPECT_EQ(j["stop"]["outcome"], "hardware_error");
}

// A resumed copy keeps its first start and lists its resumptions, the
// latest last.
TEST(tape_record_json, a_resumed_copy_keeps_its_start_and_lists_its_resumptions) {
    const std::time_t first = kStart, second = kStart + 600, now = kStart + 3600;
    tape_record r;
    // The order matters: start gives the time of this run, and resumed then makes that the newest
    // resumption and puts the first run's start in its place.
    r.start(now, options_summary{});
    tape_history h;
    h.started = first;
    // Ten minutes after the first start, so 04:15:06. This run, an hour after the first, has to
    // appear behind it as 05:05:06.
    h.resumptions = {{second, 40}};
    r.resumed(h, 90);
    EXPECT_EQ(r.started(), first);
    temp_dir dir;
    record_finish f;
    f.log_sha256 = "feed";
    ASSERT_TRUE(r.write_json(dir / "T.json", f));
    const nlohmann::json j = nlohmann::json::parse(read_file(dir / "T.json"));
    EXPECT_EQ(j["start_time"], "2001-02-03T04:05:06Z");
    EXPECT_EQ(j["resumptions"], nlohmann::json::parse(R"([{"time":"2001-02-03T04:15:06Z","resumed_at":40},
                                                          {"time":"2001-02-03T05:05:06Z","resumed_at":90}])"));
    EXPECT_EQ(j["recovery"]["resumed"], true);
    EXPECT_EQ(j["recovery"]["resumed_at"], 90);

    // Reads the file back as a further resumption would need it: the first start, both resumptions
    // in order and the log's digest.
    tape_history back;
    ASSERT_TRUE(read_tape_history(dir / "T.json", back));
    EXPECT_EQ(back.started, first);
    ASSERT_EQ(back.resumptions.size(), 2u);
    EXPECT_EQ(back.resumptions[1].time, now);
    EXPECT_EQ(back.resumptions[1].resumed_at, 90u);
    EXPECT_EQ(back.log_sha256, "feed");
    EXPECT_FALSE(read_tape_history(dir / "missing.json", back));
    // Well-formed JSON is not enough: this one, whose start_time is no time, is refused.
    write_file(dir / "T.json", R"({"start_time":"yesterday","log":{"sha256":""}})");
    EXPECT_FALSE(read_tape_history(dir / "T.json", back));
}

// The earlier record is believed on either of two proofs: the log found has the digest the record
// holds, or the log's head gives nearly the record's start. Without a proof its resumptions are
// dropped, and the start comes from the log's head or, failing that, from now.
TEST(tape_record_history, takes_the_earlier_record_only_when_it_is_this_copys) {
    tape_history earlier;
    earlier.started = kStart;
    earlier.resumptions = {{kStart + 60, 7}};
    earlier.log_sha256 = "aaaa";
    const std::time_t now = kStart + 7200;
    const struct {
        const char* name;
        bool record;
        // The digest of the log that was found, to be held against the one in the record.
        const char* found_log;
        std::optional<std::time_t> log_started;
        std::time_t started;
        std::size_t resumptions;
    } cases[] = {
        {"written_with_the_log_found", true, "aaaa", std::nullopt, kStart, 1},
        {"starts_with_the_log_head", true, "bbbb", kStart + 1, kStart, 1},
        {"another_copys_record", true, "bbbb", kStart + 900, kStart + 900, 0},
        {"no_record_the_log_head", false, "aaaa", kStart + 5, kStart + 5, 0},
        {"no_record_no_head", false, "", std::nullopt, now, 0},
        {"an_empty_digest_proves_nothing", true, "", std::nullopt, now, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that the row that changes the digest doesn't affect the
        // others.
        tape_history e = earlier;
        if (std::string(c.name) == "an_empty_digest_proves_nothing") e.log_sha256 = "";
        const tape_history h =
            resumed_history(c.record ? std::optional<tape_history>(e) : std::nullopt, c.found_log, c.log_started, now);
        // One second off (kStart + 1) still counts as the same copy and keeps kStart. 900 seconds
        // off does not, and the log's own time is taken.
        EXPECT_EQ(h.started, c.started);
        EXPECT_EQ(h.resumptions.size(), c.resumptions);
    }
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

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// complete_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const complete_case& c, std::ostream* os) { *os << c.name; }

class tape_record_complete : public ::testing::TestWithParam<complete_case> {};

// Each case is judged twice: by complete() on the record in memory and by read_tape_summary on the
// file written from it. A change to the rule has to be made on both sides, or these cases fail.
TEST_P(tape_record_complete, follows_the_rule_and_reads_back_alike) {
    const complete_case& c = GetParam();
    tape_record r;
    r.start(kStart, options_summary{});
    std::uint32_t item = 0;
    for (event_kind k : c.events) {
        ++item;
        r.add_event(k, item, item, 512, 100);
        // These two kinds go with an error record, the others with a data block. The error-record
        // counts in the expected reasons depend on it.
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
    // A successful write may leave no temporary file beside the record.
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

// The reason lists its parts in a fixed order, the stop first and the verify differences last. An
// incomplete block counts under two of them: the stretches case has 3 incomplete and 2 unreadable
// blocks, which gives 5 error records and 3 blocks not whole.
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
        // Ranges of blocks, read back as their blocks.
        complete_case{"stretches",
                      {ek::incomplete, ek::incomplete, ek::incomplete, ek::error_record, ek::error_record},
                      sr::end_of_data, 0, false, "5 error record(s), 3 block(s) not whole"},
        complete_case{"one_byte_block", {ek::one_byte_block}, sr::double_tapemark, 0, false,
                      "1 1-byte block(s) read as tapemark(s)"},
        complete_case{"not_ready", {}, sr::not_ready, 0, false, "stopped: not_ready"},
        complete_case{"read_error", {}, sr::read_error, 0, false, "stopped: read_error"},
        complete_case{"signal", {}, sr::signal, 0, false, "stopped: signal"},
        complete_case{"write_error", {}, sr::write_error, 0, false, "stopped: write_error"},
        complete_case{"no_progress", {}, sr::no_progress, 0, false, "stopped: no_progress"},
        complete_case{"never_stopped", {}, sr::none, 0, false, "stopped: "},
        complete_case{"verify_differences", {ek::reread}, sr::end_of_data, 3, false, "3 verify difference(s)"},
        complete_case{"everything_at_once", {ek::error_record, ek::truncated, ek::extended}, sr::signal, 1, false,
                      "stopped: signal, 1 error record(s), 1 block(s) not whole, 1 verify difference(s)"}),
    support::case_name());

// -t stopped at two tapemarks that the labels put inside the volume: no
// complete copy, by the writer's rule and the reader's alike; the reader
// gives the volume serial of the record's contents too.
TEST(tape_summary_read, a_double_tapemark_inside_the_labels_is_no_complete_copy) {
    // The same tape is run with both values, so the flag alone decides whether this otherwise
    // clean stop gives a complete copy.
    for (const bool goes_on : {true, false}) {
        tape_record r;
        r.add_data(80);
        r.add_tapemark();
        r.add_tapemark();
        r.stop(stop_reason::double_tapemark, 0, 0);
        r.set_volume_goes_on(goes_on);
        contents::image_survey survey;
        survey.volume_serial = "ABC123";
        r.set_contents(survey);
        EXPECT_EQ(r.complete(), !goes_on);
        temp_dir dir;
        ASSERT_TRUE(r.write_json(dir / "T.json", record_finish{})) << std::strerror(errno);
        tape_summary s;
        ASSERT_TRUE(read_tape_summary(dir / "T.json", s));
        EXPECT_EQ(s.complete, !goes_on);
        EXPECT_EQ(s.reason, goes_on ? "stopped at a double tapemark inside the labelled volume" : "");
        EXPECT_EQ(s.volume_serial, "ABC123");
    }
}

TEST(tape_summary_read, refuses_what_is_no_record_of_a_copy) {
    temp_dir dir;
    tape_summary s;
    EXPECT_FALSE(read_tape_summary(dir / "missing.json", s));
    // Each is refused on another ground: no JSON, no parts, an unknown stop reason, an unknown
    // event kind. An unknown name can't be passed over, as it might stand for a loss.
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
    // A small record that is accepted. It has no "complete" key, so the summary works its answer
    // out from the other parts.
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
    // The expected bytes once the padding is off. Despite the name they need not be UTF-8: the
    // latin_1 row keeps its 0xE9.
    std::string utf8;
};

// Valid UTF-8 passes as it is; every byte of anything else is U+FFFD in
// the text, and the hex of all the bytes gives them back.
#define FFFD "\xef\xbf\xbd"

// One replacement stands for one bad byte, not for one bad sequence: the cut-short E2 82 gives
// two, a surrogate's three bytes give three. Overlong forms and values above U+10FFFF are invalid
// as well.
TEST(record_text, utf8_passes_and_other_bytes_are_replaced_and_kept_in_hex) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ascii", "VIPER 2150S", "VIPER 2150S"},
        {"two_three_and_four_bytes", "B\xc3\xa4nder \xe2\x82\xac \xf0\x9f\x93\xbc", "B\xc3\xa4nder \xe2\x82\xac \xf0\x9f\x93\xbc"},
        {"highest_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"latin_1_byte", "Box \xe9", "Box " FFFD},
        {"lone_continuation", "\x80x", FFFD "x"},
        {"cut_short_at_the_end", "ok\xe2\x82", "ok" FFFD FFFD},
        {"cut_short_before_ascii", "\xe2\x82Z", FFFD FFFD "Z"},
        {"overlong_two_bytes", "\xc0\xaf", FFFD FFFD},
        {"overlong_three_bytes", "\xe0\x80\xaf", FFFD FFFD FFFD},
        {"surrogate", "\xed\xa0\x80", FFFD FFFD FFFD},
        {"above_u10ffff", "\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        {"never_a_lead_byte", "\xf5\xff", FFFD FFFD},
        {"utf8_then_latin_1", "\xc3\xa9\xe9", "\xc3\xa9" FFFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_utf8(c.bytes), c.text);
        // Ties the two functions together: a text is UTF-8 exactly when record_utf8 changes
        // nothing in it.
        EXPECT_EQ(record_is_utf8(c.bytes), c.text == c.bytes);
        std::string back;
        ASSERT_TRUE(record_from_hex(record_hex(c.bytes), back));
        EXPECT_EQ(back, c.bytes);
    }
    // The literal is split because a hex escape takes in all hex digits that follow, and the A
    // would become part of the 0xFF. The length 4 is given because the bytes begin with a NUL.
    EXPECT_EQ(record_hex(std::string("\x00\x9f\xff" "A", 4)), "009fff41");
    std::string untouched = "kept";
    // An odd number of digits, a letter that is no hex digit, capitals and a leading blank are
    // refused. A refusal leaves the output as it was, which callers can build on.
    for (const char* bad : {"0", "0g", "ABCD", " 00"}) {
        EXPECT_FALSE(record_from_hex(bad, untouched)) << bad;
        EXPECT_EQ(untouched, "kept");
    }
}

// A copy's record: the texts the archivist reads are the bytes given when
// they are UTF-8 (the file named as it is), and any other byte is in the
// field's _bytes sibling, which is there only then.
TEST(tape_record_json, keeps_utf8_texts_as_they_are_and_other_bytes_beside_them) {
    // The program's name is left out of the recorded command line, so the arrays below have two
    // entries for three arguments.
    const char* argv[] = {"scsi2tap", "B\xc3\xa4nder", "\xff"};
    tape_record r;
    r.set_command_line(3, argv);
    r.set_drive(padded_drive("ARCH\xe9", "VIPER 2150S", "2.1", "S1", "\xfe"));
    r.start(kStart, options_summary{});
    add_comment(r, "Caf\xc3\xa9 \xe2\x82\xac\n");
    record_finish f;
    f.image_file = "B\xc3\xa4nder.TAP";
    f.log_file = "B\xc3\xa4nder.LOG";
    f.manager = "sim:/tapes/\xe9.tap";
    const nlohmann::json j = nlohmann::json::parse(r.json_text(f, kEnd));
    EXPECT_EQ(j["image"]["file"], "B\xc3\xa4nder.TAP");
    EXPECT_FALSE(j["image"].contains("file_bytes"));
    EXPECT_EQ(j["comment"], "Caf\xc3\xa9 \xe2\x82\xac\n");
    EXPECT_FALSE(j.contains("comment_bytes"));
    EXPECT_EQ(j["command_line"], nlohmann::json({"B\xc3\xa4nder", FFFD}));
    // Stays in step with command_line: null marks an argument that was UTF-8 already, so one index
    // serves both arrays.
    EXPECT_EQ(j["command_line_bytes"], nlohmann::json({nullptr, "ff"}));
    EXPECT_EQ(j["drive"]["vendor"], "ARCH" FFFD);
    EXPECT_EQ(j["drive"]["vendor_bytes"], "41524348e9");  // trimmed, as the text
    EXPECT_FALSE(j["drive"].contains("product_bytes"));
    EXPECT_EQ(j["drive"]["unit_serial_bytes"], "fe");
    EXPECT_EQ(j["manager"], "sim:/tapes/" FFFD ".tap");
    // The sibling holds the whole field in hex and not just the odd byte, so the field can be
    // restored from it alone.
    EXPECT_EQ(j["manager_bytes"], record_hex("sim:/tapes/\xe9.tap"));
}

TEST(record_text, inquiry_fields_lose_their_padding) {
    const text_case cases[] = {
        {"trailing", "SIM TAPE DRIVE  ", "SIM TAPE DRIVE"},
        {"leading_and_trailing", " UNIT-42 ", "UNIT-42"},
        {"inner_blanks_stay", "VIPER  2150S", "VIPER  2150S"},
        {"all_blanks", "        ", ""},
        {"latin_1", "ARCH\xe9   ", "ARCH\xe9"},
        {"ends_at_nul", std::string("AB\0CD", 5), "AB"},
    };
    // Blanks go at the two ends, while the two between VIPER and 2150S stay. A NUL ends the field
    // even with bytes behind it, so AB, NUL, CD gives AB.
    for (const text_case& c : cases) EXPECT_EQ(record_inquiry_bytes(c.bytes), c.utf8) << c.name;
    EXPECT_EQ(record_inquiry_text("ARCH\xe9   "), "ARCH" FFFD);
}

TEST(record_text, times_are_utc_and_read_back) {
    EXPECT_EQ(record_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(record_time(kStart), "2001-02-03T04:05:06Z");
    EXPECT_EQ(record_time(utc(2026, 12, 23, 16, 4, 0)), "2026-12-23T16:04:00Z");
    std::time_t t = 0;
    ASSERT_TRUE(record_time_from("2001-02-03T04:05:06Z", t));
    EXPECT_EQ(t, kStart);
    // The T, the Z and the end of the text are checked, and so is the day: timegm alone would turn
    // 30 February 2001 into 2 March without complaint.
    for (const char* bad : {"", "2001-02-03T04:05:06", "2001-02-03 04:05:06Z", "2001-02-30T04:05:06Z",
                            "2001-02-03T04:05:06Z "})
        EXPECT_FALSE(record_time_from(bad, t)) << bad;
}

TEST(record_text, the_atomic_write_replaces_whole_or_not_at_all) {
    temp_dir dir;
    write_file(dir / "T.json", "old\n");
    ASSERT_TRUE(record_write_atomically(dir / "T.json", "new\n"));
    EXPECT_EQ(read_file(dir / "T.json"), "new\n");
    EXPECT_FALSE(exists(dir / "T.json.tmp"));
    // Cleared first, so that the ENOENT checked below comes from this call. Callers print errno to
    // say why a write failed, so it has to survive whatever the function does after the failure.
    errno = 0;
    EXPECT_FALSE(record_write_atomically(dir / "no-such-dir/T.json", "x"));
    EXPECT_EQ(errno, ENOENT);

    ASSERT_TRUE(record_write_checksums(dir / "T.sha256", "T.TAP", "aa", "T.LOG", "bb"));
    // Digest, two blanks, name: the form that sha256sum -c reads.
    EXPECT_EQ(read_file(dir / "T.sha256"), "aa  T.TAP\nbb  T.LOG\n");
}

}  // namespace
