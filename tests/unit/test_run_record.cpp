// SPDX-License-Identifier: MIT
// A changer run's record: its bytes (against a run the program made on the
// emulated bus, times made fixed), the outcomes' names, and reading it back
// for --resume.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "app/record/record_text.h"
#include "app/record/run_record.h"
#include "app/record/tape_outcome.h"
#include "tests/support/files.h"

using namespace support;

namespace {

// Checks a changer run's record in both directions: the text json_text makes is held against a
// golden file, and what write puts on disk is read again with read_earlier_run. Most tests start
// from the_run and change only the fields they are about, so an edit to the_run also needs a new
// golden file. Times come from this helper, which uses timegm and not the local zone, so the text
// is the same on every machine. Note the two ways of counting: run_record::slots is indexed from
// 0, the slots of an earlier_run by slot number from 1.
std::time_t utc(int hour, int minute, int second) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so these values mean 3 February 2001.
    tm.tm_year = 2001 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm);
}

struct outcome_case {
    tape_outcome outcome;
    const char* name;
};

TEST(run_record_names, outcomes_have_their_names_both_ways) {
    // The names are spelled out here because they stand in records on disk, where --resume looks
    // for them: renaming one would make older records unreadable. A new outcome needs its own row.
    const outcome_case cases[] = {
        {tape_outcome::complete, "complete"},       {tape_outcome::copied, "copied"},
        {tape_outcome::empty, "empty"},             {tape_outcome::failed, "failed"},
        {tape_outcome::interrupted, "interrupted"}, {tape_outcome::in_progress, "in_progress"},
        {tape_outcome::not_reached, "not_reached"},
    };
    for (const outcome_case& c : cases) {
        EXPECT_STREQ(outcome_name(c.outcome), c.name);
        // Starts as the last row's outcome, so that a lookup which answers true without storing
        // anything fails on the rows before it.
        tape_outcome back = tape_outcome::not_reached;
        ASSERT_TRUE(outcome_from_name(c.name, back)) << c.name;
        EXPECT_EQ(back, c.outcome);
    }
    tape_outcome back;
    // Names match exactly: another case, a hyphen for the underscore or an empty text is refused.
    // Only the answer is looked at, so `back` may stay unset.
    for (const char* unknown : {"", "Complete", "in-progress", "done"})
        EXPECT_FALSE(outcome_from_name(unknown, back)) << unknown;
}

// Empty texts stand for "nothing to tell", and a status of nullopt means that no copy ran for the
// slot. volume_serial is not set here; the test about it fills it in itself.
run_slot slot(unsigned number, std::uint16_t element, const char* barcode, tape_outcome outcome, const char* reason,
              const char* base, const char* sha, std::optional<int> status) {
    run_slot s;
    s.number = number;
    s.element = element;
    s.barcode = barcode;
    s.outcome = outcome;
    s.reason = reason;
    s.files_base = base;
    s.image_sha256 = sha;
    s.copy_exit_status = status;
    return s;
}

// scsi2tap --changer --slots 1-4 shelf: the first move fails, slot 2 is
// empty, slot 3's tape has an unreadable block, slot 4's is clean.
run_record the_run() {
    run_record r;
    r.started = utc(4, 5, 6);
    r.command_words = {"--changer", "--slots", "1-4", "shelf"};
    // The last letter is a single Latin-1 byte, which is not valid UTF-8, so both the golden text
    // and the reading back cover a comment that JSON cannot hold as it is.
    r.comment = "Box 12, shelf \xe9\n";
    r.changer = {1, 0, 4, "SCSI2TAP", "SIM CHANGER     ", "LIB0042", 0};
    // The INQUIRY fields as sent; the record trims them.
    r.drive = {1, 0, 1, 256, "SCSI2TAP", "SIM TAPE DRIVE  "};
    // Four ways a slot can end. Slots 1 and 2 had no copy, so they have no files, no hash and no
    // status. Slot 3 shows that a copy status of 0 does not make a tape complete: an error record
    // leaves it at "copied". Its barcode "../V3.x" appears in the file base as "___V3_x", and its
    // base has directories in front while slot 4's has none. Slot 4 has no barcode and is named
    // after its number.
    r.slots = {
        slot(1, 4096, "VOL001", tape_outcome::failed,
             "could not be moved into the drive: HARDWARE ERROR, additional sense 44/00 (internal target failure)",
             "", "", std::nullopt),
        slot(2, 4097, "", tape_outcome::empty, "", "", "", std::nullopt),
        slot(3, 4098, "../V3.x", tape_outcome::copied, "1 error record(s)", "some/dir/shelf-___V3_x",
             "f7b3fc29610e0d5f819b1485925bc019b01a7b6bea0ab95a2281c21ad3c225b5", 0),
        slot(4, 4099, "", tape_outcome::complete, "", "shelf-SLOT004",
             "ff1dcfd4149669299905695f9d3f90137c53d8d11dc0ddc6b445c9f8f463f36f", 0),
    };
    return r;
}

