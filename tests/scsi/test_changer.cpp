// SPDX-License-Identifier: MIT
// The program's changer side: the element status parser on answers of
// several shapes, the choice of a drive's element, and the operations
// against the emulated changer (what discovery gives of it, element status,
// moves, LOAD UNLOAD, the failures in words).
#include <gtest/gtest.h>

#include <cstdio>

#include "bus_fixture.h"
#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/changer.h"
#include "scsi/discovery.h"
#include "scsi/sense_text.h"
#include "tests/support/names.h"
#include "tests/support/text.h"

namespace {

using support::bytes;

// What a test compares of an element: type, address, full, source, barcode,
// identifier, as one line.
std::string line_of(const element_info& e) {
    // The type is decimal and the address four hex digits, so a drive at 0x20 becomes 4@0020. The
    // optional parts follow in a fixed order, which the expected strings of the cases below have
    // to keep.
    char b[64];
    std::snprintf(b, sizeof b, "%u@%04x%s%s", e.type, e.address, e.full ? " full" : "", e.except ? " except" : "");
    std::string s = b;
    // The flag decides, not the value: 0 is a possible element address, as the transport's 1@0000
    // shows, and target 0 is possible as well.
    if (e.source_valid) {
        std::snprintf(b, sizeof b, " from %04x", e.source);
        s += b;
    }
    if (e.bus_valid) s += " target " + std::to_string(e.bus_target);
    if (!e.barcode.empty()) s += " [" + e.barcode + "]";
    if (!e.identifier.empty()) s += " id" + std::to_string(e.identifier_type) + " <" + e.identifier + ">";
    return s;
}

struct parse_case {
    const char* name;
    std::string answer;                 // support::bytes form
    std::size_t cut;                    // bytes that arrived; 0: all
    std::vector<std::string> elements;  // line_of each; empty with an error
    const char* error;                  // nullptr: parses
};
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

class ElementStatus : public ::testing::TestWithParam<parse_case> {};

TEST_P(ElementStatus, Parses) {
    const parse_case& c = GetParam();
    const std::vector<std::uint8_t> answer = bytes(c.answer);
    std::vector<element_info> out;
    std::string error;
    const bool ok = parse_element_status(answer.data(), c.cut ? c.cut : answer.size(), out, error);
    // For a failing case the whole message is compared, byte offset included, and the test ends
    // there; what is left in out is not checked.
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        return;
    }
    ASSERT_TRUE(ok) << error;
    std::vector<std::string> lines;
    for (const auto& e : out) lines.push_back(line_of(e));
    EXPECT_EQ(lines, c.elements);
}

// Slots with tags, a drive with tag and identifier: the emulator's form.
const std::string kTagged =
    "10 00 00 03 00 00 00 bf "
    "02 80 00 30 00 00 00 60 "
    "10 00 09 00 00 00 00 00 00 00 00 00 'A1'32 00x4 "
    "10 01 08 00 00 00 00 00 00 00 00 00 00x36 "
    "04 80 00 4f 00 00 00 4f "
    "01 00 09 00 00 00 30 01 00 80 10 01 'B2'32 00x4 "
    "02 01 00 1b 'SCSI2TAPSIM TAPE DRIVE  XY7'";

