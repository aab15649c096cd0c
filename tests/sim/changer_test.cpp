// SPDX-License-Identifier: MIT
// The emulated medium changer: the element status answer byte by byte, the
// moves and their refusals, and what its drive does while a medium comes
// and goes.
#include <gtest/gtest.h>

#include <sstream>

#include "common/scsi_defs.h"
#include "common/srb_layout.h"
#include "sim_fixture.h"
#include "tests/support/names.h"
#include "tests/support/text.h"

using namespace simtest;

namespace {

// These targets must agree with the tape and changer lines that SetUp writes.
constexpr std::uint8_t kChanger = 4, kDrive = 1;
// SetUp gives no addresses, so these are the emulator's defaults. Slot N lies at 0x1000 + N - 1,
// which puts slot 3 at 0x1002.
constexpr std::uint16_t kSlot1 = 0x1000, kSlot2 = 0x1001, kSlot3 = 0x1002, kDriveElement = 0x100;

// Builds a MOVE MEDIUM command, with each address stored high byte first. Moving from 0x1000 to
// 0x100 gives A5 00 00 00 10 00 01 00 00 00 00 00. Transport 0 is the default one.
std::vector<std::uint8_t> move(std::uint16_t from, std::uint16_t to, std::uint16_t transport = 0) {
    return {0xA5, 0, std::uint8_t(transport >> 8), std::uint8_t(transport), std::uint8_t(from >> 8), std::uint8_t(from),
            std::uint8_t(to >> 8), std::uint8_t(to), 0, 0, 0, 0};
}
// Builds a READ ELEMENT STATUS command. The low four bits of type_voltag select the element type,
// 0 meaning all types, and bit 0x10 asks for volume tags, so 0x14 means drives with tags. The
// allocation has only 24 bits in the command; higher bits are dropped.
std::vector<std::uint8_t> element_status(std::uint8_t type_voltag, std::uint16_t start, std::uint16_t count,
                                         std::uint8_t dvcid, std::uint32_t allocation) {
    return {0xB8, type_voltag, std::uint8_t(start >> 8), std::uint8_t(start), std::uint8_t(count >> 8),
            std::uint8_t(count), dvcid, std::uint8_t(allocation >> 16), std::uint8_t(allocation >> 8),
            std::uint8_t(allocation), 0, 0};
}
// Both commands share opcode 0x1B, and bit 0 of byte 4 tells them apart: 0 unloads, 1 loads.
std::vector<std::uint8_t> unload() { return {0x1B, 0, 0, 0, 0x00, 0}; }
std::vector<std::uint8_t> load() { return {0x1B, 0, 0, 0, 0x01, 0}; }

using support::bytes;

// Turns a reply into KEY/ASC/ASCQ so that failures read well. A request that completes gives
// "good", which keeps it apart from an error whose sense key is 0: a filemark gives 0/00/01. The
// longest result, F/FF/FF, fits the buffer easily, and the text is copied into the returned string
// before the buffer goes away.
std::string sense_of(const reply& r) {
    char b[16];
    std::snprintf(b, sizeof b, "%X/%02X/%02X", r.key(), r.sense[12], r.sense[13]);
    return r.status == srb::kComplete ? "good" : b;
}

// A changer at target 4 with three slots (the first two full, one of them
// without a label) and a drive element for the tape drive at target 1.
class Changer : public ::testing::Test {
protected:
    // The images must exist before the bus is loaded. The tape at target 1 has no image of its
    // own, because a changer's drive gets its tapes from the changer. The text from extra() comes
    // last, so its lines belong to the changer.
    void SetUp() override {
        make_tape(dir_ / "a.tap", "3x100 tm eom");
        make_tape(dir_ / "b.tap", "50 tm");  // no end-of-medium word
        write_file(dir_ / "bus", "tape 1\n"
                                 "  unit-serial XY7\n"
                                 "changer 4\n"
                                 "  slot 1 a.tap barcode A1\n"
                                 "  slot 2\n"
                                 "  slot 3 b.tap\n"
                                 "  drive 1\n" + extra());
        std::string error;
        ASSERT_TRUE(bus_.load("sim:" + dir_ / "bus", &error)) << error;
    }
    // Lets a derived fixture add settings to the changer. It is called from SetUp and not from a
    // constructor, where the override would not be reached yet.
    virtual std::string extra() { return ""; }

