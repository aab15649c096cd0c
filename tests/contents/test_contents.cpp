// SPDX-License-Identifier: MIT
// The recogniser: its format table, the labels and their fields, the label
// groups as a copy follows them, and the survey of a whole image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/contents.h"
#include "tests/support/names.h"
#include "tests/support/tape.h"

namespace {

using contents::kind;

// Checks the recognition of tape contents on records built in memory, without a drive or files.
// Small builders make labels, archive headers and dump blocks byte by byte, and tables of named
// cases feed them to parameterised tests of label decoding, format recognition and label tracking.
// The survey tests go one level up: they join records, length words and tapemarks into a whole
// image and compare the resulting list of tape files. The last tests cover barcodes and file
// names. The builders must keep exact offsets and lengths, as most cases differ from a valid
// record in one detail.
std::string padded(std::string s, std::size_t n = 80, char with = ' ') {
    s.resize(n, with);
    return s;
}

// Letters, digits and the few signs the labels here use, in EBCDIC.
std::string ebcdic(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        unsigned char e = 0x6F;  // '?'
        // EBCDIC letters lie in three separate runs, so each run needs its own base. "VOL1"
        // becomes E5 D6 D3 F1: V is E2 + 3, O is D1 + 5 and L is D1 + 2. Lower case has no branch
        // and turns into the question mark.
        if (c == ' ') e = 0x40;
        else if (c == '.') e = 0x4B;
        else if (c == '-') e = 0x60;
        else if (c == '_') e = 0x6D;
        else if (c >= '0' && c <= '9') e = std::uint8_t(0xF0 + (c - '0'));
        else if (c >= 'A' && c <= 'I') e = std::uint8_t(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R') e = std::uint8_t(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z') e = std::uint8_t(0xE2 + (c - 'S'));
        out += char(e);
    }
    return out;
}

contents::sample_record sample(const std::string& bytes, std::uint32_t length = 0, bool error = false) {
    contents::sample_record s;
    // Only the first kSampleBytes are kept as the head, while the length below still tells the
    // record's full size.
    s.head.assign(bytes.begin(), bytes.begin() + std::min(bytes.size(), contents::kSampleBytes));
    // 0 stands for the size of the bytes given, so a record of length 0 cannot be asked for
    // explicitly.
    s.length = length != 0 ? length : std::uint32_t(bytes.size());
    s.error = error;
    return s;
}

kind recognised(const std::vector<std::string>& records) {
    std::vector<contents::sample_record> s;
    for (const std::string& r : records) s.push_back(sample(r));
    // The second argument, the block sizes with their counts, stays empty here;
    // ASavesetsBlocksAreAllOfItsBlockSize is the test that fills it.
    return contents::recognise(s, {}).what;
}

// ---- the labels

// ANSI labels as a VMS or Unix system writes them.
const std::string kVol1 = padded("VOL1ABC123" + std::string(27, ' ') + "JOHN SMITH", 79) + "4";
// The fields have fixed places. Behind the 17-character file name and ABC123, the digits
// 00010002000100 are section 0001, sequence 0002, generation 0001 and version 00. Two dates of six
// characters follow, then one blank, a block count of six digits and the system code. Changing the
// length of one part shifts all behind it.
const std::string kHdr1 = padded("HDR1PAYROLL.DAT      ABC12300010002000100 87045 99365 000000DECFILE11A");
// F is the record format, 02048 the block length and 00080 the record length.
const std::string kHdr2 = padded("HDR2F0204800080");
// Differs from kHdr1 in the identifier and in the block count, 12 instead of 0.
const std::string kEof1 = padded("EOF1PAYROLL.DAT      ABC12300010002000100 87045 99365 000012DECFILE11A");
const std::string kEov1 = padded("EOV1PAYROLL.DAT      ABC12300010002000100 87045 99365 000012DECFILE11A");