// In kTagged the first page header is at byte 8 and its descriptors start at 16. They take 48
// bytes apiece, 12 fixed and 36 of primary tag, so two make 0x60 = 96 and the second page header
// falls at 112. The cuts follow from this: 100 leaves 100 - 16 = 84 of the 96 bytes, and 116
// leaves 4 of the 8 header bytes. The drive's descriptor is 12 + 36 + 4 + 27 = 79, or 0x4f.
// Resizing a descriptor moves these offsets and changes the messages expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementStatus,
    ::testing::Values(
        parse_case{"TagsAndIdentifier", kTagged, 0,
                   {"2@1000 full [A1]", "2@1001", "4@0100 full from 1001 target 1 [B2] id1 <SCSI2TAPSIM TAPE DRIVE  XY7>"},
                   nullptr},
        parse_case{"PlainDescriptors",
                   "00 01 00 02 00 00 00 28  01 00 00 0c 00 00 00 0c  00 01 00 00 00 00 00 00 00 00 00 00 "
                   "03 00 00 0c 00 00 00 0c  00 05 05 00 30 03 00 00 00 00 00 00",
                   0, {"1@0001", "3@0005 full except"}, nullptr},
        // Alternate tags come after the primary ones, the identifier after both.
        parse_case{"BothTagsThenIdentifier",
                   "00 0a 00 01 00 00 00 64  04 c0 00 5c 00 00 00 5c "
                   "00 0a 01 00 00 00 00 00 00 00 00 00 'P'32 00x4 'ALT'32 00x4 02 00 00 04 'SN42'",
                   0, {"4@000a full [P] id0 <SN42>"}, nullptr},
        // Storage descriptors may carry an empty identifier field.
        parse_case{"EmptyIdentifierField",
                   "10 00 00 01 00 00 00 18  02 00 00 10 00 00 00 10  10 00 01 00 00 00 00 00 00 00 00 00 02 01 00 00",
                   0, {"2@1000 full"}, nullptr},
        parse_case{"IdentifierLongerThanItsDescriptor",
                   "10 00 00 01 00 00 00 1a  04 00 00 12 00 00 00 12  "
                   "10 00 00 00 00 00 00 00 00 00 00 00 02 00 00 20 'AB'",
                   0, {"4@1000 id0 <AB>"}, nullptr},
        parse_case{"EmptyPageBetween",
                   "00 01 00 01 00 00 00 1c  03 00 00 00 00 00 00 00  01 00 00 0c 00 00 00 0c  00 01 00 00 00 00 00 00 00 00 00 00",
                   0, {"1@0001"}, nullptr},
        parse_case{"NothingReported", "00 00 00 00 00 00 00 00", 0, {}, nullptr},
        // An allocation that cut the report: the header promises more, what
        // came is taken as the report.
        parse_case{"HeaderOnly", "10 00 00 03 00 00 00 a3", 0, {}, nullptr},
        parse_case{"HeaderCutOff", kTagged, 7, {}, "element status byte 0: the header is cut off (7 of 8 bytes)"},
        parse_case{"PageHeaderCutOff", kTagged, 12, {}, "element status byte 8: a page header is cut off"},
        parse_case{"DescriptorsCutOff", kTagged, 100, {},
                   "element status byte 16: the page's 96 bytes are cut off after 84"},
        parse_case{"SecondPageCutOff", kTagged, 116, {}, "element status byte 112: a page header is cut off"},
        parse_case{"DescriptorTooShortForItsTags", "00 00 00 01 00 00 00 14  02 80 00 0c 00 00 00 0c  00x12", 0, {},
                   "element status byte 8: descriptors of 12 bytes cannot hold 48"},
        parse_case{"NoWholeDescriptors", "00 00 00 01 00 00 00 16  02 00 00 0c 00 00 00 0e  00x14", 0, {},
                   "element status byte 16: the page's 14 bytes are no whole number of 12-byte descriptors"}),
    support::case_name());

// Builds a data transfer element for the matching cases. The default identifier type 1 is the
// vendor form, 8 bytes of vendor, 16 of product, then the serial; type 0 is a bare identifier
// compared as a whole.
element_info drive_element(std::uint16_t address, std::string identifier, std::uint8_t type = 1, int target = -1) {
    element_info e;
    e.type = scsi::element::kDataTransfer;
    e.address = address;
    e.identifier = std::move(identifier);
    e.identifier_type = type;
    // A target of -1 means the element has no bus address. The cast below then stores 255, which
    // bus_valid = false marks as not to be used.
    e.bus_valid = target >= 0;
    e.bus_target = std::uint8_t(target);
    return e;
}