TEST(run_record_json, is_the_programs_run_record_with_the_fields_trimmed) {
    // The path starts from the source directory given at build time, so the test does not depend
    // on where it is run.
    const std::string golden = read_file(std::string(S2T_SOURCE_DIR) + "/tests/unit/golden/run_record.json");
    // The arguments are the signal (0 for none), the end time and the exit status. The comparison
    // is of the whole text, so key order, indentation and the final newline count as well.
    EXPECT_EQ(the_run().json_text(0, utc(4, 7, 8), 7), golden);
}

// A run writes its record again after every tape, each slot's entry made
// again only when the slot changed: the text is always a fresh record's.
TEST(run_record_json, written_again_is_the_record_of_the_slots_as_they_are_now) {
    run_record r = the_run();
    // The text is thrown away; the call is there so that the record has made each slot's entry
    // once. Without it the changes below would meet no earlier entries, and a stale one could not
    // show.
    r.json_text(0, std::nullopt, std::nullopt);
    r.slots[1].outcome = tape_outcome::complete;
    // Besides a new outcome, the barcode goes from empty to one that is not UTF-8, which changes
    // the keys of the entry and not just a value.
    r.slots[1].barcode = "NEW\xff";
    r.slots[3].copy_exit_status = 5;
    r.slots.push_back(slot(5, 4100, "", tape_outcome::not_reached, "", "", "", std::nullopt));
    // Has never made a text, so its entries are all new: it is the measure for the record that was
    // written before.
    run_record fresh = the_run();
    fresh.slots = r.slots;
    EXPECT_EQ(r.json_text(0, utc(4, 7, 8), 7), fresh.json_text(0, utc(4, 7, 8), 7));
    // After growing, the list shrinks again: the entry made for slot 5 must not linger in the
    // text.
    r.slots.pop_back();
    fresh.slots = r.slots;
    EXPECT_EQ(r.json_text(0, utc(4, 7, 8), 7), fresh.json_text(0, utc(4, 7, 8), 7));
}

TEST(run_record_json, before_the_end_has_no_end_time_or_status) {
    run_record r = the_run();
    // An absent comment is written as null; the key itself stays.
    r.comment.reset();
    r.stop_text = "the tape of slot 3 could not be put back: NOT READY";
    const std::string text = r.json_text(2, std::nullopt, std::nullopt);
    EXPECT_NE(text.find("\"end_time\": null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"comment\": null,"), std::string::npos) << text;
    // The searched text runs to the record's closing brace, which also fixes "stop" and
    // "exit_status" as its last two keys.
    EXPECT_NE(text.find("\"stop\": {\n    \"signal\": 2,\n    \"reason\": \"the tape of slot 3 could not be put back: "
                        "NOT READY\"\n  },\n  \"exit_status\": null\n}\n"),
              std::string::npos)
        << text;
}

TEST(run_record_read, gives_back_each_slot_and_the_comment) {
    temp_dir dir;
    ASSERT_TRUE(the_run().write(dir / "shelf.json", 0, std::nullopt));
    earlier_run e;
    std::string error;
    ASSERT_TRUE(read_earlier_run(dir / "shelf.json", e, error)) << error;
    // The comment's Latin-1 byte is no UTF-8: it comes back as the byte it was.
    EXPECT_EQ(e.comment, std::optional<std::string>("Box 12, shelf \xe9\n"));
    // Checked before the single slots are looked at. The index is the slot number: slots[1] here
    // is slots[0] of the_run.
    ASSERT_EQ(e.slots.size(), 4u);
    EXPECT_EQ(e.slots[1].barcode, "VOL001");
    EXPECT_EQ(e.slots[1].outcome, tape_outcome::failed);
    EXPECT_NE(e.slots[1].reason.find("HARDWARE ERROR"), std::string::npos);
    // No image was made for this slot, and the missing hash comes back as an empty text.
    EXPECT_EQ(e.slots[1].image_sha256, "");
    EXPECT_EQ(e.slots[2].barcode, "");
    EXPECT_EQ(e.slots[2].outcome, tape_outcome::empty);
    EXPECT_EQ(e.slots[3].barcode, "../V3.x");
    EXPECT_EQ(e.slots[3].outcome, tape_outcome::copied);
    EXPECT_EQ(e.slots[3].reason, "1 error record(s)");
    EXPECT_EQ(e.slots[4].outcome, tape_outcome::complete);
    EXPECT_EQ(e.slots[4].image_sha256, "ff1dcfd4149669299905695f9d3f90137c53d8d11dc0ddc6b445c9f8f463f36f");

    // The second read goes into the same earlier_run, which still holds the first comment. It must
    // be cleared, not just left alone when the record has none.
    run_record silent = the_run();
    silent.comment.reset();
    ASSERT_TRUE(silent.write(dir / "shelf.json", 0, 7));
    ASSERT_TRUE(read_earlier_run(dir / "shelf.json", e, error)) << error;
    EXPECT_FALSE(e.comment.has_value());
}