    // A length of 0 means the command has no data phase, so the data-in flag is left out. The
    // length is only the size of the buffer; the allocation length inside the CDB is set
    // separately, and some tests make the two differ.
    reply changer(const std::vector<std::uint8_t>& cdb, std::uint32_t length = 0) {
        return bus_.run(0, kChanger, cdb, length, length ? srb::kFlagDataIn : 0);
    }
    reply drive(const std::vector<std::uint8_t>& cdb, std::uint32_t length = 0) {
        return bus_.run(0, kDrive, cdb, length, length ? srb::kFlagDataIn : 0);
    }
    // Asks for all elements from address 0 on, with device identifiers. What comes back is the
    // full buffer and not only the answer, so callers cut it to the length they expect.
    std::vector<std::uint8_t> status_of(std::uint8_t type, std::uint32_t allocation = 512) {
        reply r = changer(element_status(type, 0, 0xFFFF, 1, allocation), allocation);
        EXPECT_EQ(r.status, srb::kComplete) << sense_of(r);
        return r.data;
    }

    // The directory is declared before the bus so that it is destroyed after it: the images stay
    // in place as long as the bus may use them.
    temp_dir dir_;
    bus bus_;
};

TEST_F(Changer, ReportsEveryElementWithLabelsAndTheDrivesIdentifier) {
    // The length in the header adds up from the pages, each with 8 bytes in front: the transport 8
    // + 48 = 56, the slots 8 + 3 * 48 = 152, the drive 8 + 79 = 87, together 295 or 0x127. In the
    // descriptors, flag byte 09 is full plus accessible and 08 accessible only. The identifier's
    // 27 bytes are 8 of vendor, 16 of product and the 3 of the serial XY7 set in SetUp.
    const std::vector<std::uint8_t> expect = bytes(
        "00 00 00 05 00 00 01 27 "                       // first address 0, 5 elements, 295 bytes behind
        "01 80 00 30 00 00 00 30 "                       // transport page, volume tags, 48-byte descriptors
        "00 00 00 00 00 00 00 00 00 00 00 00 00x36 "     // the transport: empty, no tag
        "02 80 00 30 00 00 00 90 "                       // slots
        "10 00 09 00 00 00 00 00 00 00 00 00 'A1'32 00x4 "  // full, accessible, labelled
        "10 01 08 00 00 00 00 00 00 00 00 00 00x36 "     // empty
        "10 02 09 00 00 00 00 00 00 00 00 00 ''32 00x4 "  // full, no label: a blank tag
        "04 80 00 4f 00 00 00 4f "                       // drives: 12 + 36 + 4 + 27 bytes
        "01 00 08 00 00 00 30 01 00 00 00 00 00x36 "     // target 1 LUN 0 valid, empty
        "02 01 00 1b 'SCSI2TAPSIM TAPE DRIVE  XY7'");
    std::vector<std::uint8_t> got = status_of(scsi::element::kVoltag, 512);
    // Keeps the 303 bytes of the answer, 8 of header and 295 behind it, and 8 more, which must
    // still hold the filler 0xEE.
    got.resize(expect.size() + 8);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + long(expect.size())), expect);
    EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 8, got.end()), std::vector<std::uint8_t>(8, 0xEE))
        << "nothing behind the answer";
}

// One move must change both ends: the slot becomes empty, and the drive becomes full and takes
// over the label along with the cartridge.
TEST_F(Changer, AMoveShowsInBothElementsWithItsSource) {
    ASSERT_EQ(sense_of(changer(move(kSlot1, kDriveElement))), "good");
    // Without volume tags or identifiers the descriptors are 12 bytes.
    reply r = changer(element_status(0x00, kSlot1, 1, 0, 64), 64);
    ASSERT_EQ(r.status, srb::kComplete) << sense_of(r);
    r.data.resize(28);
    EXPECT_EQ(r.data, bytes("10 00 00 01 00 00 00 14  02 00 00 0c 00 00 00 0c  10 00 08 00 00 00 00 00 00 00 00 00"));
    // Type 4 with the tag bit. The count of 9 is an upper limit, and the one drive is reported. No
    // identifiers are asked for, so the descriptor has 48 bytes and not 79. Near its end, 80 marks
    // the source address as valid and 10 00 is that address, slot 1.
    std::vector<std::uint8_t> drives = changer(element_status(0x14, 0, 9, 0, 64), 64).data;
    drives.resize(8 + 8 + 48);
    EXPECT_EQ(drives, bytes("01 00 00 01 00 00 00 38  04 80 00 30 00 00 00 30 "
                            "01 00 09 00 00 00 30 01 00 80 10 00 'A1'32 00x4"));
}