// For a case with `is_label` false the test stops early, so its id, code and fields are not looked
// at.
struct label_case {
    const char* name;
    std::string bytes;
    bool is_label;
    const char* id;
    bool ebcdic;
    contents::label_group group;
    std::vector<std::pair<std::string, std::string>> fields;  // some of them; "" : absent
};
// GoogleTest finds this overload by the argument's type and prints the case's name instead of a
// dump of its bytes.
void PrintTo(const label_case& c, std::ostream* os) { *os << c.name; }

class Labels : public testing::TestWithParam<label_case> {};

TEST_P(Labels, DecodeWithTheirFields) {
    const label_case& c = GetParam();
    contents::label l;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    // ASSERT and not EXPECT: if the decision itself is wrong, the fields in `l` mean nothing and
    // the test must stop.
    ASSERT_EQ(contents::decode_label(p, c.bytes.size(), std::uint32_t(c.bytes.size()), l), c.is_label);
    // group_of works on the bare bytes and has to agree with decode_label; a record that is no
    // label must give `none`.
    EXPECT_EQ(contents::group_of(p, c.bytes.size(), std::uint32_t(c.bytes.size())),
              c.is_label ? c.group : contents::label_group::none);
    if (!c.is_label) return;
    EXPECT_EQ(l.id, c.id);
    EXPECT_EQ(l.ebcdic, c.ebcdic);
    EXPECT_EQ(l.group, c.group);
    // field() has to give "" for an absent field, which is how a case asks for absence.
    for (const auto& [name, value] : c.fields) EXPECT_EQ(l.field(name), value) << name;
}

using G = contents::label_group;
// Dates are a century character, two digits of the year and the day of the year: " 87045" is day
// 45 of 1987, 31 days of January and 14 more, so 1987-02-14. 1999 has 365 days, which is why 99366
// stays as written. The DatesOfThisCentury filler of 36 blanks puts the first date at offset 41,
// as in kHdr1. The owner stands at offset 37 in the ANSI volume label and at 41 in the IBM one,
// hence 27 and 31 blanks before it.
INSTANTIATE_TEST_SUITE_P(
    Records, Labels,
    testing::Values(
        label_case{"AnsiVolume", kVol1, true, "VOL1", false, G::header,
                   {{"volume_serial", "ABC123"}, {"owner", "JOHN SMITH"}, {"label_version", "4"}}},
        label_case{"AnsiFileHeader", kHdr1, true, "HDR1", false, G::header,
                   {{"file_identifier", "PAYROLL.DAT"},
                    {"file_set", "ABC123"},
                    {"file_section", "1"},
                    {"file_sequence", "2"},
                    {"generation", "1"},
                    {"generation_version", "0"},
                    {"creation_date", "1987-02-14"},
                    {"expiration_date", "1999-12-31"},
                    {"block_count", "0"},
                    {"system_code", "DECFILE11A"}}},
        label_case{"AnsiSecondHeader", kHdr2, true, "HDR2", false, G::header,
                   {{"record_format", "F"}, {"block_length", "2048"}, {"record_length", "80"}}},
        label_case{"EndOfFile", kEof1, true, "EOF1", false, G::trailer, {{"block_count", "12"}}},
        label_case{"EndOfVolume", kEov1, true, "EOV1", false, G::volume_end, {{"file_identifier", "PAYROLL.DAT"}}},
        label_case{"UserHeader", padded("UHL1 made by the night shift"), true, "UHL1", false, G::header,
                   {{"user_data", "made by the night shift"}}},
        label_case{"UserTrailer", padded("UTLA"), true, "UTLA", false, G::trailer, {{"user_data", ""}}},
        label_case{"ThirdHeader", padded("HDR3 RMS ATTRIBUTES"), true, "HDR3", false, G::header,
                   {{"system_use", "RMS ATTRIBUTES"}}},
        // The century digit: 0 for the years from 2000; day 0 is no date;
        // a day the year has not stays as written.
        label_case{"DatesOfThisCentury", padded("HDR1X" + std::string(36, ' ') + "024001 00000"), true, "HDR1",
                   false, G::header, {{"creation_date", "2024-01-01"}, {"expiration_date", ""}}},
        label_case{"DateNoYearHas", padded("HDR1X" + std::string(36, ' ') + " 99366"), true, "HDR1", false,
                   G::header, {{"creation_date", "99366"}}},
        label_case{"IbmVolume", ebcdic(padded("VOL1XYZ789" + std::string(31, ' ') + "OPS")), true, "VOL1", true,
                   G::header, {{"volume_serial", "XYZ789"}, {"owner", "OPS"}}},
        label_case{"IbmFileHeader", ebcdic(padded("HDR1SYS1.PAYROLL     XYZ78900010001")), true, "HDR1", true,
                   G::header, {{"file_identifier", "SYS1.PAYROLL"}, {"file_sequence", "1"}}},
        label_case{"IbmSecondHeader", ebcdic(padded("HDR2V3276000080 " + std::string(22, ' ') + "B")), true,
                   "HDR2", true, G::header,
                   {{"record_format", "V"}, {"block_length", "32760"}, {"record_length", "80"},
                    {"block_attribute", "B"}}},
        // Only an 80-byte record with a label's identifier is a label.
        label_case{"LongerRecord", padded("HDR1PAYROLL.DAT", 81), false, "", false, G::none, {}},
        label_case{"NoIdentifier", padded("HDX1PAYROLL.DAT"), false, "", false, G::none, {}},
        label_case{"NoNumber", padded("HDR PAYROLL.DAT"), false, "", false, G::none, {}}),
    support::case_name());