// What --resume compares with the changer's bytes must be those bytes, UTF-8
// or not: a barcode, a comment and a reason come back exactly.
TEST(run_record_read, gives_back_the_bytes_of_texts_that_are_no_utf8) {
    // The last text is built with its length, 4, because a plain literal would end at the zero
    // byte and leave only "N".
    const std::string texts[] = {
        "VOL\xff\xfe",       // no UTF-8 at all
        "B\xc3\xa4nder \xe2\x82\xac",  // UTF-8: kept as it is
        "\xc3",              // a sequence cut short
        "A\xed\xa0\x80Z",     // a surrogate's bytes
        "\xc0\xaf",           // an overlong '/'
        std::string("N\0L\x80", 4),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        temp_dir dir;
        run_record r = the_run();
        r.comment = text + "\n";
        r.slots[0].barcode = text;
        r.slots[0].reason = "could not be moved: " + text;
        ASSERT_TRUE(r.write(dir / "shelf.json", 0, std::nullopt));
        const nlohmann::json j = nlohmann::json::parse(read_file(dir / "shelf.json"));
        // The extra key appears only where the barcode cannot be kept as JSON text: for five of
        // these six, but not for the valid "B\xc3\xa4nder" one. A zero byte alone would be valid;
        // the lone \x80 behind it is what makes the last text invalid.
        EXPECT_EQ(j["slots"][0].contains("barcode_bytes"), !record_is_utf8(text));
        earlier_run e;
        std::string error;
        ASSERT_TRUE(read_earlier_run(dir / "shelf.json", e, error)) << error;
        EXPECT_EQ(e.comment, std::optional<std::string>(text + "\n"));
        EXPECT_EQ(e.slots[1].barcode, text);
        EXPECT_EQ(e.slots[1].reason, "could not be moved: " + text);
        // A slot with a plain barcode in the same record stays untouched by the byte form of its
        // neighbour.
        EXPECT_EQ(e.slots[3].barcode, "../V3.x");
    }
}

// The tape's labels beside its barcode: a catalogue wants to know when
// the two name different volumes.
TEST(run_record_json, puts_the_volume_serial_beside_the_barcode) {
    // Four cases of agreement: "ABC123L6" agrees with "ABC123" although the barcode has two more
    // characters; "ABC124" against "XYZ789" is false. With either side missing there is nothing to
    // compare, so the answer is null and not false. An empty serial is itself written as null.
    run_record r = the_run();
    r.slots[0].barcode = "ABC123L6";
    r.slots[0].volume_serial = "ABC123";
    r.slots[1].barcode = "ABC124";
    r.slots[1].volume_serial = "XYZ789";
    r.slots[2].barcode = "";
    r.slots[2].volume_serial = "XYZ789";
    r.slots[3].volume_serial = "";
    const nlohmann::json j = nlohmann::json::parse(r.json_text(0, std::nullopt, std::nullopt));
    EXPECT_EQ(j["slots"][0]["volume_serial"], "ABC123");
    EXPECT_EQ(j["slots"][0]["volume_serial_agrees"], true);
    EXPECT_EQ(j["slots"][1]["volume_serial_agrees"], false);
    EXPECT_EQ(j["slots"][2]["volume_serial_agrees"], nullptr);
    EXPECT_EQ(j["slots"][3]["volume_serial"], nullptr);
    EXPECT_EQ(j["slots"][3]["volume_serial_agrees"], nullptr);
}

// `error_has` is a part of the message, not all of it. "DIR" in it stands for the temporary
// directory, whose name is known only when the test runs.
struct refusal_case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* error_has;
};

TEST(run_record_read, names_the_file_and_the_cause_when_it_cannot) {
    // Each text fails at a later step than the one before: no file, no JSON, another kind of
    // record, an outcome without a meaning, and bytes that are not hex ("56" is, "zz" is not).
    const refusal_case cases[] = {
        {"missing", nullptr, "--resume needs DIR/shelf.json, the record of the interrupted run: No such file"},
        {"not_json", "{", "DIR/shelf.json cannot be read as a changer run's record: "},
        {"a_tapes_record", R"({"kind":"tape","comment":null,"slots":[]})", "no changer run's record"},
        {"unknown_outcome",
         R"({"kind":"changer_run","comment":null,"slots":[{"slot":1,"barcode":null,"outcome":"lost",)"
         R"("image_sha256":null,"reason":null}]})",
         "unknown outcome"},
        {"bytes_no_hex",
         R"({"kind":"changer_run","comment":null,"slots":[{"slot":1,"barcode":"V?","barcode_bytes":"56zz",)"
         R"("outcome":"failed","image_sha256":null,"reason":null}]})",
         "barcode_bytes is no hex"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        if (c.text != nullptr) write_file(dir / "shelf.json", c.text);
        earlier_run e;
        std::string error;
        EXPECT_FALSE(read_earlier_run(dir / "shelf.json", e, error));
        std::string want = c.error_has;
        // The check is needed because replace throws when handed npos, and most rows have no
        // "DIR".
        if (want.find("DIR") != std::string::npos) want.replace(want.find("DIR"), 3, dir.path);
        EXPECT_NE(error.find(want), std::string::npos) << error;
    }
}

}  // namespace