TEST_F(Changer, ElementStatusSelectsByTypeStartAndCountAndCutsAtTheAllocation) {
    // Starts at slot 2 and allows one element, so slot 1 must be skipped and slot 3 left out. The
    // 18 bytes compared reach just far enough to include the address in the descriptor.
    std::vector<std::uint8_t> r = changer(element_status(0x02, kSlot2, 1, 0, 64), 64).data;
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.begin() + 18),
              bytes("10 01 00 01 00 00 00 14  02 00 00 0c 00 00 00 0c  10 01"));
    // The header tells the whole length however little was asked for.
    reply cut = changer(element_status(0x00, 0, 100, 0, 8), 64);
    EXPECT_EQ(std::vector<std::uint8_t>(cut.data.begin(), cut.data.begin() + 9),
              bytes("00 00 00 05 00 00 00 54 ee"));
    // Element type 5 does not exist and is an invalid field in the CDB. A start address beyond the
    // last slot is a different fault, an invalid element address.
    EXPECT_EQ(sense_of(changer(element_status(0x05, 0, 10, 0, 64), 64)), "5/24/00");
    EXPECT_EQ(sense_of(changer(element_status(0x02, 0x2000, 10, 0, 64), 64)), "5/21/01");
}

// One move, the state it starts from and its outcome.
struct move_case {
    const char* name;
    const char* settings;  // bus-file lines for the changer
    // These run in order and must all succeed. The target is given with each one because the
    // preparation may need the drive as well as the changer.
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> before;  // target, command
    std::vector<std::uint8_t> cdb;
    const char* sense;     // "good" or KEY/ASC/ASCQ
};
void PrintTo(const move_case& c, std::ostream* os) { *os << c.name; }

// Changer already derives from the GoogleTest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring that base in a second time.
class Moves : public Changer, public ::testing::WithParamInterface<move_case> {
    std::string extra() override { return GetParam().settings; }
};

TEST_P(Moves, AreRefusedWithTheirCause) {
    for (const auto& [target, cdb] : GetParam().before) {
        // A preparation that fails stops the test here, so its error cannot be mistaken for the
        // outcome of the move under test.
        const reply r = bus_.run(0, target, cdb, 0);
        ASSERT_EQ(r.status, srb::kComplete) << "setup command " << int(cdb[0]) << ": " << sense_of(r);
    }
    EXPECT_EQ(sense_of(changer(GetParam().cdb)), GetParam().sense);
}

// Puts the medium of slot 1 into the drive, without waiting for the drive to become ready.
const std::pair<std::uint8_t, std::vector<std::uint8_t>> kLoadSlot1{kChanger, move(kSlot1, kDriveElement)};
// Goes to the drive and not to the changer, as only the drive can release the tape it holds.
const std::pair<std::uint8_t, std::vector<std::uint8_t>> kUnload{kDrive, unload()};

// The cases separate causes that are easily confused: an empty source gives 3B/0E, a full
// destination 3B/0D, and a drive that still holds its tape loaded 53/02. The same move out of the
// drive works after an unload, which is accepted even though the drive was never polled until
// ready. The transport normally has address 0, which is no valid destination; the transport
// setting moves it to 7, and the command may then name that address.
INSTANTIATE_TEST_SUITE_P(
    Sim, Moves,
    ::testing::Values(
        move_case{"SlotToDrive", "", {}, move(kSlot1, kDriveElement), "good"},
        move_case{"SlotToSlot", "", {}, move(kSlot3, kSlot2), "good"},
        move_case{"ByTheTransportsAddress", "  transport 7\n", {}, move(kSlot1, kDriveElement, 7), "good"},
        move_case{"SourceEmpty", "", {}, move(kSlot2, kDriveElement), "5/3B/0E"},
        move_case{"DestinationFull", "", {kLoadSlot1}, move(kSlot3, kDriveElement), "5/3B/0D"},
        move_case{"OutOfADriveThatHoldsItLoaded", "", {kLoadSlot1}, move(kDriveElement, kSlot1), "5/53/02"},
        move_case{"OutOfADriveAfterUnload", "", {kLoadSlot1, kUnload}, move(kDriveElement, kSlot2), "good"},
        move_case{"NoSuchElement", "", {}, move(0x2000, kDriveElement), "5/21/01"},
        move_case{"ToTheTransport", "", {}, move(kSlot1, 0), "5/21/01"},
        move_case{"NoSuchTransport", "", {}, move(kSlot1, kDriveElement, 9), "5/21/01"},
        move_case{"Failing", "  fail move-medium\n", {}, move(kSlot1, kDriveElement), "4/44/00"}),
    support::case_name());