// ---- the formats

std::string octal(unsigned long v, std::size_t digits) {
    std::string t(digits, '0');
    // Fills from the last digit backwards, three bits at a time: 10 in six digits is "000012".
    // Higher bits that find no place are dropped.
    for (std::size_t i = digits; i-- > 0; v >>= 3) t[i] = char('0' + (v & 7));
    return t;
}

// A tar header for `name`, with the magic and type flag given and a
// checksum that holds (or not).
std::string tar_header(const std::string& magic, char type = '0', bool good_sum = true) {
    std::string h(512, '\0');
    // The offsets are those of the tar header: name at 0, mode at 100, size at 124, checksum at
    // 148, type flag at 156 and magic at 257.
    std::memcpy(&h[0], "src/a.txt", 9);
    std::memcpy(&h[100], "0000644", 7);
    // The size is octal too: 12 means 10 bytes.
    std::memcpy(&h[124], "00000000012", 11);
    h[156] = type;
    std::memcpy(&h[257], magic.data(), magic.size());
    // A tar checksum is taken with its own field counted as eight blanks, and over all other
    // bytes. Type and magic must therefore be in place before the sum.
    std::memset(&h[148], ' ', 8);
    unsigned long sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    // The bad sum is just one too high, so that nothing but the checksum can cause the refusal.
    const std::string field = octal(sum + (good_sum ? 0 : 1), 6);
    std::memcpy(&h[148], field.data(), 6);
    // Six digits and this NUL leave the last of the eight blanks standing at 155.
    h[154] = '\0';
    // Filled up to 10240 bytes, a tape record of 20 blocks of 512.
    return padded(h, 10240, '\0');
}

// A dump header record: type, magic at 24, the checksum word making the
// sum 84446; big-endian when asked.
std::string dump_header(std::uint32_t magic, bool big) {
    std::string h(1024, '\0');
    auto put = [&](std::size_t at, std::uint32_t v) {
        // Writes a 32-bit word byte by byte, so the result does not depend on the byte order of
        // the machine running the test.
        for (int i = 0; i < 4; ++i) h[at + std::size_t(i)] = char(big ? v >> (24 - 8 * i) : v >> (8 * i));
    };
    put(0, 1);
    put(24, magic);
    // The three words set here must add up to 84446, as the rest is zero: for magic 60012 this one
    // is 24433. The larger magic 0x19540119 makes the subtraction wrap, and the sum wraps back to
    // 84446.
    put(28, 84446u - 1u - magic);
    return h;
}

std::string vms_block(std::uint32_t size) {
    std::string b(size, '\0');
    b[0] = 0x00, b[1] = 0x01;  // the block header's size: 256
    b[34] = 1;                  // volume 1
    // The block states its own size at offset 40, low byte first: 8192 is 00 20 00 00. `size` must
    // be at least 44 for these bytes to fit.
    for (int i = 0; i < 4; ++i) b[40 + std::size_t(i)] = char(size >> (8 * i));
    return b;
}