struct match_case {
    const char* name;
    std::vector<element_info> elements;
    const char* serial;
    bool same_adapter;
    // Counts positions in the whole list, slots included: in the first case below a slot is 0 and
    // the matching second drive is 2.
    int expect;  // index, -1 none
};
void PrintTo(const match_case& c, std::ostream* os) { *os << c.name; }
class DriveElement : public ::testing::TestWithParam<match_case> {};

TEST_P(DriveElement, IsChosen) {
    const match_case& c = GetParam();
    // The fixed 3 is the target of the drive being looked for: with elements at targets 2 and 3
    // and no identifiers, index 1 is expected, provided same_adapter is true.
    EXPECT_EQ(match_drive_element(c.elements, c.serial, c.same_adapter, 3), c.expect);
}

element_info slot() {
    element_info e;
    e.type = scsi::element::kStorage;
    return e;
}

// The cases fix which evidence wins. A serial is compared with the part of a vendor identifier
// from byte 24 on, so XY7 in the vendor field does not match, and blanks around either text are
// ignored. An identifier that names another drive rules its element out even if it is the sole
// one. Bus addresses count without identifiers and on the same adapter. A lone drive element is
// accepted when the drive has no serial to compare.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveElement,
    ::testing::Values(
        match_case{"SerialOfAVendorIdentifier",
                   {slot(), drive_element(1, "IBM     ULT3580-TD5     1068001234"),
                    drive_element(2, "IBM     ULT3580-TD5     1068005678")},
                   "1068005678", false, 2},
        match_case{"WholeIdentifier", {drive_element(1, "AAA", 0), drive_element(2, "  XY7", 0)}, "XY7  ", false, 1},
        match_case{"OnlyTheSerialFieldOfAVendorIdentifier",
                   {drive_element(1, "XY7     PRODUCT         999"), drive_element(2, "VENDOR  PRODUCT         9")}, "XY7",
                   false, -1},
        match_case{"IdentifiersOfOtherDrivesOnly", {drive_element(1, "AAA", 0)}, "XY7", true, -1},
        match_case{"ByAddressWithoutIdentifiers", {drive_element(1, "", 0, 2), drive_element(2, "", 0, 3)}, "XY7", true, 1},
        match_case{"AddressOnAnotherAdapterDoesNotCount", {drive_element(1, "", 0, 2), drive_element(2, "", 0, 3)}, "XY7",
                   false, -1},
        match_case{"TheOnlyOne", {slot(), drive_element(7, "", 0)}, "", false, 1},
        match_case{"TheOnlyOneWhenTheDriveHasNoSerial", {drive_element(7, "ANY", 0)}, "", false, 0},
        match_case{"NoDriveElement", {slot()}, "XY7", false, -1}),
    support::case_name());

// What a command's result says in words: the key's bits alone name it, a
// code not in the table goes without its meaning.
TEST(FailureText, NamesKeyAndCode) {
    command_result r;
    // A default-constructed result counts as success. Its ascq stays untouched below, hence the
    // /00 in the expected texts.
    EXPECT_EQ(failure_text(r), "no failure");
    r.status = srb::kError;
    EXPECT_EQ(failure_text(r), "failed without sense data");
    r.has_sense = true;
    r.flags = 0x80 | scsi::key::kMediumError;  // FILEMARK beside the key
    r.key = scsi::key::kMediumError;
    r.asc = 0x11;
    EXPECT_EQ(failure_text(r), "MEDIUM ERROR, additional sense 11/00 (unrecovered read error)");
    r.flags = r.key = scsi::key::kUnitAttention;
    r.asc = 0x29;
    EXPECT_EQ(failure_text(r), "UNIT ATTENTION, additional sense 29/00 (power on or reset)");
    // The low four bits of the first byte are the key: 0xF5 & 0x0F = 5, ILLEGAL REQUEST.
    EXPECT_EQ(sense_text(0xF5, 0x3B, 0x0D), "ILLEGAL REQUEST, additional sense 3B/0D (medium destination element full)");
}

// ---- against the emulated changer ------------------------------------------