// The count of 1 makes only the first move fail, so the second can show what state the failure
// left behind.
class FailingOnce : public Changer {
    std::string extra() override { return "  fail move-medium 1\n"; }
};

TEST_F(FailingOnce, LeavesTheMediumWhereItWasAndTheNextMoveWorks) {
    ASSERT_EQ(sense_of(changer(move(kSlot1, kDriveElement))), "4/44/00");
    // Reads the full flag of one element. Exactly one element is asked for, so its descriptor
    // begins at byte 16, behind the header and the page header of 8 bytes each.
    auto full = [&](std::uint16_t address, std::uint8_t type) {
        std::vector<std::uint8_t> r = changer(element_status(type, address, 1, 0, 64), 64).data;
        return (r[16 + scsi::element::kFlags] & scsi::element::kFull) != 0;
    };
    EXPECT_TRUE(full(kSlot1, 2));
    EXPECT_FALSE(full(kDriveElement, 4));
    // The drive is asked as well as the changer, since a failed move must not have started loading
    // a tape.
    EXPECT_EQ(sense_of(drive(tur())), "2/3A/00");
    ASSERT_EQ(sense_of(changer(move(kSlot1, kDriveElement))), "good");
    EXPECT_FALSE(full(kSlot1, 2));
    EXPECT_TRUE(full(kDriveElement, 4));
}

// Takes one cartridge through its whole course in the drive. The order of the requests matters,
// because each step depends on the state the one before left.
TEST_F(Changer, TheDriveLoadsAMediumMovedInAndGivesItBackUnloaded) {
    EXPECT_EQ(sense_of(drive(tur())), "2/3A/00");
    ASSERT_EQ(sense_of(changer(move(kSlot1, kDriveElement))), "good");
    // The read is refused but does not use up the waiting: the first TEST UNIT READY after it
    // still reports loading, the second reports the changed medium once, and the third is good.
    EXPECT_EQ(sense_of(drive(read6(100), 100)), "2/04/01") << "not ready while loading";
    EXPECT_EQ(sense_of(drive(tur())), "2/04/01");
    EXPECT_EQ(sense_of(drive(tur())), "6/28/00");
    EXPECT_EQ(sense_of(drive(tur())), "good");
    reply r = drive(read6(100), 100);
    EXPECT_EQ(r.status, srb::kComplete);
    EXPECT_EQ(r.data, record(0, 100));

    ASSERT_EQ(sense_of(drive(unload())), "good");
    // The cartridge is still in the drive, but once unloaded it counts as no medium until a LOAD.
    EXPECT_EQ(sense_of(drive(tur())), "2/3A/00");
    ASSERT_EQ(sense_of(drive(load())), "good");
    // Unlike a cartridge moved in by the changer, a tape threaded again by LOAD is ready at once,
    // with neither the loading phase nor a unit attention.
    EXPECT_EQ(sense_of(drive(tur())), "good") << "a LOAD threads the unloaded tape again";
    EXPECT_EQ(drive(read6(100), 100).data, record(0, 100)) << "from its beginning";
    ASSERT_EQ(sense_of(drive(unload())), "good");
    // The cartridge goes to slot 2, which was empty from the start, and not back to the slot it
    // came from.
    ASSERT_EQ(sense_of(changer(move(kDriveElement, kSlot2))), "good");
    EXPECT_EQ(sense_of(drive(tur())), "2/3A/00");
    // With the cartridge gone a LOAD has nothing to thread, so it fails, although the same command
    // worked above.
    EXPECT_EQ(sense_of(drive(load())), "2/3A/00");
    EXPECT_EQ(sense_of(drive(unload())), "2/3A/00");
}