struct format_case {
    const char* name;
    std::vector<std::string> records;
    kind expected;
};
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

class Formats : public testing::TestWithParam<format_case> {};

TEST_P(Formats, AreNamedByTheTable) {
    const format_case& c = GetParam();
    // Comparing names makes a failure readable, and the std::string makes the comparison go by
    // content and not by pointer.
    EXPECT_EQ(contents::kind_name(recognised(c.records)), std::string(contents::kind_name(c.expected)));
}

// Magic and digits make up the 110 bytes of the header; the file name follows it.
const std::string kCpioNewc = "070701" + std::string(104, '0') + "a.txt";
// Strings holding NULs are given with their length, or they would end at the first one. Some
// literals are split on purpose: "\0" followed directly by 00 would be read as a single octal
// escape, and \xFD would swallow the 7 behind it. In the binary cpio cases the word at offset 20
// is the name's length, 2 for "a" and its NUL, in either byte order. DumpBadChecksum changes one
// byte outside the magic, and VmsOtherBlockSize has 8096 bytes while its header says 8192.
INSTANTIATE_TEST_SUITE_P(
    Records, Formats,
    testing::Values(
        format_case{"TarUstar", {tar_header(std::string("ustar\0" "00", 8))}, kind::tar_ustar},
        format_case{"TarGnu", {tar_header(std::string("ustar  \0", 8))}, kind::tar_gnu},
        format_case{"TarPax", {tar_header(std::string("ustar\0" "00", 8), 'x')}, kind::tar_pax},
        format_case{"TarV7", {tar_header("")}, kind::tar_v7},
        format_case{"TarBadChecksum", {tar_header(std::string("ustar\0" "00", 8), '0', false)}, kind::unknown},
        // A 512-byte blocked archive: the header is the first record whole.
        format_case{"TarInShortBlocks", {tar_header("").substr(0, 512), std::string(512, 'x')}, kind::tar_v7},
        format_case{"CpioNewc", {kCpioNewc}, kind::cpio_newc},
        format_case{"CpioCrc", {"070702" + std::string(104, 'a') + "x"}, kind::cpio_crc},
        format_case{"CpioOdc", {"070707" + std::string(70, '7') + "x"}, kind::cpio_odc},
        format_case{"CpioOdcNotOctal", {"070707" + std::string(69, '7') + "8\x80"}, kind::unknown},
        format_case{"CpioBinaryLittle", {std::string("\xC7\x71", 2) + std::string(18, '\0') + std::string("\x02\x00", 2) +
                                         std::string(4, '\0') + std::string("a\0", 2)},
                    kind::cpio_binary},
        format_case{"CpioBinaryBig", {std::string("\x71\xC7", 2) + std::string(18, '\0') + std::string("\x00\x02", 2) +
                                      std::string(4, '\0') + std::string("a\0", 2)},
                    kind::cpio_binary},
        format_case{"DumpLinux", {dump_header(60012, false)}, kind::dump},
        format_case{"DumpOldBigEndian", {dump_header(60011, true)}, kind::dump},
        format_case{"DumpUfs2", {dump_header(0x19540119, false)}, kind::dump},
        format_case{"DumpBadChecksum", {dump_header(60012, false).replace(100, 1, "x")}, kind::unknown},
        format_case{"VmsBackup", {vms_block(8192), vms_block(8192)}, kind::vms_backup},
        format_case{"VmsOtherBlockSize", {vms_block(8192).substr(0, 4096) + std::string(4000, '\0')}, kind::unknown},
        format_case{"Gzip", {std::string("\x1F\x8B\x08\x00", 4) + std::string(60, 'z')}, kind::gzip},
        format_case{"Compress", {std::string("\x1F\x9D\x90", 3) + std::string(60, 'z')}, kind::compress},
        format_case{"Bzip2", {std::string("BZh91AY&SY") + std::string(60, 'z')}, kind::bzip2},
        format_case{"Xz", {std::string("\xFD" "7zXZ\0", 6) + std::string(60, 'z')}, kind::xz},
        format_case{"AsciiText", {"Dear reader,\r\n\tthis tape holds the 1987 payroll.\n" + std::string(20, ' ')},
                    kind::ascii_text},
        format_case{"AsciiCards", {padded("       PROGRAM PAYROL"), padded("C      COMPUTES THE PAY")},
                    kind::ascii_text},
        format_case{"EbcdicText", {ebcdic(padded("HELLO FROM THE MAINFRAME. 1987-02-14")),
                                   ebcdic(padded("SECOND CARD"))},
                    kind::ebcdic_text},
        format_case{"Binary", {std::string("\x00\x01\x02\x03\xFF\xFE", 6) + std::string(100, '\x80')}, kind::unknown},
        format_case{"OnlyZeros", {std::string(512, '\0')}, kind::unknown},
        format_case{"NoRecords", {}, kind::empty},
        format_case{"LabelsFirst", {kVol1, kHdr1, kHdr2}, kind::ansi_labels},
        format_case{"IbmLabelsFirst", {ebcdic(padded("VOL1XYZ789")), ebcdic(padded("HDR1X"))}, kind::ibm_labels}),
    support::case_name());