class ChangerOps : public bus_test {
protected:
    // GoogleTest calls this before each test, so a tape moved by one test is back in its slot for
    // the next. Target 1 starts empty and is the changer's drive at element 0x20; target 2 has its
    // own tape and stands outside the changer.
    void SetUp() override {
        bus("disk 0\n"
            "tape 1\n"
            "  unit-serial XY7\n"
            "tape 2 t.tap\n"
            "changer 4\n"
            "  slot 1 a.tap barcode VOL001\n"
            "  slot 2\n"
            "  slot 3 a.tap\n"
            "  drive 1 0x20\n",
            {{"t.tap", "80 eom"}, {"a.tap", "3x100 tm eom"}});
        ::testing::internal::CaptureStdout();
        scan_ = find_tape_drives(false);
        std::fflush(stdout);
        list_ = ::testing::internal::GetCapturedStdout();
    }
    // Reads the element status anew on each call, so earlier copies go stale after a move. The
    // check is EXPECT_TRUE because the ASSERT macros can be used only in functions returning void.
    std::vector<element_info> status() {
        element_report r = read_element_status(changer());
        EXPECT_TRUE(r.ok()) << r.error << failure_text(r.command);
        return r.elements;
    }
    const changer_entry& changer() const { return scan_.changers.at(0); }
    const drive_entry& drive(std::size_t i) const { return scan_.drives.at(i).bus; }
    drive_scan scan_;
    std::string list_;
};

TEST_F(ChangerOps, DiscoveryNotesTheChangerAndListsOnlyTapes) {
    // Tape drives alone are counted, so the changer does not make it 3. The list shows SIM00T01
    // for the first drive although its unit serial is XY7: the two are separate serials.
    EXPECT_EQ(scan_.status, 2);
    EXPECT_EQ(list_,
              "\nThe following SCSI tape devices were found:\n\n"
              "No.  Adapt.     ID     Vendor        Product            S/N\n"
              "---  ------     --     ------        -------            ---\n"
              " 1      0       1     SCSI2TAP     SIM TAPE DRIVE     SIM00T01\n"
              " 2      0       2     SCSI2TAP     SIM TAPE DRIVE     SIM00T02\n");
    ASSERT_EQ(scan_.changers.size(), 1u);
    EXPECT_EQ(changer().adapter, 0);
    EXPECT_EQ(changer().target, 4);
    EXPECT_STREQ(changer().vendor, "SCSI2TAP");
    EXPECT_STREQ(changer().product, "SIM CHANGER");
    // Only the changer got a command it would not have got before.
    EXPECT_EQ(trace("target=0 exec").size(), 0u);
    EXPECT_EQ(trace("target=4 exec").size(), 1u);
}

TEST_F(ChangerOps, MovesATapeIntoItsDriveAndBack) {
    std::vector<element_info> e = status();
    std::vector<std::string> lines;
    for (const auto& x : e) lines.push_back(line_of(x));
    // The position in this list is the index used further down: 0 is the transport, 1 to 3 the
    // slots from 0x1000, 4 the drive at 0x20.
    EXPECT_EQ(lines, (std::vector<std::string>{"1@0000", "2@1000 full [VOL001]", "2@1001", "2@1002 full",
                                               "4@0020 target 1 id1 <SCSI2TAPSIM TAPE DRIVE  XY7>"}));
    const int element = find_drive_element(e, drive(0), changer().adapter);
    ASSERT_EQ(element, 4);
    EXPECT_EQ(find_drive_element(e, drive(1), changer().adapter), -1) << "the other drive is not the changer's";

    ASSERT_EQ(move_medium(changer(), 0, 0x1000, 0x20).code(), 0);
    // Each poll uses up one state of the freshly loaded drive, so the number and order of these
    // calls matter: two refusals, then ready.
    EXPECT_FALSE(unit_ready(drive(0)));  // loading
    EXPECT_FALSE(unit_ready(drive(0)));  // the unit attention
    EXPECT_TRUE(unit_ready(drive(0)));
    e = status();
    // The barcode travels with the tape, and the element now remembers the slot it came from.
    EXPECT_EQ(line_of(e[4]), "4@0020 full from 1000 target 1 [VOL001] id1 <SCSI2TAPSIM TAPE DRIVE  XY7>");

    // Out of the drive only once it is unloaded.
    const command_result refused = move_medium(changer(), 0, 0x20, 0x1000);
    EXPECT_EQ(refused.key, scsi::key::kIllegalRequest);
    EXPECT_EQ(refused.asc, scsi::asc::kRemovalPrevented);
    EXPECT_EQ(failure_text(refused), "ILLEGAL REQUEST, additional sense 53/02 (medium removal prevented)");
    ASSERT_EQ(load_unload(drive(0), false).code(), 0);
    ASSERT_EQ(move_medium(changer(), 0, 0x20, 0x1000).code(), 0);
    // The slot's source is now the drive, 0020; at the start it had none. This tells a tape
    // brought back from one that was not moved.
    EXPECT_EQ(line_of(status()[1]), "2@1000 full from 0020 [VOL001]");
    EXPECT_EQ(initialize_element_status(changer()).code(), 0);
}

