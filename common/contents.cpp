// SPDX-License-Identifier: MIT
#include "common/contents.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/tap_format.h"

namespace contents {

namespace {

// ---- names

struct kind_row {
    // kind_name and kind_words index the table by this value, so a row's place must equal its
    // number in the enumeration.
    kind k;
    const char* name;
    const char* words;
};
// In the enumeration's order.
constexpr kind_row kKinds[] = {
    {kind::empty, "empty", "empty"},
    {kind::unknown, "unknown", "unknown"},
    {kind::ansi_labels, "ansi_labels", "ANSI labels"},
    {kind::ibm_labels, "ibm_labels", "IBM labels (EBCDIC)"},
    {kind::tar_v7, "tar_v7", "tar (v7)"},
    {kind::tar_ustar, "tar_ustar", "tar (ustar)"},
    {kind::tar_gnu, "tar_gnu", "tar (GNU)"},
    {kind::tar_pax, "tar_pax", "tar (pax)"},
    {kind::cpio_binary, "cpio_binary", "cpio (binary)"},
    {kind::cpio_odc, "cpio_odc", "cpio (odc)"},
    {kind::cpio_newc, "cpio_newc", "cpio (newc)"},
    {kind::cpio_crc, "cpio_crc", "cpio (crc)"},
    {kind::dump, "dump", "Unix dump"},
    {kind::vms_backup, "vms_backup", "VMS BACKUP saveset"},
    {kind::gzip, "gzip", "gzip"},
    {kind::compress, "compress", "compress (.Z)"},
    {kind::bzip2, "bzip2", "bzip2"},
    {kind::xz, "xz", "xz"},
    {kind::ascii_text, "ascii_text", "ASCII text"},
    {kind::ebcdic_text, "ebcdic_text", "EBCDIC text"},
};
// Catches a kind added to or dropped from the enumeration without its row. It compares the count
// alone, so two rows in swapped places still compile and give each other's names.
static_assert(std::size(kKinds) == std::size_t(kind::ebcdic_text) + 1);

// ---- character sets

// EBCDIC (code page 037) to ISO 8859-1.
constexpr std::uint8_t kEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0xAC,
    0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,
    0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0xDD, 0xDE, 0xAE,
    0x5E, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0x5B, 0x5D, 0xAF, 0xA8, 0xB4, 0xD7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF,
    0x5C, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F,
};

// Bytes from 0x7F up are refused, so a single accented character, whatever its encoding, keeps a
// file from being told as ASCII text.
bool printable_ascii(std::uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A text's character as ASCII: printable ones as they are, '?' for the rest.
char ascii_of(std::uint8_t c, bool ebcdic) {
    const std::uint8_t a = ebcdic ? kEbcdic[c] : c;
    return a >= 0x20 && a < 0x7F ? char(a) : '?';
}

// ---- labels

constexpr std::uint32_t kLabelLength = 80;
constexpr std::size_t kLabelIdLength = 4;

// Tells field_text how to rewrite a field: text is trimmed, a number also loses its leading zeros,
// a date is turned into YYYY-MM-DD.
enum class field_type { text, number, date };

struct field_layout {
    const char* name;
    std::size_t offset;  // from the label's first byte (the layouts' position 1 is offset 0)
    // decode_label leaves a field out when offset + length reaches past the bytes it was given.
    std::size_t length;
    field_type type;
};

// Which labels a layout describes: the identifier's first three
// characters, the fourth ('*' any), and whose labels (ANSI's, IBM's or both).
enum class standard { ansi, ibm, both };
struct label_layout {
    const char* prefix;
    // A '*' row takes whatever fourth character label_number_fits has let through.
    char number;
    standard of;
    label_group group;
    std::vector<field_layout> fields;
};

// The first file label (HDR1, EOF1, EOV1): the same places in both standards.
const std::vector<field_layout> kFileLabel1 = {
    {"file_identifier", 4, 17, field_type::text},  {"file_set", 21, 6, field_type::text},
    {"file_section", 27, 4, field_type::number},   {"file_sequence", 31, 4, field_type::number},
    {"generation", 35, 4, field_type::number},     {"generation_version", 39, 2, field_type::number},
    {"creation_date", 41, 6, field_type::date},    {"expiration_date", 47, 6, field_type::date},
    {"accessibility", 53, 1, field_type::text},    {"block_count", 54, 6, field_type::number},
    {"system_code", 60, 13, field_type::text},
};
// The second file label (HDR2, EOF2, EOV2).
const std::vector<field_layout> kAnsiFileLabel2 = {
    {"record_format", 4, 1, field_type::text},  {"block_length", 5, 5, field_type::number},
    {"record_length", 10, 5, field_type::number}, {"buffer_offset", 50, 2, field_type::number},
};
// The first three fields lie where ANSI has them; the places behind differ, so the character set a
// label was read in decides which of the two lists applies.
const std::vector<field_layout> kIbmFileLabel2 = {
    {"record_format", 4, 1, field_type::text},     {"block_length", 5, 5, field_type::number},
    {"record_length", 10, 5, field_type::number},  {"density", 15, 1, field_type::text},
    {"job_step", 17, 17, field_type::text},        {"block_attribute", 38, 1, field_type::text},
};
// The field lists must be defined above kLabelLayouts: its rows copy them while the program
// starts, and objects of one source file are initialised in the order they are defined. Here 4 +
// 76 reaches the label's 80 bytes exactly.
const std::vector<field_layout> kRest = {{"system_use", 4, 76, field_type::text}};
const std::vector<field_layout> kUser = {{"user_data", 4, 76, field_type::text}};

// Every label the recogniser knows; the first row that fits a label
// decodes it.
const label_layout kLabelLayouts[] = {
    {"VOL", '1', standard::ansi, label_group::header,
     {{"volume_serial", 4, 6, field_type::text},
      {"accessibility", 10, 1, field_type::text},
      {"implementation", 24, 13, field_type::text},
      {"owner", 37, 14, field_type::text},
      {"label_version", 79, 1, field_type::text}}},
    {"VOL", '1', standard::ibm, label_group::header,
     {{"volume_serial", 4, 6, field_type::text}, {"owner", 41, 10, field_type::text}}},
    {"VOL", '*', standard::both, label_group::header, kRest},
    {"UVL", '*', standard::both, label_group::header, kUser},
    {"HDR", '1', standard::both, label_group::header, kFileLabel1},
    {"EOF", '1', standard::both, label_group::trailer, kFileLabel1},
    {"EOV", '1', standard::both, label_group::volume_end, kFileLabel1},
    {"HDR", '2', standard::ansi, label_group::header, kAnsiFileLabel2},
    {"EOF", '2', standard::ansi, label_group::trailer, kAnsiFileLabel2},
    {"EOV", '2', standard::ansi, label_group::volume_end, kAnsiFileLabel2},
    {"HDR", '2', standard::ibm, label_group::header, kIbmFileLabel2},
    {"EOF", '2', standard::ibm, label_group::trailer, kIbmFileLabel2},
    {"EOV", '2', standard::ibm, label_group::volume_end, kIbmFileLabel2},
    {"HDR", '*', standard::both, label_group::header, kRest},
    {"EOF", '*', standard::both, label_group::trailer, kRest},
    {"EOV", '*', standard::both, label_group::volume_end, kRest},
    {"UHL", '*', standard::both, label_group::header, kUser},
    {"UTL", '*', standard::both, label_group::trailer, kUser},
};

// The identifier's fourth character: a digit for the standard labels, any
// letter or digit for user labels.
bool label_number_fits(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Goes by the table's order, so the numbered rows must stand before the '*' row of the same
// prefix. "HDR2" read as EBCDIC passes over the ANSI row and stops at the IBM one; "HDR3" falls
// through to the '*' row. `id` has no closing NUL, hence the comparison by length.
const label_layout* layout_of(const char id[kLabelIdLength], bool ebcdic) {
    // Without this the '*' rows would take any fourth character, and an 80-byte text line starting
    // with "EOF " would count as a label.
    if (!label_number_fits(id[3])) return nullptr;
    for (const label_layout& l : kLabelLayouts) {
        if (std::memcmp(id, l.prefix, 3) != 0) continue;
        if (l.number != '*' && l.number != id[3]) continue;
        if (l.of == standard::ansi && ebcdic) continue;
        if (l.of == standard::ibm && !ebcdic) continue;
        return &l;
    }
    return nullptr;
}

// The four identifier characters in ASCII, and whether they were EBCDIC;
// false when they are no label's.
bool label_id(const std::uint8_t* bytes, std::size_t n, std::uint32_t length, char id[kLabelIdLength], bool& ebcdic,
              const label_layout*& layout) {
    // `length` is the record's full size and must be 80, while `n` is what is at hand: four bytes
    // are enough to identify a label. The null test also covers label_tracker::error_record, which
    // passes no bytes.
    if (length != kLabelLength || n < kLabelIdLength || bytes == nullptr) return false;
    // The order of the two tries cannot change the answer: capital letters in EBCDIC lie above
    // 0x80 and read as '?' in ASCII, so no identifier fits both ways.
    for (const bool e : {false, true}) {
        // Each try overwrites `id`, so it holds the label's ASCII characters on success and is
        // meaningless when the function returns false.
        for (std::size_t i = 0; i < kLabelIdLength; ++i) id[i] = ascii_of(bytes[i], e);
        layout = layout_of(id, e);
        if (layout != nullptr) {
            ebcdic = e;
            return true;
        }
    }
    return false;
}

// Takes off blanks alone; tabs and other white space stay.
std::string trimmed(std::string s) {
    const std::size_t b = s.find_first_not_of(' ');
    // An empty or all-blank string must leave here, because substr throws when it is given npos as
    // its start.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// An empty string is not a number; date_text relies on the digits being checked before std::stoi,
// which throws on text it cannot convert.
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// cyyddd: c blank for the 1900s, a digit for the centuries from 2000 on;
// yy the year, ddd the day in it.  Day 0 means no date.
std::string date_text(const std::string& raw) {
    // Whatever cannot be read as a date comes back trimmed but otherwise as written, so the reader
    // of the survey still sees what the label says.
    if (raw.size() != 6) return trimmed(raw);
    const std::string yyddd = raw.substr(1);
    if (!all_digits(yyddd) || (raw[0] != ' ' && (raw[0] < '0' || raw[0] > '9'))) return trimmed(raw);
    // For example " 99032" is day 32 of 1999 and gives 1999-02-01; "024060" is day 60 of 2024, a
    // leap year, and gives 2024-02-29.
    const int century = raw[0] == ' ' ? 1900 : 2000 + 100 * (raw[0] - '0');
    const int year = century + std::stoi(yyddd.substr(0, 2));
    int day = std::stoi(yyddd.substr(2));
    // The empty result makes decode_label drop the field, just as it does for a blank one.
    if (day == 0) return "";
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // This must come before the loop below: a day within the year's length ends it inside the
    // twelve months, a larger one would run past the array.
    if (day > (leap ? 366 : 365)) return trimmed(raw);
    // Counts from 0 to index month_days, hence the + 1 when it is printed.
    int month = 0;
    while (day > month_days[month]) day -= month_days[month++];
    char text[32];  // room for any int, so that the compiler sees no truncation
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month + 1, day);
    return text;
}

std::string field_text(const std::string& raw, field_type type) {
    switch (type) {
    case field_type::date:
        return date_text(raw);
    case field_type::number: {
        std::string t = trimmed(raw);
        // A number field with other characters in it is kept as written; a blank one returns here
        // as "" and is then dropped by decode_label.
        if (!all_digits(t)) return t;
        const std::size_t nz = t.find_first_not_of('0');
        // "000120" becomes "120", and "000000" becomes "0" and not "", so a count of zero stays
        // apart from a blank field.
        return nz == std::string::npos ? "0" : t.substr(nz);
    }
    case field_type::text:
        break;
    }
    return trimmed(raw);
}

// ---- the formats

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened to 32 unsigned bits before its shift; left as a promoted int, a first byte
// of 0x80 or more would be shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The length of `magic` is passed along because several of them hold a NUL, where strlen would
// stop. The size test comes first, so a short sample gives false and is not read past its end.
bool starts(const std::uint8_t* p, std::size_t n, const char* magic, std::size_t m, std::size_t at = 0) {
    return n >= at + m && std::memcmp(p + at, magic, m) == 0;
}

// strchr also finds the NUL that closes `set`, so a zero byte has to be refused by its own test.
bool digits_in(const std::uint8_t* p, std::size_t n, const char* set) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::strchr(set, p[i]) == nullptr || p[i] == 0) return false;
    return true;
}

// What a format's test is handed: the file's first bytes (the first
// record's, and those of the records behind it when it is short), the
// first record's length and the file's block sizes.
struct first_bytes {
    const std::uint8_t* p;
    std::size_t n;
    // Not a bound for reading `p`: it can be larger than `n` when the record was cut to a sample,
    // or smaller when following records were joined on.
    std::uint32_t length;
    // Held by reference, so the list must outlive this struct; it may be empty when the block
    // sizes are not known.
    const std::vector<size_run>& runs;
};

// tar: a 512-byte header whose checksum (8 octal digits at 148, summed with
// those 8 bytes as blanks) holds.
namespace tar {
constexpr std::size_t kHeader = 512, kChecksum = 148, kChecksumLength = 8, kTypeflag = 156, kMagic = 257,
                      kVersion = 263;
// Sums the header twice because some old tar programs added the bytes as signed chars. The two
// sums differ as soon as a byte is 0x80 or more, as in a file name with accented letters, and
// either one is accepted.
bool header(const first_bytes& b) {
    if (b.n < kHeader) return false;
    unsigned long sum = 0;
    long signed_sum = 0;
    bool any = false;
    for (std::size_t i = 0; i < kHeader; ++i) {
        const std::uint8_t c = i >= kChecksum && i < kChecksum + kChecksumLength ? ' ' : b.p[i];
        sum += c;
        signed_sum += static_cast<signed char>(c);
        any = any || b.p[i] != 0;
    }
    if (!any) return false;
    // A header holding nothing but the name "a" sums to 97 + 8 * 32 = 353. Its field reads "541"
    // in octal: 5, then 5 * 8 + 4 = 44, then 44 * 8 + 1 = 353. Leading blanks are skipped and the
    // first character that is no octal digit ends the number.
    unsigned long stored = 0;
    std::size_t i = kChecksum;
    while (i < kChecksum + kChecksumLength && b.p[i] == ' ') ++i;
    const std::size_t first = i;
    for (; i < kChecksum + kChecksumLength && b.p[i] >= '0' && b.p[i] <= '7'; ++i) stored = stored * 8 + (b.p[i] - '0');
    // A field without digits is no checksum; it must not pass for a stored zero.
    if (i == first) return false;
    return stored == sum || long(stored) == signed_sum;
}
// The NUL in sixth place is part of the test: GNU's older magic has a blank there, so the two
// tests cannot both hold.
bool ustar_magic(const first_bytes& b) { return starts(b.p, b.n, "ustar\0", 6, kMagic); }
bool gnu_magic(const first_bytes& b) { return starts(b.p, b.n, "ustar  \0", 8, kMagic); }
// Looks at the first header alone, so an archive counts as pax when it opens with an extended
// header ('x' for one file, 'g' global); otherwise it goes on to the ustar test.
bool pax(const first_bytes& b) {
    return header(b) && ustar_magic(b) && (b.p[kTypeflag] == 'x' || b.p[kTypeflag] == 'g');
}
bool gnu(const first_bytes& b) { return header(b) && gnu_magic(b); }
bool ustar(const first_bytes& b) { return header(b) && ustar_magic(b) && starts(b.p, b.n, "00", 2, kVersion); }
// Holds for the other three kinds of tar as well, so its row must stay behind theirs in kFormats.
bool v7(const first_bytes& b) { return header(b); }
}  // namespace tar

// cpio: the old binary header (magic 070707 as a 16-bit word, either byte
// order), then the ASCII ones: odc 070707, newc 070701, crc 070702.
namespace cpio {
// The leading zero makes this an octal literal, 0x71C7. Its two bytes differ, so a header can
// match in one byte order at most.
constexpr std::uint16_t kBinaryMagic = 070707;
constexpr std::size_t kBinaryHeader = 26, kBinaryNameSize = 20;
constexpr std::size_t kOdcHeader = 76, kNewcHeader = 110, kMagicLength = 6;
bool binary(const first_bytes& b) {
    if (b.n < kBinaryHeader) return false;
    const bool little = le16(b.p) == kBinaryMagic, big = be16(b.p) == kBinaryMagic;
    if (!little && !big) return false;
    const std::size_t name_size = little ? le16(b.p + kBinaryNameSize) : be16(b.p + kBinaryNameSize);
    // The name, its closing NUL included, follows the header.
    return name_size > 0 && kBinaryHeader + name_size <= b.n && b.p[kBinaryHeader + name_size - 1] == 0;
}
bool odc(const first_bytes& b) {
    // The size is tested before digits_in reads the 70 characters behind the magic. Asking octal
    // digits of all of them keeps text that happens to start with "070707" from being taken for
    // cpio.
    return starts(b.p, b.n, "070707", kMagicLength) && b.n >= kOdcHeader &&
           digits_in(b.p + kMagicLength, kOdcHeader - kMagicLength, "01234567");
}
// newc and crc share this layout: 110 - 6 = 104 characters, thirteen numbers of eight hexadecimal
// digits in either case.
bool ascii_header(const first_bytes& b, const char* magic) {
    return starts(b.p, b.n, magic, kMagicLength) && b.n >= kNewcHeader &&
           digits_in(b.p + kMagicLength, kNewcHeader - kMagicLength, "0123456789abcdefABCDEF");
}
bool newc(const first_bytes& b) { return ascii_header(b, "070701"); }
bool crc(const first_bytes& b) { return ascii_header(b, "070702"); }
}  // namespace cpio

// Unix dump: a 1024-byte header record, its type first, its magic number
// at 24 (the old and the new file system's, and UFS2's), every 32-bit word
// of it summing to a fixed value; in either byte order.
namespace dump {
constexpr std::size_t kRecord = 1024, kMagic = 24;
constexpr std::uint32_t kOldMagic = 60011, kNewMagic = 60012, kUfs2Magic = 0x19540119, kChecksum = 84446;
constexpr std::uint32_t kLowestType = 1, kHighestType = 6;  // TS_TAPE ... TS_END
// Tries the whole test in one byte order and then in the other; a magic number, type or sum that
// does not hold moves on to the next order instead of ending the search.
bool header(const first_bytes& b) {
    if (b.n < kMagic + 4) return false;
    for (const bool big : {false, true}) {
        auto word = [&](std::size_t at) { return big ? be32(b.p + at) : tap::get_le32(b.p + at); };
        const std::uint32_t magic = word(kMagic);
        if (magic != kOldMagic && magic != kNewMagic && magic != kUfs2Magic) continue;
        const std::uint32_t type = word(0);
        if (type < kLowestType || type > kHighestType) continue;
        // With fewer than 1024 bytes at hand the sum cannot be formed, so magic number and type
        // decide alone.
        if (b.n < kRecord) return true;
        // Unsigned, so the additions wrap at 32 bits, as the format's sum is defined.
        std::uint32_t sum = 0;
        for (std::size_t at = 0; at < kRecord; at += 4) sum += word(at);
        if (sum == kChecksum) return true;
    }
    return false;
}
}  // namespace dump

// A VMS BACKUP saveset block: its 256-byte block header names its own size
// and the block size, which is the record's; every block of a saveset has
// that size.
namespace vms {
constexpr std::size_t kHeaderSize = 0, kVolume = 34, kBlockSize = 40;
constexpr std::uint16_t kHeader = 256;
// The block size is compared with the record's full length and not with `n`, as a saveset block
// can be longer than the sample.
bool saveset(const first_bytes& b) {
    if (b.n < kHeader || le16(b.p + kHeaderSize) != kHeader || tap::get_le32(b.p + kBlockSize) != b.length ||
        le16(b.p + kVolume) < 1)
        return false;
    // True for an empty list, so a caller that does not know the block sizes still gets an answer
    // from the header alone. With the list, one record of another size is enough to say no.
    return std::all_of(b.runs.begin(), b.runs.end(), [&](const size_run& r) { return r.size == b.length; });
}
}  // namespace vms

bool gzip(const first_bytes& b) { return starts(b.p, b.n, "\x1F\x8B\x08", 3); }
bool compress(const first_bytes& b) { return starts(b.p, b.n, "\x1F\x9D", 2); }
// "BZh" could begin a plain text, so the level digit and the six bytes behind it are asked for
// too: 4 + 6 makes the 10 bytes needed.
bool bzip2(const first_bytes& b) {
    return starts(b.p, b.n, "BZh", 3) && b.n >= 10 && b.p[3] >= '1' && b.p[3] <= '9' &&
           std::memcmp(b.p + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0;
}
// The literal is split because a hexadecimal escape takes in every hex digit that follows: written
// in one piece, the '7' would become part of the first byte.
bool xz(const first_bytes& b) { return starts(b.p, b.n, "\xFD" "7zXZ\0", 6); }

// Text: printable characters (and the usual controls) all through, blanks
// or NULs at most padding the end.
bool text_in(const first_bytes& b, bool (*printable)(std::uint8_t), std::uint8_t pad) {
    std::size_t n = b.n;
    while (n > 0 && (b.p[n - 1] == 0 || b.p[n - 1] == pad)) --n;
    // A sample of nothing but padding is not text. A NUL in front of the last real character fails
    // the test below.
    if (n == 0) return false;
    return std::all_of(b.p, b.p + n, printable);
}
bool ascii_text(const first_bytes& b) { return text_in(b, printable_ascii, ' '); }
bool printable_ebcdic(std::uint8_t c) {
    const std::uint8_t a = kEbcdic[c];
    // Code page 037's letters, digits, blank and punctuation, and its
    // line and page controls.
    return (a >= 0x20 && a < 0x7F) || c == 0x25 || c == 0x15 || c == 0x0D || c == 0x0C || c == 0x05;
}
bool ebcdic_text(const first_bytes& b) {
    // The ASCII row stands before this one in kFormats, so recognise gets here with samples that
    // failed as ASCII.
    if (!text_in(b, printable_ebcdic, 0x40)) return false;
    // Letters and blanks in EBCDIC are mostly no ASCII text: at least one
    // blank (0x40) or letter above 0x80 tells the code apart.
    return std::any_of(b.p, b.p + b.n, [](std::uint8_t c) { return c == 0x40 || c >= 0x81; });
}

struct format_row {
    kind k;
    // A test may read no more than the `n` bytes it is handed, and has to check that itself:
    // recognise passes samples of any size, even empty ones.
    bool (*test)(const first_bytes&);
};
// The formats, most particular first: the first row whose test holds
// names the file.
constexpr format_row kFormats[] = {
    {kind::tar_pax, tar::pax},          {kind::tar_gnu, tar::gnu},         {kind::tar_ustar, tar::ustar},
    {kind::tar_v7, tar::v7},            {kind::cpio_newc, cpio::newc},     {kind::cpio_crc, cpio::crc},
    {kind::cpio_odc, cpio::odc},        {kind::cpio_binary, cpio::binary}, {kind::dump, dump::header},
    {kind::vms_backup, vms::saveset},   {kind::gzip, gzip},                {kind::compress, compress},
    {kind::bzip2, bzip2},               {kind::xz, xz},                    {kind::ascii_text, ascii_text},
    {kind::ebcdic_text, ebcdic_text},
};

}  // namespace

const char* kind_name(kind k) { return kKinds[std::size_t(k)].name; }
const char* kind_words(kind k) { return kKinds[std::size_t(k)].words; }

const std::string& label::field(const std::string& name) const {
    // Static, so that the reference returned for a missing field stays valid. A reference to a
    // found value lasts only as long as the label and its list are unchanged.
    static const std::string none;
    for (const label_field& f : fields)
        if (f.name == name) return f.value;
    return none;
}

bool decode_label(const std::uint8_t* bytes, std::size_t n, std::uint32_t length, label& out) {
    char id[kLabelIdLength];
    bool ebcdic = false;
    const label_layout* layout = nullptr;
    // On false `out` has not been touched.
    if (!label_id(bytes, n, length, id, ebcdic, layout)) return false;
    // Clears whatever an earlier call left, since the fields below are appended.
    out = label{};
    out.id.assign(id, kLabelIdLength);
    out.ebcdic = ebcdic;
    out.group = layout->group;
    for (const field_layout& f : layout->fields) {
        // A label cut short still gives the fields that lie wholly in it: with 60 bytes, HDR1
        // keeps block_count (54 + 6 = 60) and loses system_code (60 + 13 = 73).
        if (f.offset + f.length > n) continue;
        std::string raw(f.length, ' ');
        for (std::size_t i = 0; i < f.length; ++i) raw[i] = ascii_of(bytes[f.offset + i], ebcdic);
        std::string value = field_text(raw, f.type);
        // Blank fields are not stored, so label::field answers "" for a blank field and for one
        // the layout lacks.
        if (!value.empty()) out.fields.push_back({f.name, std::move(value)});
    }
    return true;
}

label_group group_of(const std::uint8_t* bytes, std::size_t n, std::uint32_t length) {
    char id[kLabelIdLength];
    bool ebcdic = false;
    const label_layout* layout = nullptr;
    return label_id(bytes, n, length, id, ebcdic, layout) ? layout->group : label_group::none;
}

void label_tracker::record(const std::uint8_t* bytes, std::size_t n, std::uint32_t length) {
    // A file is a label group when its first record is a label; any other
    // record behind it makes it none.
    const label_group g = group_of(bytes, n, length);
    // The first record sets the group, and labels behind it leave it as it is. Once a record that
    // is no label has set it to none, it stays none until the next tapemark.
    if (current_empty_) current_ = g;
    else if (g == label_group::none) current_ = label_group::none;
    current_empty_ = false;
}

void label_tracker::tapemark() {
    // before_ must take last_ before that is overwritten. After HDR1, HDR2, tapemark, tapemark:
    // the first mark sets last_ to header, the second moves it to before_ and sets last_ to none,
    // and volume_goes_on is true.
    before_ = last_;
    last_ = current_;
    current_ = label_group::none;
    current_empty_ = true;
    ++closed_;
}

recognition recognise(const std::vector<sample_record>& records, const std::vector<size_run>& runs) {
    recognition r;
    if (records.empty()) {
        r.what = kind::empty;
        return r;
    }
    // A label file: its labels, as long as the records are labels.
    for (const sample_record& s : records) {
        label l;
        // Labels end at the first error record or other record; those already decoded are kept,
        // and one label at the front is enough to make this a label file.
        if (s.error || !decode_label(s.head.data(), s.head.size(), s.length, l)) break;
        r.labels.push_back(std::move(l));
    }
    if (!r.labels.empty()) {
        // The first label's character set speaks for the whole file.
        r.what = r.labels.front().ebcdic ? kind::ibm_labels : kind::ansi_labels;
        return r;
    }
    // The first bytes of the data: the first readable record's, continued by
    // the records behind it while each is whole in the sample.
    std::size_t first = 0;
    while (first < records.size() && records[first].error) ++first;
    // Nothing but error records: there are no bytes to judge by.
    if (first == records.size()) {
        r.what = kind::unknown;
        return r;
    }
    // Declared out here because `bytes` may point into it until the tests below are done.
    std::vector<std::uint8_t> joined;
    const std::vector<std::uint8_t>* bytes = &records[first].head;
    // Joining makes sense only while the sample has the whole record; behind a cut one the next
    // bytes would not be the data's next bytes. It lets a dump header of 1024 bytes be seen on a
    // tape written in 512-byte records.
    if (records[first].head.size() == records[first].length && records[first].length < kSampleBytes) {
        for (std::size_t i = first; i < records.size() && joined.size() < kSampleBytes; ++i) {
            if (records[i].error) break;
            // Appended before the check below, so a record cut short still gives its first bytes
            // and then ends the joining.
            joined.insert(joined.end(), records[i].head.begin(), records[i].head.end());
            if (records[i].head.size() != records[i].length) break;
        }
        if (joined.size() > kSampleBytes) joined.resize(kSampleBytes);
        bytes = &joined;
    }
    // The length stays the first record's even when more were joined, because the saveset test
    // compares it with a block size.
    const first_bytes b{bytes->data(), bytes->size(), records[first].length, runs};
    r.what = kind::unknown;
    for (const format_row& row : kFormats)
        if (row.test(b)) {
            r.what = row.k;
            break;
        }
    return r;
}

file_builder::file_builder(std::uint32_t number, std::uint64_t first_block) {
    f_.number = number;
    f_.first_block = first_block;
}

void file_builder::record(const std::uint8_t* head, std::size_t n, std::uint32_t length, bool error) {
    // smallest starts at 0, which no minimum would ever leave, so the first record has to set it.
    if (f_.records == 0 || length < f_.smallest) f_.smallest = length;
    f_.largest = std::max(f_.largest, length);
    ++f_.records;
    if (error) ++f_.error_records;
    f_.bytes += length;
    // A file of 10240, 10240, 2048 gives the runs 2 x 10240 and 1 x 2048. Once more_runs is not 0
    // the list is frozen: a record matching its last run would no longer be adjacent to it.
    if (!f_.runs.empty() && f_.more_runs == 0 && f_.runs.back().size == length) {
        ++f_.runs.back().count;
    } else if (f_.runs.size() < kMostRuns && f_.more_runs == 0) {
        f_.runs.push_back({length, 1});
    } else if (last_size_ != length || f_.more_runs == 0) {
        // Past the limit there is no run to compare with, so last_size_ tells whether a record
        // starts a new one.
        ++f_.more_runs;
    }
    last_size_ = length;
    if (wants_bytes()) {
        sample_record s;
        s.length = length;
        s.error = error;
        // Without bytes the sample is still stored with an empty head, so error records also use
        // up one of the kSampleRecords places.
        if (head != nullptr) s.head.assign(head, head + std::min(n, kSampleBytes));
        samples_.push_back(std::move(s));
    }
}

file_survey file_builder::finish(bool closed) {
    f_.closed = closed;
    // Needs the samples, so it runs before they are cleared.
    f_.contents = recognise(samples_, f_.runs);
    samples_.clear();
    // The survey is moved out, which leaves the builder spent; surveyor::add puts a new one in its
    // place for the next file.
    return std::move(f_);
}

void surveyor::close(bool by_tapemark) {
    // Recognised first, since the naming below depends on whether this file is itself a label
    // group.
    file_survey f = file_.finish(by_tapemark);
    // The data file behind a header group takes its name from HDR1.
    if (!s_.files.empty() && f.contents.what != kind::ansi_labels && f.contents.what != kind::ibm_labels)
        for (const label& l : s_.files.back().contents.labels)
            if (l.id == "HDR1") f.label_name = l.field("file_identifier");
    // The volume serial is taken from the tape's first file alone; VOL1 labels further on do not
    // change it.
    if (s_.files.empty())
        for (const label& l : f.contents.labels)
            if (l.id == "VOL1") s_.volume_serial = l.field("volume_serial");
    // Stored last: until here files.back() is the file in front of this one, and an empty list
    // means this is the first.
    s_.files.push_back(std::move(f));
}

void surveyor::add(const tap::item& it, tap::reader& from) {
    std::uint32_t copied = 0;
    // Reads from the image while the file's sample is open and spares the read for later records,
    // which are only counted.
    if (it.what == tap::kind::data && file_.wants_bytes()) {
        // A problem met here is not passed on; the record still counts with its full length from
        // the item.
        tap::problem ignored;
        from.data(it, std::uint32_t(kSampleBytes), head_.data(), copied, ignored);
    }
    add(it, head_.data(), copied);
}

void surveyor::add(const tap::item& it, const std::uint8_t* head, std::size_t n) {
    if (it.what == tap::kind::tapemark) {
        close(true);
        ++s_.tapemarks;
        // The tapemark takes a position of its own: after records at 0, 1 and 2 it stands at 3,
        // and the next file starts at block_ + 1 = 4.
        file_ = file_builder(++number_, block_ + 1);
        open_ = false;
    } else if (it.what == tap::kind::data || it.what == tap::kind::error) {
        const bool error = it.what == tap::kind::error;
        // An error record counts towards sizes and runs but hands over no bytes, so recognise
        // cannot mistake them for data.
        file_.record(head, error ? 0 : n, it.length, error);
        open_ = true;
    } else {
        // Other items take up no tape position, so block_ must not move.
        return;
    }
    ++block_;
}

image_survey surveyor::finish() {
    // open_ is false right after a tapemark, so the end of the tape does not add an empty file
    // behind the last mark.
    if (open_) close(false);
    open_ = false;
    return std::move(s_);
}

image_survey survey_image(tap::reader& from) {
    surveyor s;
    std::uint64_t at = 0;
    bool end_of_medium = false, damaged = false;
    std::uint64_t problem_offset = 0;
    for (;;) {
        tap::item it;
        tap::problem why;
        const tap::reader::step st = from.at(at, it, why);
        if (st == tap::reader::step::end_of_file) break;
        if (st == tap::reader::step::failed) {
            damaged = true;
            problem_offset = why.offset;
            break;
        }
        // Stops before the item reaches the surveyor, which is meant for what comes in front of
        // this word.
        if (it.what == tap::kind::end_of_medium) {
            end_of_medium = true;
            break;
        }
        s.add(it, from);
        at = it.next;
    }
    // Called however the walk ended, so a damaged image still reports the files and records met
    // before the damage.
    image_survey r = s.finish();
    // The surveyor sees items alone, so how the walk ended is filled in here.
    r.end_of_medium = end_of_medium;
    r.damaged = damaged;
    r.problem_offset = problem_offset;
    return r;
}

std::string runs_text(const file_survey& f) {
    if (f.runs.empty()) return "no records";
    std::string t;
    for (const size_run& r : f.runs)
        t += (t.empty() ? "" : ", ") + std::to_string(r.count) + " x " + std::to_string(r.size);
    if (f.more_runs != 0) t += ", ...";
    return t;
}

bool barcode_agrees(const std::string& barcode, const std::string& volume_serial) {
    const std::string b = trimmed(barcode), v = trimmed(volume_serial);
    // A blank on either side means nothing to compare, so two blanks do not agree.
    if (b.empty() || v.empty()) return false;
    if (b == v) return true;
    constexpr std::size_t kMediaIdentifier = 2;
    // Serial "ABC123" and barcode "ABC123L6": 8 = 6 + 2 and the first six characters match. The
    // last two may be anything.
    return b.size() == v.size() + kMediaIdentifier && b.compare(0, v.size(), v) == 0;
}

std::string safe_file_name(const std::string& identifier) {
    // Trimmed first, or the blanks that pad the field would turn into underscores below.
    std::string name = trimmed(identifier);
    // Replaces one character by one, so "PAY/DATA 1" becomes "PAY_DATA_1". Different identifiers
    // can end up with the same name, which a caller writing several files has to allow for.
    for (char& c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        if (!keep) c = '_';
    }
    // No hidden file, and never "." or "..".
    if (!name.empty() && name[0] == '.') name[0] = '_';
    return name;
}

}  // namespace contents