TEST(Formats, ASavesetsBlocksAreAllOfItsBlockSize) {
    const std::vector<contents::sample_record> s = {sample(vms_block(8192))};
    EXPECT_EQ(contents::recognise(s, {{8192, 40}}).what, kind::vms_backup);
    // One block of another size is enough to refuse the saveset, although the sampled header is
    // valid.
    EXPECT_EQ(contents::recognise(s, {{8192, 40}, {2048, 1}}).what, kind::unknown);
}

TEST(Formats, ErrorRecordsAreSkippedAndNoBytesAreNoFormat) {
    std::vector<contents::sample_record> s = {sample(std::string(512, '\0'), 512, true),
                                              sample(std::string("\x1F\x8B\x08", 3))};
    EXPECT_EQ(contents::recognise(s, {}).what, kind::gzip);
    // Only the error record is left. The answer is `unknown` and not `empty`, which the NoRecords
    // case gets for no records at all.
    s.pop_back();
    EXPECT_EQ(contents::recognise(s, {}).what, kind::unknown);
}

TEST(Formats, EveryKindHasItsNames) {
    // Relies on the kinds being numbered without gaps from 0 and on ebcdic_text being the last; a
    // kind added behind it needs a new bound.
    for (int k = 0; k <= int(kind::ebcdic_text); ++k) {
        EXPECT_STRNE(contents::kind_name(kind(k)), "");
        EXPECT_STRNE(contents::kind_words(kind(k)), "");
    }
}

// ---- following the labels as a copy reads them

struct tracker_case {
    const char* name;
    std::vector<std::string> items;  // records, "tm" for a tapemark, "bad" for an error record
    bool goes_on;                    // after the last item (a tapemark)
};
void PrintTo(const tracker_case& c, std::ostream* os) { *os << c.name; }

class Tracker : public testing::TestWithParam<tracker_case> {};

TEST_P(Tracker, SaysWhetherADoubleTapemarkIsInsideTheVolume) {
    const tracker_case& c = GetParam();
    contents::label_tracker t;
    for (const std::string& it : c.items) {
        // "tm" and "bad" are taken as events before anything else, so no test record can consist
        // of just these letters.
        if (it == "tm") t.tapemark();
        else if (it == "bad") t.error_record();
        else t.record(reinterpret_cast<const std::uint8_t*>(it.data()), it.size(), std::uint32_t(it.size()));
    }
    // Asked once, after the last item, so each case has to end at the double tapemark it is about.
    EXPECT_EQ(t.volume_goes_on(), c.goes_on);
}