TEST_F(ChangerOps, AFailedMoveGivesItsSense) {
    // 0x1001 is slot 2, which has no tape in the bus description, so the move fails at its source
    // and the drive at 0x20 stays empty for the load tried below.
    const command_result moved = move_medium(changer(), 0, 0x1001, 0x20);
    EXPECT_EQ(moved.code() & 0x0F, scsi::key::kIllegalRequest);
    EXPECT_EQ(moved.asc, scsi::asc::kMediumPosition);
    EXPECT_EQ(moved.ascq, scsi::asc::kqSourceEmpty);
    EXPECT_EQ(failure_text(moved), "ILLEGAL REQUEST, additional sense 3B/0E (medium source element empty)");
    const command_result loaded = load_unload(drive(0), true);
    EXPECT_EQ(loaded.code(), scsi::key::kNotReady) << "no tape to load";
    EXPECT_EQ(failure_text(loaded), "NOT READY, additional sense 3A/00 (medium not present)");
}

using SerialPages = bus_test;

// Drives and changers read their unit serial number pages alike: the text
// as sent up to a NUL; the changer's without blanks around it.
TEST_F(SerialPages, OneReaderForDrivesAndChangers) {
    bus("tape 0 t.tap\n  unit-serial \" XY7 \"\n"
        "tape 1 t.tap\n  unit-serial \"AB\\0CD\"\n"
        "tape 2 t.tap\n  evpd none\n"
        "tape 3 t.tap\n"
        "changer 4\n  unit-serial \"  CH9  \"\n  slot 1\n"
        "changer 5\n  evpd none\n  slot 1\n",
        {{"t.tap", "80 eom"}});
    const drive_scan scan = find_tape_drives(true);
    ASSERT_EQ(scan.drives.size(), 4u);
    ASSERT_EQ(scan.changers.size(), 2u);
    const struct {
        bool served;
        const char* text;
    } drives[] = {{true, " XY7 "}, {true, "AB"}, {false, ""}, {true, "SIM00T03"}};
    for (std::size_t i = 0; i < 4; ++i) {
        const unit_serial_page page = read_unit_serial(scan.drives[i].bus);
        EXPECT_EQ(page.served, drives[i].served) << i;
        EXPECT_EQ(page.text, drives[i].text) << i;
    }
    EXPECT_EQ(changer_serial(scan.changers[0]), "CH9");
    EXPECT_EQ(changer_serial(scan.changers[1]), "");
    // One command each, the same on the bus for both kinds of device.
    EXPECT_EQ(trace("target=0 exec cdb=12.01.80.00.ff.00").size(), 1u);
    // The filter spells out the whole INQUIRY for page 80, so a plain INQUIRY, which begins 12.00,
    // is not counted. 0xff asks for up to 255 bytes.
    EXPECT_EQ(trace("target=4 exec cdb=12.01.80.00.ff.00").size(), 1u);
}

}  // namespace