TEST_F(Changer, ATapeWithoutEndOfMediumWordEndsAtTheEndOfItsFile) {
    ASSERT_EQ(sense_of(changer(move(kSlot3, kDriveElement))), "good");
    // These two requests use up the loading answer and the unit attention, so that the read below
    // reaches the tape. Their results are checked in the test above.
    drive(tur());
    drive(tur());
    EXPECT_EQ(drive(read6(50), 50).data, record(0, 50));
    // The tape mark ends the read with sense key 0. The next read meets the end of the file, which
    // is reported as a blank check with end of data, 8/00/05.
    EXPECT_EQ(sense_of(drive(read6(50), 50)), "0/00/01");
    EXPECT_EQ(sense_of(drive(read6(50), 50)), "8/00/05");
}

TEST_F(Changer, AnswersAsAChanger) {
    reply r = changer(inquiry(), 148);
    // Device type 8 is a medium changer.
    EXPECT_EQ(r.data[0], 8);
    EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 32), "SIM CHANGER     ");
    EXPECT_EQ(sense_of(changer(tur())), "good");
    // Opcode 0x07 is INITIALIZE ELEMENT STATUS, which the changer accepts. A READ is an invalid
    // opcode for it, as the next line shows.
    EXPECT_EQ(sense_of(changer({0x07, 0, 0, 0, 0, 0})), "good");
    EXPECT_EQ(sense_of(changer(read6(10), 10)), "5/20/00");
}

// With a loading count of 0 the drive never answers that it is becoming ready; the first request
// already gets the unit attention for the new medium. The drive line also sets an element address,
// 7, and the move must use it instead of the default.
TEST(ChangerDrive, LoadingZeroRaisesTheAttentionAtOnce) {
    temp_dir dir;
    make_tape(dir / "a.tap", "100 eom");
    write_file(dir / "bus", "tape 0\n  loading 0\nchanger 1\n  slot 1 a.tap\n  drive 0 7\n");
    bus b;
    std::string error;
    ASSERT_TRUE(b.load("sim:" + dir / "bus", &error)) << error;
    ASSERT_EQ(sense_of(b.run(0, 1, move(kSlot1, 7), 0)), "good");
    EXPECT_EQ(sense_of(b.run(0, 0, tur(), 0)), "6/28/00");
    EXPECT_EQ(sense_of(b.run(0, 0, tur(), 0)), "good");
}

// A faulty changer description and the end of the message it must raise.
struct bad_bus_case {
    const char* name;
    const char* text;
    const char* error;  // after "bus:"
};
void PrintTo(const bad_bus_case& c, std::ostream* os) { *os << c.name; }
class BadChangerBus : public ::testing::TestWithParam<bad_bus_case> {};

TEST_P(BadChangerBus, IsRefusedNamingTheLine) {
    temp_dir dir;
    // A good image is always present, so a case that names it fails for its own reason and not for
    // a missing file.
    make_tape(dir / "a.tap", "100 eom");
    // A damaged image: its length word announces a record of 10 bytes, but only 3 follow.
    write_file(dir / "bad.tap", support::length_word(10) + "abc");
    write_file(dir / "bus", GetParam().text);
    bus b;
    std::string error;
    EXPECT_FALSE(b.load("sim:" + dir / "bus", &error));
    // Cuts the message behind the first "bus:", which leaves the line number and the cause. The
    // quoted path in the entry's prefix is followed by a quote and not by a colon, so it does not
    // match. A damaged image is reported with the bus line in parentheses at the end, so of that
    // message only "2)" remains.
    EXPECT_EQ(error.substr(error.find("bus:") + 4), GetParam().error) << error;
}