const std::string kData(512, 'd');
// The volume goes on only where header labels stand directly before the two tapemarks, as that is
// how an empty labelled file looks. Data or an error record in between, trailer or end-of-volume
// labels, or no labels at all make the pair an end.
INSTANTIATE_TEST_SUITE_P(
    Tapes, Tracker,
    testing::Values(tracker_case{"EmptyFileBehindHeaders", {kVol1, kHdr1, kHdr2, "tm", "tm"}, true},
                    tracker_case{"EmptyIbmFile", {ebcdic(padded("HDR1X")), ebcdic(padded("HDR2F")), "tm", "tm"}, true},
                    tracker_case{"EndOfTheLabelledVolume", {kHdr1, "tm", kData, "tm", kEof1, "tm", "tm"}, false},
                    tracker_case{"EndOfVolumeLabels", {kEov1, "tm", "tm"}, false},
                    tracker_case{"UnlabelledTape", {kData, "tm", "tm"}, false},
                    tracker_case{"HeaderThenData", {kHdr1, kData, "tm", "tm"}, false},
                    tracker_case{"HeaderThenErrorRecord", {kHdr1, "bad", "tm", "tm"}, false},
                    tracker_case{"NothingRead", {"tm", "tm"}, false}),
    support::case_name());

// ---- a whole image

std::string record_word(const std::string& data) {
    // The length word stands on both sides of the data, as the image format frames each record.
    return support::length_word(std::uint32_t(data.size())) + data + support::length_word(std::uint32_t(data.size()));
}

contents::image_survey survey_of(const std::string& image) {
    // The reader works from a pointer and a size, so `image` has to outlive it; both are used only
    // within this call.
    tap::reader r(image.size(), tap::memory(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    return contents::survey_image(r);
}

TEST(Survey, TellsEveryTapeFileOfALabelledTape) {
    // VOL1 HDR1 HDR2 | tm | 3 data | tm | EOF1 | tm | HDR1 HDR2 | tm | tm | EOF1 | tm | tm | eom
    std::string image = record_word(kVol1) + record_word(kHdr1) + record_word(kHdr2) + support::length_word(0);
    image += support::image_bytes("2x1024 bad:1024 tm").bytes();
    image += record_word(kEof1) + support::length_word(0);
    image += record_word(kHdr1) + record_word(kHdr2) + support::length_word(0) + support::length_word(0);
    image += record_word(kEof1) + support::length_word(0) + support::length_word(0);
    // The log record behind the end-of-medium word must not appear in the survey: the counts below
    // leave it out.
    image += support::length_word(0xFFFFFFFF) + record_word("a log record behind the end of medium");
    const contents::image_survey s = survey_of(image);
    EXPECT_TRUE(s.end_of_medium);
    EXPECT_FALSE(s.damaged);
    EXPECT_EQ(s.volume_serial, "ABC123");
    EXPECT_EQ(s.tapemarks, 7u);
    ASSERT_EQ(s.files.size(), 7u);
    // The data file matches no format and is `unknown`; a file made only by a second tapemark is
    // `empty`.
    const std::vector<kind> kinds = {kind::ansi_labels, kind::unknown,     kind::ansi_labels, kind::ansi_labels,
                                     kind::empty,       kind::ansi_labels, kind::empty};
    // Tapemarks count as blocks too. The first file has blocks 0-2 and its tapemark is 3, so the
    // data begins at 4; its three records and tapemark 7 put EOF1 at 8. The empty file begins at
    // 13, its own tapemark.
    const std::vector<std::uint64_t> first = {0, 4, 8, 10, 13, 14, 16};
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        EXPECT_EQ(s.files[i].number, i + 1);
        EXPECT_EQ(s.files[i].contents.what, kinds[i]) << "file " << i + 1;
        EXPECT_EQ(s.files[i].first_block, first[i]) << "file " << i + 1;
        EXPECT_TRUE(s.files[i].closed);
    }
    const contents::file_survey& data = s.files[1];
    EXPECT_EQ(data.records, 3u);
    EXPECT_EQ(data.error_records, 1u);
    EXPECT_EQ(data.bytes, 3072u);
    ASSERT_EQ(data.runs.size(), 1u);
    // The error record is as long as the two before it and joins their run.
    EXPECT_EQ(data.runs[0].count, 3u);
    EXPECT_EQ(data.label_name, "PAYROLL.DAT");
    EXPECT_EQ(s.files[0].contents.labels.size(), 3u);
    // The empty file between the second header group's two tapemarks is
    // named by it too: the labels say a file stands there.
    EXPECT_EQ(s.files[4].label_name, "PAYROLL.DAT");
    // EOF1 repeats PAYROLL.DAT, yet the file that holds this label is not itself named by it.
    EXPECT_EQ(s.files[2].label_name, "");
}

TEST(Survey, StopsAtDamageWithWhatWasWhole) {
    // The cut reaches into the second 80-byte record, so the second file counts only the first one
    // and stays open.
    const std::string image = support::image_bytes("512 tm 2x80").cut(10);
    const contents::image_survey s = survey_of(image);
    EXPECT_TRUE(s.damaged);
    EXPECT_FALSE(s.end_of_medium);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[1].records, 1u);
    EXPECT_FALSE(s.files[1].closed);
}

