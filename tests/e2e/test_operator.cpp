// SPDX-License-Identifier: MIT
// What scripts and archives rely on beside the classic copy: the long
// options and their statuses, the checksum file and the copy's record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;
using nlohmann::json;

namespace {

// Tapes of these tests as lists of mktap words.
struct item {
    // A word may carry its own repeat count, as "6xbad:512" does, so one item can stand for
    // several records.
    std::string word;
};
// A run of blocks is a single word: blocks(3, 1000) gives "3x1000". It comes as a list of one item
// so that it can be a part for tape().
std::vector<item> blocks(unsigned count, std::uint32_t length) {
    return {item{std::to_string(count) + "x" + std::to_string(length)}};
}
item mark() { return item{"tm"}; }
item bad(std::uint32_t length) { return item{"bad:" + std::to_string(length)}; }
// The words are joined with spaces, and "eom" closes the tape unless `eom` is false: two blocks of
// 512 and a mark become "2x512 tm eom".
std::string make_image(const std::vector<item>& items, bool eom = true) {
    std::string words;
    for (const item& i : items) words += i.word + " ";
    return tape_image(words + (eom ? "eom" : ""));
}

// Two drives on the emulated bus: a.tap (one 100-byte block) and b.tap.
struct option_case {
    // The two streams are held to different rules: an empty `out_has` leaves standard output
    // unchecked, while an empty `err_has` demands silence on standard error.
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<item> tape_b;      // what drive 2 holds
    int status;
    std::string out_has;           // a piece standard output must hold ("" none)
    std::string err_has;           // a piece standard error must hold; "" means it must be empty
    bool files;                    // whether T.TAP must exist afterwards
};

void PrintTo(const option_case& c, std::ostream* os) { *os << c.name; }

// Each part is a list, so a single mark() or bad() needs braces around it, as in {mark()}. The
// parts are joined in the order given.
std::vector<item> tape(std::initializer_list<std::vector<item>> parts) {
    std::vector<item> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class options_table : public ::testing::TestWithParam<option_case> {};

TEST_P(options_table, status_streams_and_files) {
    const option_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "a.tap", make_image(blocks(1, 100)));
    write_file(dir / "b.tap", make_image(c.tape_b));
    // The comma in the manager's name lists two tape files, which become drives 1 and 2. With two
    // drives the program has to be told which to read, by --drive or by the first line of `input`.
    const outcome r = run(scsi2tap(c.args, "sim:" + (dir / "a.tap") + "," + (dir / "b.tap"), dir.path), c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out_has.empty()) {
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    // Checked both ways: a run that fails or quits before copying must leave no T.TAP behind.
    EXPECT_EQ(exists(dir / "T.TAP"), c.files);
    // No long option is ever taken for a file name.
    for (const std::string& a : c.args) {
        // rfind with position 0 matches at the very start of the argument only, so this asks
        // whether it begins with "--".
        if (a.rfind("--", 0) == 0) {
            EXPECT_FALSE(exists(dir / (a + ".TAP"))) << a;
        }
    }
}

// Six items: two blocks, a mark, one block and the double tapemark that ends a copy with -t.
const std::vector<item> kClean = tape({blocks(2, 512), {mark()}, blocks(1, 80), {mark(), mark()}});
// The error record counts as a block and its 512 bytes count too, so the message expected below
// says 4 blocks and 2048 bytes: 4 x 512.
const std::vector<item> kBad = tape({blocks(2, 512), {bad(512)}, blocks(1, 512), {mark(), mark()}});
// The block of 1 byte is the third block and is taken for a tapemark, which turns 4 blocks and 2
// marks into the 3 blocks and 3 tapemarks of the message.
const std::vector<item> kOneByte = tape({blocks(2, 512), blocks(1, 1), blocks(1, 512), {mark(), mark()}});

// Where --drive is given the input holds no drive number: "c" is the comment and "." ends it, so a
// program that still asked for the drive would read "c" as the answer. The tape kBad is copied
// with --strict and without it, giving status 5 and 0 for the same losses. One case leaves out -t,
// reads past the double tapemark to the end of data and still counts as complete.
INSTANTIATE_TEST_SUITE_P(
    cases, options_table,
    ::testing::Values(
        option_case{"help", {"--help"}, "", kClean, 0, "  --drive N ", "", false},
        option_case{"help_keeps_the_classic_usage_first", {"--help"}, "", kClean, 0,
                    " SCSI2TAP - Read tape into SIMH .TAP file\n", "", false},
        option_case{"version", {"--version"}, "", kClean, 0, "scsi2tap 0.2.0\n", "", false},
        option_case{"unknown_long_option", {"--bogus", "T"}, "", kClean, 255, "", "Command line syntax", false},
        option_case{"drive_without_number", {"--drive", "T"}, "", kClean, 255, "", "Command line syntax", false},
        option_case{"drive_two_answers_the_prompt", {"--drive", "2", "-t", "T"}, "c\n.\n", kClean, 0,
                    "All Done", "", true},
        option_case{"drive_equals_form", {"--drive=1", "-t", "T"}, "c\n.\n", kClean, 0, "All Done", "", true},
        option_case{"drive_not_in_the_list", {"--drive", "3", "T"}, "", kClean, 4, "", "there is no drive 3", false},
        option_case{"end_of_input_at_the_prompt", {"T"}, "", kClean, 3, "", "No drive was chosen", false},
        option_case{"answer_0_still_quits_quietly", {"T"}, "0\n", kClean, 0, "", "", false},
        option_case{"list", {"--list"}, "", kClean, 0, "  2        0   1  SCSI2TAP  SIM TAPE DRIVE    1.0   SIM00T01  SIM00T01\n",
                    "", false},
        option_case{"strict_clean_tape", {"--strict", "--drive", "2", "-t", "T"}, "c\n.\n", kClean, 0, "All Done",
                    "", true},
        option_case{"strict_error_record", {"--strict", "--drive", "2", "-t", "T"}, "c\n.\n", kBad, 5, "All Done",
                    "\nIncomplete copy: read to the double tapemark with 1 error record; T.TAP keeps 6 items "
                    "(4 blocks, 2 tapemarks, 2048 bytes). Exit status 5 (--strict).\n", true},
        option_case{"strict_one_byte_block", {"--strict", "--drive", "2", "-t", "T"}, "c\n.\n", kOneByte, 5,
                    "All Done",
                    "with 1 block of 1 byte read as a tapemark at block 3 (--keep-1-byte-blocks records such blocks "
                    "as data); T.TAP keeps 6 items (3 blocks, 3 tapemarks, ",
                    true},
        option_case{"strict_stop_at_end_of_data_is_complete", {"--strict", "--drive", "2", "T"}, "c\n.\n", kClean,
                    0, "End of data hit", "", true},
        option_case{"error_record_without_strict", {"--drive", "2", "-t", "T"}, "c\n.\n", kBad, 0, "All Done",
                    "1 error record; T.TAP keeps 6 items (4 blocks, 2 tapemarks, 2048 bytes). Exit status 0; "
                    "--strict makes it 5.\n", true}),
    support::case_name());

// ---------------------------------------------------------------- checksums

std::string shell_in(const std::string& dir, const std::string& command) {
    // The change of directory is needed because the checksum file holds bare names. The quotes
    // keep a path with spaces in one piece, and the output is thrown away since only the exit
    // status is used.
    return "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
}

struct fixity_case {
    const char* name;
    std::vector<std::string> args;
};

class checksums : public ::testing::TestWithParam<fixity_case> {};

TEST_P(checksums, sha256sum_accepts_the_copy_and_refuses_one_flipped_byte) {
    temp_dir dir;
    // Blocks of 81 bytes have an odd length, so the copy with --pad writes a different image from
    // the plain one, and the sums must fit that one too.
    write_file(dir / "src.tap", make_image(tape({blocks(3, 1000), {mark()}, blocks(2, 81), {mark(), mark()}})));
    std::vector<std::string> args = GetParam().args;
    args.push_back("T");
    const outcome r = run(scsi2tap(args, "sim:" + (dir / "src.tap"), dir.path), "c\n.\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sums = read_file(dir / "T.sha256");
    // sha256sum expects the digest, two spaces and the name. Looking for the spaces and the line
    // end as well shows that the name stands without a directory.
    EXPECT_NE(sums.find("  T.TAP\n"), std::string::npos) << sums;
    EXPECT_NE(sums.find("  T.LOG\n"), std::string::npos) << sums;
    // --strict makes sha256sum fail on a badly formed line too, which it would otherwise just warn
    // about.
    EXPECT_EQ(std::system(shell_in(dir.path, "sha256sum --strict -c T.sha256").c_str()), 0);
    for (const char* file : {"T.TAP", "T.LOG"}) {
        const std::string good = read_file(dir / file);
        std::string bad = good;
        // One bit in the middle of the file changes and the length does not, so nothing but the
        // digest can give it away.
        bad[bad.size() / 2] ^= 0x01;
        write_file(dir / file, bad);
        EXPECT_NE(std::system(shell_in(dir.path, "sha256sum -c T.sha256").c_str()), 0) << file;
        // The good bytes go back before the next file is damaged; otherwise the second check would
        // fail because of the first file and prove nothing about T.LOG.
        write_file(dir / file, good);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, checksums,
                         ::testing::Values(fixity_case{"plain", {"-t"}}, fixity_case{"log_record", {"-t", "-c"}},
                                           fixity_case{"padded", {"-t", "--pad"}}),
                         support::case_name());

// ---------------------------------------------------------------- the record

json copy_record(const std::string& dir, const std::vector<item>& items, std::vector<std::string> args,
                 const std::string& bus_lines = "", int want_status = 0) {
    // Without bus lines the manager names the tape file directly. With them a bus file is written,
    // and the lines follow "tape 0 src.tap" so that they apply to that drive.
    write_file(dir + "/src.tap", make_image(items));
    std::string scsimgr = "sim:" + dir + "/src.tap";
    if (!bus_lines.empty()) {
        write_file(dir + "/bus", "tape 0 src.tap\n" + bus_lines);
        scsimgr = "sim:" + dir + "/bus";
    }
    args.push_back("T");
    // "Box 3" is the comment and "." ends it; the drive needs no answer because there is just one.
    const outcome r = run(scsi2tap(args, scsimgr, dir), "Box 3\n.\n");
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // json cannot do.
    EXPECT_EQ(r.status, want_status) << r.err;
    return json::parse(read_file(dir + "/T.json"));
}

TEST(record, clean_copy) {
    temp_dir dir;
    const std::vector<item> items = tape({blocks(3, 1000), {mark()}, blocks(1, 81), blocks(2, 512), {mark(), mark()}});
    const json j = copy_record(dir.path, items, {"-t", "--strict"},
                               "vendor \"ARCHIVE\"\nproduct \"VIPER 2150S\"\nrevision \"2.1\"\nserial \"S1\"\n"
                               "unit-serial \"UNIT-0042\"\n");
    EXPECT_EQ(j["program"], "scsi2tap");
    EXPECT_EQ(j["version"], "0.2.0");
    // A time such as 2000-01-01T00:00:00Z has 20 characters; the Z checked on the end time marks
    // it as UTC.
    EXPECT_EQ(j["start_time"].get<std::string>().size(), 20u);
    EXPECT_EQ(j["end_time"].get<std::string>().back(), 'Z');
    // The arguments are kept in the order given, with the tape-file name but without the program's
    // own name.
    EXPECT_EQ(j["command_line"], json({"-t", "--strict", "T"}));
    EXPECT_EQ(j["options"]["double_tapemark"], true);
    EXPECT_EQ(j["options"]["strict"], true);
    // An option that was not given is recorded as null.
    EXPECT_EQ(j["options"]["copy_count"], nullptr);
    EXPECT_EQ(j["comment"], "Box 3\n");
    EXPECT_EQ(j["drive"]["vendor"], "ARCHIVE");
    EXPECT_EQ(j["drive"]["product"], "VIPER 2150S");
    EXPECT_EQ(j["drive"]["revision"], "2.1");
    EXPECT_EQ(j["drive"]["serial"], "S1");
    EXPECT_EQ(j["drive"]["unit_serial"], "UNIT-0042");
    EXPECT_EQ(j["drive"]["adapter"], 0);
    EXPECT_EQ(j["drive"]["target"], 0);
    EXPECT_EQ(j["manager"], "sim:" + (dir / "bus"));
    EXPECT_EQ(j["image"]["format"], "simh-e11");
    EXPECT_EQ(j["image"]["file"], "T.TAP");
    // Three tapemarks but two files: the empty stretch between the last two marks is not counted
    // as a file.
    ASSERT_EQ(j["files"].size(), 2u);
    const json& f2 = j["files"][1];
    EXPECT_EQ(f2["number"], 2);
    EXPECT_EQ(f2["blocks"], 3);
    // One block of 81 and two of 512 bytes make 1105: the data alone, without what the image
    // format adds to a record.
    EXPECT_EQ(f2["bytes"], 81 + 2 * 512);
    EXPECT_EQ(f2["smallest_block"], 81);
    EXPECT_EQ(f2["largest_block"], 512);
    EXPECT_EQ(j["totals"]["blocks"], 6);
    EXPECT_EQ(j["totals"]["tapemarks"], 3);
    EXPECT_EQ(j["events"].size(), 0u);
    EXPECT_EQ(j["stop"]["reason"], "double_tapemark");
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["exit_status"], 0);

    // The file digests are those of the records' data; the image's that of
    // the file, as NAME.sha256 says too.
    const std::vector<std::string> data = record_data(read_file(dir / "T.TAP"));
    // The first file has three blocks, so the second file's are data[3] to data[5]. Their bytes
    // are joined with nothing between them, because the digest covers the data and not the record
    // lengths.
    write_file(dir / "file2.bin", data[3] + data[4] + data[5]);
    // sha256sum reads the line "digest  name" from the pipe and works out the digest of file2.bin
    // itself, so the recorded value is checked by another program.
    EXPECT_EQ(std::system(("cd '" + dir.path + "' && echo '" + f2["sha256"].get<std::string>() +
                           "  file2.bin' | sha256sum -c >/dev/null 2>&1")
                              .c_str()),
              0);
    EXPECT_NE(read_file(dir / "T.sha256").find(j["image"]["sha256"].get<std::string>() + "  T.TAP"),
              std::string::npos);
}

// Unreadable blocks in stretches: the record names each stretch once, as a
// range, and its ranges, block for block, are the image's error records,
// while the log keeps a line for every block.
TEST(record, event_ranges_are_the_images_error_records_block_for_block) {
    // Counted in items, the error records are 4 to 9, 12, 14 and 15 in the first file and, after
    // the mark at 16, 17 to 19 in the second: 6 + 1 + 2 + 3 = 12.
    temp_dir dir;
    const std::vector<item> items =
        tape({blocks(3, 512), {item{"6xbad:512"}}, blocks(2, 512), {bad(512)}, blocks(1, 80), {item{"2xbad:80"}},
              {mark()}, {item{"3xbad:512"}}, blocks(1, 100), {mark(), mark()}});
    const json j = copy_record(dir.path, items, {"-t"});
    // One error record as both sides are brought to it, `named` from the JSON record and `held`
    // from the image. The defaulted comparison lets the two lists be compared whole, order
    // included.
    struct block {
        std::uint64_t item;
        std::uint32_t file, length;
        bool operator==(const block&) const = default;
    };
    std::vector<block> named, held;
    for (const json& e : j["events"]) {
        const std::string kind = e["kind"];
        // Both ends belong to the range, hence the + 1: items 5 to 9 are 5. This is asserted
        // before the loop below relies on the ends.
        ASSERT_EQ(e["count"], e["last_item"].get<std::uint64_t>() - e["item"].get<std::uint64_t>() + 1) << e;
        ASSERT_EQ(e["count"], e["last_block"].get<std::uint64_t>() - e["block"].get<std::uint64_t>() + 1) << e;
        // These are the kinds compared with the image's error records; an event of another kind is
        // left out of `named`.
        if (kind != "error_record" && kind != "incomplete" && kind != "contradiction" && kind != "reads_differ")
            continue;
        // Each range is spread out again into single items that share its file and expected
        // length.
        for (std::uint64_t i = e["item"]; i <= e["last_item"].get<std::uint64_t>(); ++i)
            named.push_back({i, e["file"], e["expected"]});
    }
    std::uint64_t number = 0;
    std::uint32_t file = 1;
    for (const image_item& it : read_image(read_file(dir / "T.TAP")).items) {
        // The end-of-medium marker closes the image and is no item, so the walk stops before
        // counting it.
        if (it.kind == image_item::end_of_medium) break;
        // Tapemarks are counted along with blocks, starting from 1, to match the record's item
        // numbers.
        ++number;
        // The file number goes up at the mark itself, so the items after it belong to the next
        // file.
        if (it.kind == image_item::tapemark) ++file;
        if (it.kind == image_item::error) held.push_back({number, file, it.length});
    }
    // The number is checked by itself because two empty lists would also be equal.
    EXPECT_EQ(held.size(), 12u);
    EXPECT_TRUE(named == held) << j["events"].dump(2);
    // A stretch's first error record has the size of the run it ended, the
    // others, with no run to take a size from, 4 bytes: the stretch of six
    // is two ranges, the one of two after the 80-byte block too, and the
    // next file's stretch one.
    ASSERT_EQ(j["events"].size(), 6u) << j["events"].dump(2);
    // Item 4, the first of the stretch, is a range of its own with the length 512, so the second
    // range starts at 5 and runs to 9.
    EXPECT_EQ(j["events"][1]["item"], 5);
    EXPECT_EQ(j["events"][1]["count"], 5);
    EXPECT_EQ(j["events"][1]["expected"], 4);
    EXPECT_EQ(j["events"][5]["file"], 2);
    EXPECT_EQ(j["events"][5]["count"], 3);
    EXPECT_EQ(j["totals"]["error_records"], 12);
    // Twelve lines in the log against six events: only the record draws the blocks together.
    EXPECT_EQ(count_of(read_file(dir / "T.LOG"), "Medium error hit"), 12u);
}

TEST(record, error_record_and_one_byte_block_are_losses_with_positions) {
    temp_dir dir;
    // The items are two blocks, the error record at 3, a block, the mark at 5 and the 1-byte block
    // at 6, which is the first of file 2.
    const std::vector<item> items = tape({blocks(2, 512), {bad(512)}, blocks(1, 512), {mark()}, blocks(1, 1),
                                          blocks(1, 100), {mark(), mark()}});
    // The expected status is 5 because --strict is given and both events are losses; --pad is what
    // makes the image format "simh" instead of "simh-e11" below.
    const json j = copy_record(dir.path, items, {"-t", "--strict", "--pad"}, "", 5);
    ASSERT_EQ(j["events"].size(), 2u) << j.dump(2);
    const json& bad_block = j["events"][0];
    EXPECT_EQ(bad_block["kind"], "error_record");
    EXPECT_EQ(bad_block["item"], 3);
    EXPECT_EQ(bad_block["block"], 3);
    EXPECT_EQ(bad_block["file"], 1);
    EXPECT_EQ(bad_block["expected"], 512);
    EXPECT_EQ(bad_block["loss"], true);
    const json& one = j["events"][1];
    EXPECT_EQ(one["kind"], "one_byte_block");
    EXPECT_EQ(one["item"], 6);
    EXPECT_EQ(one["file"], 2);
    EXPECT_EQ(one["loss"], true);
    EXPECT_EQ(j["files"][0]["error_records"], 1);
    EXPECT_EQ(j["image"]["format"], "simh");
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["exit_status"], 5);
}

TEST(record, drive_without_serial_number_and_stop_by_not_ready) {
    temp_dir dir;
    // 36 bytes of INQUIRY data hold no serial number: the listing's blanks are not one.
    const json j = copy_record(dir.path, blocks(30, 512), {}, "evpd none\nnot-ready at 10\nresponse-length 36\n");
    EXPECT_EQ(j["drive"]["serial"], "");
    // null stands for a page the drive does not offer, unlike the empty text above for INQUIRY
    // data without a serial number.
    EXPECT_EQ(j["drive"]["unit_serial"], nullptr);
    EXPECT_EQ(j["stop"]["reason"], "not_ready");
    EXPECT_EQ(j["stop"]["outcome"], "not_ready");
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["exit_status"], 0);  // without --strict, as always
}

// The stop's outcome is named: the sense key the drive stopped the
// reading with, or the blank check of the end of data.
TEST(record, names_the_outcome_that_stopped_the_reading) {
    // The number after the position is the sense key, 4 for a hardware error and 5 for an illegal
    // request. The last case has no fault and ends on a blank check, so its reason is the end of
    // data and not a read error.
    const struct {
        const char* name;
        std::string bus;
        const char* reason;
        json outcome;
    } cases[] = {
        {"hardware_error", "sense at 4 4 0x44\n", "read_error", "hardware_error"},
        {"illegal_request", "sense at 4 5 0x24\n", "read_error", "illegal_request"},
        {"end_of_data", "", "end_of_data", "blank_check"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since the checks stand on the same lines for each pass of
        // the loop.
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const json j = copy_record(dir.path, blocks(8, 512), {}, c.bus);
        EXPECT_EQ(j["stop"]["reason"], c.reason);
        EXPECT_EQ(j["stop"]["outcome"], c.outcome);
    }
}

// Texts that are UTF-8 are kept as they are: the file the record names is
// the file written.  A byte that is no UTF-8 is kept beside the text.
TEST(record, keeps_utf8_names_and_comments_as_they_are) {
    temp_dir dir;
    write_file(dir / "src.tap", make_image(blocks(3, 512)));
    // A hex escape takes in each hex digit that follows it, so the letter after it matters: the n
    // ends \xa4 here, while an a to f or a digit would be swallowed.
    const std::string name = "B\xc3\xa4nder";
    const outcome r = run(scsi2tap({name}, "sim:" + (dir / "src.tap"), dir.path), "Caf\xc3\xa9 \xe2\x82\xac\n.\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(read_file(dir / (name + ".json")));
    EXPECT_EQ(j["image"]["file"], name + ".TAP");
    // The name is taken from the JSON record and looked up on disk, so the two must agree byte for
    // byte.
    EXPECT_TRUE(exists(dir / j["image"]["file"].get<std::string>()));
    EXPECT_EQ(j["log"]["file"], name + ".LOG");
    EXPECT_EQ(j["command_line"], json({name}));
    EXPECT_EQ(j["comment"], "Caf\xc3\xa9 \xe2\x82\xac\n");
    // The raw bytes are added only when the text could not be kept as it was.
    EXPECT_FALSE(j.contains("comment_bytes"));

    // A directory of its own, and a comment with é as the single Latin-1 byte e9. In UTF-8 that
    // byte would open a sequence of three, and the line end after it cannot continue one.
    temp_dir latin;
    write_file(latin / "src.tap", make_image(blocks(3, 512)));
    const outcome l = run(scsi2tap({"T"}, "sim:" + (latin / "src.tap"), latin.path), "Caf\xe9\n.\n");
    ASSERT_EQ(l.status, 0) << l.err;
    const json k = json::parse(read_file(latin / "T.json"));
    // The byte e9 is replaced by U+FFFD, written ef bf bd, so the JSON stays valid UTF-8.
    EXPECT_EQ(k["comment"], "Caf\xef\xbf\xbd\n");
    // The original comment in hex: 43 61 66 for "Caf", then e9 and the line end 0a, so nothing is
    // lost by the replacement.
    EXPECT_EQ(k["comment_bytes"], "436166e90a");
}

}  // namespace