// Drive targets are looked up on the changer's own adapter, so a tape at the same target of
// another adapter does not count. Addresses are checked after the defaults are applied: slot 2
// becomes 0x1000 + 1 = 4097 and collides with a drive placed at 0x1001, while a first slot of
// 65535 pushes slot 2 to 65536. That last fault is reported on the line of the changer and not on
// that of the slot.
INSTANTIATE_TEST_SUITE_P(
    Sim, BadChangerBus,
    ::testing::Values(
        bad_bus_case{"DriveIsNoTape", "disk 0\nchanger 1\n  drive 0\n",
                     "3: drive 0: no tape drive at target 0 of this adapter"},
        bad_bus_case{"DriveOnAnotherAdapter", "tape 0\nadapter\nchanger 1\n  drive 0\n",
                     "4: drive 0: no tape drive at target 0 of this adapter"},
        bad_bus_case{"DriveWithItsOwnTape", "tape 0 a.tap\nchanger 1\n  drive 0\n",
                     "3: drive 0: the tape drive (line 1) has an image of its own; a changer's drive gets its "
                     "tapes from the changer"},
        bad_bus_case{"DriveOfTwoChangers", "tape 0\nchanger 1\n  drive 0\nchanger 2\n  drive 0\n",
                     "5: drive 0: the tape drive is a drive of another changer already"},
        bad_bus_case{"SameAddressTwice", "tape 0\nchanger 1\n  slot 2\n  drive 0 0x1001\n",
                     "4: the drive at target 0 and slot 2 have the same element address 4097"},
        bad_bus_case{"SlotsBeyondTheLastAddress", "changer 1\n  first-slot 65535\n  slot 2\n",
                     "1: slot 2: element address 65536 is beyond 65535"},
        bad_bus_case{"BarcodeOfAnEmptySlot", "changer 1\n  slot 1 barcode X\n",
                     "2: an empty slot has no barcode: the label is the medium's"},
        bad_bus_case{"BarcodeTooLong", "changer 1\n  slot 1 a.tap barcode 123456789012345678901234567890123\n",
                     "2: a barcode holds 1 to 32 bytes, \"123456789012345678901234567890123\" has 33"},
        bad_bus_case{"SlotZero", "changer 1\n  slot 0 a.tap\n", "2: slots are numbered from 1"},
        bad_bus_case{"SlotTwice", "changer 1\n  slot 1 a.tap\n  slot 1\n", "3: slot 1: already given on line 2"},
        bad_bus_case{"SlotUsage", "changer 1\n  slot 1 a.tap label A1\n", "2: usage: slot N [IMAGE.tap] [barcode TEXT]"},
        bad_bus_case{"TransportTwice", "changer 1\n  transport 0\n  transport 1\n",
                     "3: transport: already given on line 2"},
        bad_bus_case{"StatusBytesTwice", "changer 1\n  status-bytes 8\n  status-bytes 4\n",
                     "3: status-bytes: already given on line 2"},
        bad_bus_case{"StatusBytesRange", "changer 1\n  status-bytes 16777216\n",
                     "2: the bytes must be a number from 0 to 16777215, not \"16777216\""},
        bad_bus_case{"StatusBytesOnATape", "tape 0\n  status-bytes 4\n", "2: unknown setting \"status-bytes\""},
        bad_bus_case{"FirstSlotRange", "changer 1\n  first-slot 65536\n",
                     "2: the element address must be a number from 0 to 65535, not \"65536\""},
        bad_bus_case{"DriveHoldingSlotZero", "tape 0\nchanger 1\n  drive 0 holding 0\n", "3: slots are numbered from 1"},
        bad_bus_case{"DamagedSlotImage", "changer 1\n  slot 1 bad.tap\n", "2)"},
        bad_bus_case{"ChangerCommandOnATape", "tape 0\n  fail move-medium\n",
                     "2: unknown command \"move-medium\"; known: test-unit-ready, rewind, request-sense, read, "
                     "inquiry, read-position, space, locate, read-block-limits, mode-sense, mode-select"},
        bad_bus_case{"LoadingOnAChanger", "changer 1\n  loading 2\n", "2: loading applies to tape drives only"},
        bad_bus_case{"HoldingAnEmptySlot", "tape 0\nchanger 1\n  slot 1\n  drive 0 holding 1\n",
                     "4: drive 0: slot 1 holds no medium to start in the drive"},
        bad_bus_case{"HoldingWithoutASlot", "tape 0\nchanger 1\n  drive 0 0x200 holding\n",
                     "3: usage: drive TARGET [ADDRESS] [holding SLOT [no-source]]"},
        bad_bus_case{"HoldingWithAWordBehind", "tape 0\nchanger 1\n  slot 1 a.tap\n  drive 0 holding 1 x\n",
                     "4: usage: drive TARGET [ADDRESS] [holding SLOT [no-source]]"}),
    support::case_name());

}  // namespace