TEST(Survey, KeepsTheFirstRunsAndCountsTheRest) {
    std::string description;
    // Lengths 100 and 101 take turns, so each record starts a run of its own. The last one must be
    // 101, or the 2 x 100 added below would join it; this holds while kMostRuns is even.
    for (std::size_t i = 0; i < contents::kMostRuns + 10; ++i) description += std::to_string(100 + i % 2) + " ";
    description += "2x100";
    const contents::image_survey s = survey_of(support::image_bytes(description));
    ASSERT_EQ(s.files.size(), 1u);
    const contents::file_survey& f = s.files[0];
    EXPECT_EQ(f.runs.size(), contents::kMostRuns);
    EXPECT_EQ(f.more_runs, 11u);  // 74 runs of one record, then 2 x 100: 75 runs
    EXPECT_EQ(f.records, contents::kMostRuns + 12);
    EXPECT_EQ(f.smallest, 100u);
    EXPECT_EQ(f.largest, 101u);
    EXPECT_NE(contents::runs_text(f).find(", ..."), std::string::npos);
    // Runs are written in tape order, count before length, and nothing is appended when all of
    // them were kept.
    EXPECT_EQ(contents::runs_text(survey_of(support::image_bytes("3x512 80")).files[0]), "3 x 512, 1 x 80");
}

// ---- names

TEST(Names, BarcodeAndVolumeSerial) {
    EXPECT_TRUE(contents::barcode_agrees("ABC123", "ABC123"));
    // Two characters behind the serial, such as L6, are accepted; the three in ABC123L6X further
    // down are not.
    EXPECT_TRUE(contents::barcode_agrees("ABC123L6", "ABC123"));
    EXPECT_TRUE(contents::barcode_agrees(" ABC123 ", "ABC123"));
    EXPECT_FALSE(contents::barcode_agrees("ABC124L6", "ABC123"));
    EXPECT_FALSE(contents::barcode_agrees("ABC123L6X", "ABC123"));
    // An empty name on either side agrees with nothing.
    EXPECT_FALSE(contents::barcode_agrees("", "ABC123"));
    EXPECT_FALSE(contents::barcode_agrees("ABC123", ""));
}

TEST(Names, FileNamesFromIdentifiersStayInTheirFolder) {
    // Blanks at the end are cut off, whereas the ones inside a name become underscores, as in "A
    // B/C" below.
    EXPECT_EQ(contents::safe_file_name("PAYROLL.DAT  "), "PAYROLL.DAT");
    // The leading dot and each slash become underscores while later dots stay, so no part can
    // climb out of the folder.
    EXPECT_EQ(contents::safe_file_name("../../etc/passwd"), "_._.._etc_passwd");
    EXPECT_EQ(contents::safe_file_name(".."), "_.");
    EXPECT_EQ(contents::safe_file_name("A B/C\\D:E*"), "A_B_C_D_E_");
    // Nothing is left of a name made of blanks, so whoever asks must be ready for an empty result.
    EXPECT_EQ(contents::safe_file_name("   "), "");
    EXPECT_EQ(contents::safe_file_name("SYS1.PAYROLL-1_X"), "SYS1.PAYROLL-1_X");
}

}  // namespace
