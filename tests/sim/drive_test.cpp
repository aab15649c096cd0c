// SPDX-License-Identifier: MIT
// The emulated tape drive's answers: for each case, a tape, a few lines of
// drive settings and a command sequence with the status, sense and data
// bytes each command must give, sent through the manager and the program's
// own request layer.
#include <gtest/gtest.h>

#include <optional>

#include "scsi/aspi.h"
#include "sim_fixture.h"
#include "tests/support/names.h"

using namespace simtest;

namespace {

// Runs a table of scripted SCSI conversations against the emulated drive. A drive_case holds a
// tape description, bus settings and steps; the one test body at the end writes the tape and bus
// files, loads them into a new bus and sends the steps in order, comparing each reply with what
// the step expects. The small functions ahead of the table build the expected byte layouts. Tape
// position, pending sense and the progress of configured faults live in the drive and carry over
// from step to step, so an expectation depends on the steps before it, while cases share nothing.
struct sense_is {
    // Trailing arguments may be left off to check less: sense_is{0x20} compares byte 2 alone,
    // sense_is{0x04, 0x44} adds the ASC, and a fourth value also demands the information field.
    sense_is(int b2, int c = -1, int q = -1, std::optional<std::uint32_t> i = {})
        : byte2(b2), asc(c), ascq(q), info(i) {}
    // The sense key sits in the low four bits, below FILEMARK (0x80), EOM (0x40) and ILI (0x20).
    // So 0x48 is EOM with BLANK CHECK, and 0x21 is ILI with RECOVERED ERROR.
    int byte2;                          // sense byte 2 whole: key and FILEMARK/EOM/ILI
    // Held as int so that -1 lies outside the range of a byte; 0 is a value to compare, not a way
    // to skip the check.
    int asc, ascq;                      // -1: not checked
    // A residue that may be negative, kept as its unsigned 32-bit image. Without a value the VALID
    // bit goes unchecked as well.
    std::optional<std::uint32_t> info;  // checked with VALID when given
};

// One command with its expected answer: cdb, len and target go out, while status, sense and data
// are held against the reply.
struct step {
    // Data and target may be left off, but a target can only follow a data argument, hence the {}
    // before the target number in steps that expect no bytes from a disk.
    step(std::vector<std::uint8_t> c, std::uint32_t l, std::uint8_t st, std::optional<sense_is> se,
         std::vector<std::uint8_t> d = {}, std::uint8_t t = 0)
        : cdb(std::move(c)), len(l), status(st), sense(se), data(std::move(d)), target(t) {}
    // Must hold at least the opcode, since the test reads cdb[0] for its failure trace.
    std::vector<std::uint8_t> cdb;
    // Size of the data buffer, independent of the length inside the CDB. ReadSenseAsChosen sends
    // read6(80) with 84 here, and the four spare bytes show that nothing was written past the
    // block.
    std::uint32_t len;
    // 1 or 4 in the table. The test derives the expected return code from it: 0 for 1, and -1 for
    // other values.
    std::uint8_t status;
    // Having none does not imply success: TEST UNIT READY to the empty target 3 expects status 4
    // with no sense, as there is no device to give any.
    std::optional<sense_is> sense;      // none: the sense area stays zero
    // An empty vector checks nothing, which suits steps that only move the tape on or whose
    // content is not the point.
    std::vector<std::uint8_t> data;     // the leading bytes of the data
    // 0 is the tape drive. Other numbers reach a device only if the settings add one, as "disk 1"
    // does.
    std::uint8_t target;
};

// A scenario that stands alone: the test gives it its own directory, files and bus, so rows can be
// added or reordered freely, whereas the steps inside one cannot.
struct drive_case {
    const char* name;
    // An empty string differs from nullptr. It loads a tape without items, where a READ gives
    // BLANK CHECK (0x48 with EOM), while nullptr makes the same READ give NOT READY with ASC 0x3A.
    const char* tape;      // mktap description; nullptr: no tape loaded
    // Written below the "tape 0" line, one setting per line. The text can add devices too: in
    // VpdSerialFromTheSerialLine the serial above "disk 1" is expected from target 0 and the
    // unit-serial below it from target 1.
    const char* settings;  // bus-file lines for the drive at target 0
    // Inserting a step can change what later ones meet: a READ moves the tape, and a TEST UNIT
    // READY drops pending sense.
    std::vector<step> steps;
};

// Leading 8 bytes of the long READ POSITION answer: flags, three zero bytes, then the block number
// with its high byte first, so position(10000) ends in 0, 0, 0x27, 0x10. The number counts
// tapemarks as well as blocks. The cases expect bop, the 0x80 flag, at position 0 alone.
std::vector<std::uint8_t> position(std::uint32_t n, bool bop = false) {
    return {std::uint8_t(bop ? 0x80 : 0), 0, 0, 0, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
            std::uint8_t(n)};
}
// The short form starts with a 24-bit number: short_position(2) is 0, 0, 2 and five zero bytes,
// where position(2) has its 2 in the last byte. Anything above 24 bits is cut off, so n must stay
// below 0x1000000.
std::vector<std::uint8_t> short_position(std::uint32_t n) {
    return {std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0, 0, 0, 0, 0};
}
// First 14 bytes of fixed-format sense as REQUEST SENSE returns them as data; the remaining 4 of
// the 18 asked for are not compared. Mind the argument order, which differs from sense_is: info
// comes before asc, so sense_bytes(0x06, 0, 0x28) is UNIT ATTENTION with ASC 0x28.
std::vector<std::uint8_t> sense_bytes(std::uint8_t byte2, std::uint32_t info = 0, std::uint8_t asc = 0,
                                      std::uint8_t ascq = 0, bool valid = false) {
    // VALID is the top bit of byte 0 and turns 0x70 into 0xF0. The information field fills bytes 3
    // to 6, high byte first. The 10 in byte 7 counts the bytes behind it (8 + 10 = 18), and asc
    // and ascq land in bytes 12 and 13.
    return {std::uint8_t(valid ? 0xF0 : 0x70), 0, byte2, std::uint8_t(info >> 24), std::uint8_t(info >> 16),
            std::uint8_t(info >> 8), std::uint8_t(info), 10, 0, 0, 0, 0, asc, ascq};
}
// A residue below zero as the 32-bit information field holds it, in two's complement. Reading 1000
// bytes of a 2000-byte block leaves 1000 - 2000, and neg(1000) is 0xFFFFFC18. Backward spacing
// reports its unused count the same way.
std::uint32_t neg(std::uint32_t n) { return std::uint32_t(-std::int64_t(n)); }
// `bytes` followed by `fill` bytes that the command must have left alone.
std::vector<std::uint8_t> then_untouched(std::vector<std::uint8_t> bytes, std::size_t fill = 4) {
    // 0xEE is what the reply buffer holds where a command wrote nothing, so a stray write shows up
    // as a difference. The result must still fit the buffer: READ BLOCK LIMITS has 6 bytes in a
    // buffer of 8 and therefore passes a fill of 2, since the default 4 would make 10 and fail the
    // size check.
    bytes.insert(bytes.end(), fill, 0xEE);
    return bytes;
}
// A copy with one byte inverted (0x41 would become 0xBE), for the block whose contents change
// between reads. UnstableBlockDiffersAfterTheFirstRead expects byte 0 inverted on the second read
// and byte 1 on the third. The index is not checked and must be below the size.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 0xFF;
    return bytes;
}
// These are not SCSI status bytes, where CHECK CONDITION is 2. The value 4 covers both a command
// that ended with sense and a target that did not answer.
const std::uint8_t kGood = 1, kCheck = 4;

// Positions on kSpaceTape: 0 80 bytes, 1 81, 2 tapemark, 3 82, 4 unreadable,
// 5 84, 6 and 7 tapemarks, 8 85, 9 the end of data.
const char kSpaceTape[] = "80 81 tm 82 bad:83 84 tm tm 85";

// record(i, n) numbers blocks by tape position, so tapemarks and unreadable blocks use up numbers:
// the last block of kSpaceTape is record(8, 85). The information field says what was left over.
// For a READ that is requested minus actual length: 100 asked of an 82-byte block gives 18. For
// SPACE it is the unused count: 5 from position 1 passes block 1 and the mark at 2, then stops at
// 3 with 4 left. Movement is confirmed by READ POSITION or by reading a known block, because
// status and sense do not show where the tape stands.
const drive_case kCases[] = {
    {"ShortEqualLongBlocksThenEndOfData", "512 1000 2000 eom", "",
     {{read6(1000), 1000, 4, sense_is{0x20, 0, 0, 488}, record(0, 512)},
      {read6(1000), 1000, 1, {}, record(1, 1000)},
      {read6(1000), 1000, 4, sense_is{0x20, 0, 0, neg(1000)}, record(2, 1000)},
      {read_position(), 20, 1, {}, position(3)},
      {read6(1000), 1000, 4, sense_is{0x48, 0x00, 0x05, 1000}},
      {read_position(), 20, 1, {}, position(3)}}},
    {"FilemarkIsPassed", "tm 80", "",
     {{read_position(), 20, 1, {}, position(0, true)},
      {read6(65000), 65000, 4, sense_is{0x80, 0x00, 0x01, 65000}},
      {read_position(), 20, 1, {}, position(1)},
      {read6(65000), 65000, 4, sense_is{0x20, 0, 0, 65000 - 80}, record(1, 80)}}},
    {"BadRecordIsMediumErrorAndPassed", "bad:512 bad:0 80", "",
     {{read6(65000), 65000, 4, sense_is{0x03, 0x11, 0x00, 65000}},
      {read6(65000), 65000, 4, sense_is{0x03, 0x11, 0x00, 65000}},
      {read6(65000), 65000, 4, sense_is{0x20, 0, 0, 65000 - 80}, record(2, 80)}}},
    {"EndOfFileWithoutEomWordIsEndOfData", "80", "",
     {{read6(80), 80, 1, {}, record(0, 80)},
      {read6(80), 80, 4, sense_is{0x48, 0x00, 0x05, 80}},
      {read6(80), 80, 4, sense_is{0x48, 0x00, 0x05, 80}}}},
    {"EmptyTape", "", "",
     {{read6(10), 10, 4, sense_is{0x48, 0x00, 0x05, 10}}, {read_position(), 20, 1, {}, position(0, true)}}},
    {"RewindReturnsToTheFirstBlock", "80 tm 90", "",
     {{read6(100), 100, 4, sense_is{0x20}}, {read6(100), 100, 4, sense_is{0x80}},
      {read_position(), 20, 1, {}, position(2)}, {rewind(), 0, 1, {}},
      {read_position(), 20, 1, {}, position(0, true)},
      {read6(100), 100, 4, sense_is{0x20, 0, 0, 20}, record(0, 80)}}},
    {"SiliSuppressesIncorrectLength", "80 200", "",
     {{read6(100, 0x02), 100, 1, {}, record(0, 80)}, {read6(100, 0x02), 100, 1, {}, record(1, 100)}}},
    {"ZeroLengthReadDoesNotMove", "80", "",
     {{read6(0), 0, 1, {}}, {read_position(), 20, 1, {}, position(0, true)}}},
    {"FixedBitAndUnknownOpcodesAreIllegal", "80", "",
     {{read6(1, 0x01), 512, 4, sense_is{0x05, 0x24, 0x00}},
      {{0x0A, 0, 0, 0, 1, 0}, 0, 4, sense_is{0x05, 0x20, 0x00}},
      {{0x19, 0x01, 0, 0, 0, 0}, 0, 4, sense_is{0x05, 0x20, 0x00}},  // ERASE
      {read_position(), 20, 1, {}, position(0, true)}}},
    {"RequestSenseReturnsPendingSenseOnce", "80 90", "",
     {{read6(100), 100, 4, sense_is{0x20}},
      {request_sense(), 18, 1, {}, sense_bytes(0x20, 20, 0, 0, true)},
      {request_sense(), 18, 1, {}, sense_bytes(0x00)},
      {read6(100), 100, 4, sense_is{0x20}},
      {tur(), 0, 1, {}},  // any other command ends the contingent allegiance
      {request_sense(), 18, 1, {}, sense_bytes(0x00)}}},
    {"ShortPositionFormForOldDrives", "80 tm", "ansi 1",
     {{read6(100), 100, 4, sense_is{0x20}}, {read6(100), 100, 4, sense_is{0x80}},
      {read_position(), 20, 1, {}, short_position(2)}}},
    {"ShortPositionFormOnRequest", "80", "read-position short",
     {{read6(100), 100, 4, sense_is{0x20}}, {read_position(), 20, 1, {}, short_position(1)}}},
    {"ReadPositionRejected", "80", "read-position none",
     {{read_position(), 20, 4, sense_is{0x05, 0x20, 0x00}}, {read6(100), 100, 4, sense_is{0x20}}}},
    {"NoTapeLoaded", nullptr, "",
     {{tur(), 0, 4, sense_is{0x02, 0x3A, 0x00}}, {read6(100), 100, 4, sense_is{0x02, 0x3A, 0x00}},
      {request_sense(), 18, 1, {}, sense_bytes(0x02, 0, 0x3A, 0x00)},
      {inquiry(), 148, 1, {}, {0x01, 0x80, 0x02}}}},
    {"NotReadyForTheFirstTests", "80", "not-ready first 2",
     {{tur(), 0, 4, sense_is{0x02, 0x04, 0x01}}, {read6(100), 100, 4, sense_is{0x02, 0x04, 0x01}},
      {tur(), 0, 4, sense_is{0x02, 0x04, 0x01}}, {tur(), 0, 1, {}},
      {read6(100), 100, 4, sense_is{0x20}, record(0, 80)}}},
    {"GoesNotReadyAtABlockAndStays", "80 tm 80 80", "not-ready at 2",
     {{tur(), 0, 1, {}}, {read6(100), 100, 4, sense_is{0x20}}, {read6(100), 100, 4, sense_is{0x80}},
      {tur(), 0, 4, sense_is{0x02, 0x04, 0x00}}, {rewind(), 0, 4, sense_is{0x02}},
      {tur(), 0, 4, sense_is{0x02}}}},
    {"RecoveredErrorDeliversTheData", "80 100 100", "recovered at 1",
     {{read6(100), 100, 4, sense_is{0x20}},
      {read6(100), 100, 4, sense_is{0x01, 0x17, 0x01}, record(1, 100)},
      {read6(100), 100, 1, {}, record(2, 100)}}},
    {"RecoveredErrorOnAShortBlockKeepsTheLength", "80", "recovered at 0",
     {{read6(100), 100, 4, sense_is{0x21, 0x17, 0x01, 20}, record(0, 80)}}},
    {"AnySenseKeyAtABlock", "80 80 80", "sense at 1 4 0x44 0\nsense at 2 3 0x11",
     {{read6(100), 100, 4, sense_is{0x20}},
      {read6(100), 100, 4, sense_is{0x04, 0x44, 0x00, 100}},
      {read_position(), 20, 1, {}, position(1)},  // the failure did not move the tape
      {read6(100), 100, 4, sense_is{0x04, 0x44, 0x00}},
      {rewind(), 0, 1, {}}, {read6(100), 100, 4, sense_is{0x20}},
      {read_position(), 20, 1, {}, position(1)}}},
    {"MediumErrorFaultMovesPastTheBlock", "80 80 90", "sense at 1 3 0x11",
     {{read6(100), 100, 4, sense_is{0x20}}, {read6(100), 100, 4, sense_is{0x03, 0x11, 0x00}},
      {read6(100), 100, 4, sense_is{0x20, 0, 0, 10}, record(2, 90)}}},
    {"UnitAttentionAfterLoad", "80", "unit-attention load",
     {{inquiry(), 148, 1, {}, {0x01}},  // INQUIRY does not report it
      {tur(), 0, 4, sense_is{0x06, 0x28, 0x00}},
      {request_sense(), 18, 1, {}, sense_bytes(0x06, 0, 0x28)},
      {tur(), 0, 1, {}}}},
    {"UnitAttentionReportedByRequestSense", "80", "unit-attention load",
     {{request_sense(), 18, 1, {}, sense_bytes(0x06, 0, 0x28)}, {tur(), 0, 1, {}}}},
    {"FailingInquiry", "80", "fail inquiry",
     {{inquiry(), 148, 4, sense_is{0x04, 0x44, 0x00}}, {inquiry(), 148, 4, sense_is{0x04}}, {tur(), 0, 1, {}}}},
    {"RequestSenseFailingTwice", "80", "fail request-sense 2",
     {{request_sense(), 18, 4, sense_is{0x04, 0x44}}, {request_sense(), 18, 4, sense_is{0x04}},
      {request_sense(), 18, 1, {}, sense_bytes(0x04, 0, 0x44)}, {request_sense(), 18, 1, {}, sense_bytes(0x00)}}},
    {"InquiryFieldsAsConfigured", "80",
     "vendor \"AB\\0CD\"\nproduct \"Python 25601\"\nserial \"12\\0456\"\nansi 0x0A\nresponse-length 36",
     {{inquiry(), 148, 1, {}, {0x01, 0x80, 0x0A, 0x02, 31, 0, 0, 0, 'A', 'B', 0, 'C', 'D', ' ', ' ', ' ',
                                'P', 'y', 't', 'h', 'o', 'n', ' ', '2', '5', '6', '0', '1', ' ', ' ', ' ', ' ',
                                '1', '.', '0', ' ', 0xEE, 0xEE}}}},
    {"DefaultInquiry", "80", "",
     {{inquiry(), 148, 1, {}, {0x01, 0x80, 0x02, 0x02, 51, 0, 0, 0, 'S', 'C', 'S', 'I', '2', 'T', 'A', 'P',
                                'S', 'I', 'M', ' ', 'T', 'A', 'P', 'E', ' ', 'D', 'R', 'I', 'V', 'E', ' ', ' ',
                                '1', '.', '0', ' ', 'S', 'I', 'M', '0', '0', 'T', '0', '0'}},
      {inquiry(5), 148, 1, {}, {0x01, 0x80, 0x02, 0x02, 51, 0xEE}}}},
    {"DiskAndEmptyTargets", "80", "disk 1\ncdrom 2",
     {{inquiry(), 148, 1, {}, {0x00, 0x00}, 1},
      {inquiry(), 148, 1, {}, {0x05, 0x80}, 2},
      {tur(), 0, 1, {}, {}, 1},
      {read6(100), 100, 4, sense_is{0x05, 0x20, 0x00}, {}, 1},
      {tur(), 0, 4, {}, {}, 3}}},  // nothing at target 3: failed without sense

    // Spacing and locating: where the tape stands after each (READ POSITION
    // and the item a READ then meets agree), and what is reported when the
    // count is not used up.
    {"SpaceBlocksStopsAfterAFilemark", kSpaceTape, "",
     {{space(0, 1), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(1)},
      {space(0, 5), 0, kCheck, sense_is{0x80, 0x00, 0x01, 4}},
      {read_position(), 20, kGood, {}, position(3)},
      {read6(100), 100, kCheck, sense_is{0x20, 0, 0, 18}, record(3, 82)}}},
    {"SpaceBlocksCountsUnreadableBlocks", kSpaceTape, "",
     {{space(1, 1), 0, kGood, {}}, {space(0, 2), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(5)},
      {read6(84), 84, kGood, {}, record(5, 84)}}},
    {"SpaceBlocksBackwardStopsBeforeAFilemark", kSpaceTape, "",
     {{locate(5), 0, kGood, {}},
      {space(0, -5), 0, kCheck, sense_is{0x80, 0x00, 0x01, neg(3)}},
      {read_position(), 20, kGood, {}, position(2)},
      {read6(100), 100, kCheck, sense_is{0x80, 0x00, 0x01, 100}},  // the mark is still ahead
      {space(0, -1), 0, kCheck, sense_is{0x80, 0x00, 0x01, neg(1)}},
      {space(0, -1), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(1)},
      {read6(81), 81, kGood, {}, record(1, 81)}}},
    {"SpaceBackwardIntoTheBeginningOfTape", kSpaceTape, "",
     {{space(0, -1), 0, kCheck, sense_is{0x40, 0x00, 0x04, neg(1)}},
      {space(0, 1), 0, kGood, {}},
      {space(0, -3), 0, kCheck, sense_is{0x40, 0x00, 0x04, neg(2)}},
      {read_position(), 20, kGood, {}, position(0, true)},
      {locate(5), 0, kGood, {}},
      {space(1, -2), 0, kCheck, sense_is{0x40, 0x00, 0x04, neg(1)}},
      {read_position(), 20, kGood, {}, position(0, true)},
      {read6(80), 80, kGood, {}, record(0, 80)}}},
    {"SpaceForwardIntoTheEndOfData", kSpaceTape, "",
     {{space(1, 3), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(8)},
      {space(0, 3), 0, kCheck, sense_is{0x48, 0x00, 0x05, 2}},
      {read_position(), 20, kGood, {}, position(9)},
      {space(1, 1), 0, kCheck, sense_is{0x48, 0x00, 0x05, 1}},
      {space(0, -1), 0, kGood, {}}, {read6(85), 85, kGood, {}, record(8, 85)}}},
    {"SpaceFilemarksBothWays", kSpaceTape, "",
     {{space(1, 2), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(7)},
      {space(1, -1), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(6)},
      {space(1, -1), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(2)},
      {space(1, 4), 0, kCheck, sense_is{0x48, 0x00, 0x05, 1}},
      {read_position(), 20, kGood, {}, position(9)},
      {locate(6), 0, kGood, {}},
      {space(1, -2), 0, kCheck, sense_is{0x40, 0x00, 0x04, neg(1)}},
      {read_position(), 20, kGood, {}, position(0, true)}}},
    {"SpaceToTheEndOfData", kSpaceTape, "",
     {{space(3, 0), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(9)},
      {read6(100), 100, kCheck, sense_is{0x48, 0x00, 0x05, 100}},
      {space(0, -1), 0, kGood, {}}, {read6(85), 85, kGood, {}, record(8, 85)}}},
    {"SpaceCountsAtTheirLimits", kSpaceTape, "",
     {{space(0, -8388608), 0, kCheck, sense_is{0x40, 0x00, 0x04, neg(8388608)}},
      {space(0, 8388607), 0, kCheck, sense_is{0x80, 0x00, 0x01, 8388605}},
      {space(1, 8388607), 0, kCheck, sense_is{0x48, 0x00, 0x05, 8388605}}}},
    {"SpaceZeroCountDoesNothing", kSpaceTape, "",
     {{space(0, 0), 0, kGood, {}}, {space(1, 0), 0, kGood, {}},
      {read_position(), 20, kGood, {}, position(0, true)}}},
    {"SpaceCodesWithoutSupportAreIllegal", kSpaceTape, "",
     {{space(2, 1), 0, kCheck, sense_is{0x05, 0x24, 0x00}}, {space(4, 1), 0, kCheck, sense_is{0x05, 0x24, 0x00}},
      {read_position(), 20, kGood, {}, position(0, true)}}},
    {"LocateGoesToAnyPosition", kSpaceTape, "",
     {{locate(8), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(8)},
      {read6(85), 85, kGood, {}, record(8, 85)},
      {locate(3), 0, kGood, {}}, {read6(82), 82, kGood, {}, record(3, 82)},
      {locate(2, 0x01), 0, kGood, {}},  // IMMED
      {read6(100), 100, kCheck, sense_is{0x80}},
      {locate(0), 0, kGood, {}}, {read_position(), 20, kGood, {}, position(0, true)},
      {locate(9), 0, kGood, {}}, {read6(100), 100, kCheck, sense_is{0x48, 0x00, 0x05}}}},
    {"LocateBeyondTheEndOfData", kSpaceTape, "",
     {{locate(10), 0, kCheck, sense_is{0x48, 0x00, 0x05}}, {read_position(), 20, kGood, {}, position(9)},
      {locate(0xFFFFFFFF), 0, kCheck, sense_is{0x48, 0x00, 0x05}}}},
    {"LocateTakesBlockAddressesOnly", kSpaceTape, "",
     {{locate(1, 0x04), 0, kCheck, sense_is{0x05, 0x24, 0x00}}, {locate(1, 0x02), 0, kCheck, sense_is{0x05, 0x24}},
      {read_position(), 20, kGood, {}, position(0, true)}}},
    {"LocateAcrossManyBlocks", "5000x1 5000x2 tm 3", "",
     {{locate(8193), 0, kGood, {}}, {read6(2), 2, kGood, {}, record(8193, 2)},
      {locate(4095), 0, kGood, {}}, {read6(1), 1, kGood, {}, record(4095, 1)},
      {locate(4096), 0, kGood, {}}, {read6(1), 1, kGood, {}, record(4096, 1)},
      {locate(10001), 0, kGood, {}}, {read6(3), 3, kGood, {}, record(10001, 3)},
      {space(0, -2), 0, kCheck, sense_is{0x80, 0x00, 0x01, neg(1)}},
      {read_position(), 20, kGood, {}, position(10000)}}},
    {"SpaceAndLocateNeedATape", nullptr, "",
     {{space(0, 1), 0, kCheck, sense_is{0x02, 0x3A, 0x00}}, {locate(1), 0, kCheck, sense_is{0x02, 0x3A, 0x00}}}},

    // The drive's block limits need no tape.
    {"BlockLimitsByDefault", nullptr, "",
     {{read_block_limits(), 8, kGood, {}, then_untouched({0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, 2)}}},
    {"BlockLimitsAsConfigured", "80", "block-limits 0x10000 512",
     {{read_block_limits(), 8, kGood, {}, then_untouched({0x00, 0x01, 0x00, 0x00, 0x02, 0x00}, 2)}}},

    // Vital product data.
    {"VpdPages", "80", "disk 1",
     {{inquiry_page(0x00), 255, kGood, {}, then_untouched({0x01, 0x00, 0x00, 0x02, 0x00, 0x80})},
      {inquiry_page(0x80), 255, kGood, {},
       then_untouched({0x01, 0x80, 0x00, 0x08, 'S', 'I', 'M', '0', '0', 'T', '0', '0'})},
      {inquiry_page(0x80, 6), 255, kGood, {}, then_untouched({0x01, 0x80, 0x00, 0x08, 'S', 'I'})},
      {inquiry_page(0x83), 255, kCheck, sense_is{0x05, 0x24, 0x00}},
      {{0x12, 0x00, 0x80, 0, 255, 0}, 255, kCheck, sense_is{0x05, 0x24, 0x00}},  // a page without EVPD
      {inquiry_page(0x00), 255, kGood, {}, then_untouched({0x00, 0x00, 0x00, 0x02, 0x00, 0x80}), 1}}},
    {"VpdSerialFromTheSerialLine", "80", "serial \"DEMO2\"\ndisk 1\nunit-serial \"HU 1234-567890\"",
     {{inquiry_page(0x80), 255, kGood, {},
       then_untouched({0x01, 0x80, 0x00, 0x08, 'D', 'E', 'M', 'O', '2', ' ', ' ', ' '})},
      {inquiry_page(0x80), 255, kGood, {},
       then_untouched({0x00, 0x80, 0x00, 14, 'H', 'U', ' ', '1', '2', '3', '4', '-', '5', '6', '7', '8', '9', '0'}),
       1}}},
    {"VpdRefused", "80", "evpd none",
     {{inquiry_page(0x00), 255, kCheck, sense_is{0x05, 0x24, 0x00}},
      {inquiry_page(0x80), 255, kCheck, sense_is{0x05, 0x24, 0x00}}}},

    {"PositionUnknown", "80 80", "read-position bpu",
     {{read_position(), 20, kGood, {}, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {read6(80), 80, kGood, {}}, {read6(80), 80, kGood, {}, record(1, 80)},
      {read_position(), 20, kGood, {}, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},

    // Faults of a READ.
    {"RecoveredAtTwoBlocks", "80 80 80", "recovered at 0\nrecovered at 2",
     {{read6(80), 80, kCheck, sense_is{0x01, 0x17, 0x01}}, {read6(80), 80, kGood, {}},
      {read6(80), 80, kCheck, sense_is{0x01, 0x17, 0x01}, record(2, 80)}}},
    {"ShortTransferSaysTheWholeBlockArrived", "100 100 200", "short at 0 10\nshort at 2 50 once",
     {{read6(100), 100, kGood, {}, then_untouched(record(0, 10))},
      {rewind(), 0, kGood, {}},
      {read6(100), 100, kGood, {}, then_untouched(record(0, 10))},  // every time
      {read6(100), 100, kGood, {}, record(1, 100)},
      {read6(100), 100, kCheck, sense_is{0x20, 0, 0, neg(100)}, then_untouched(record(2, 50))},
      {space(0, -1), 0, kGood, {}},
      {read6(100), 100, kCheck, sense_is{0x20, 0, 0, neg(100)}, record(2, 100)},  // once only
      {read_position(), 20, kGood, {}, position(3)}}},
    {"ReadSenseAsChosen", "100 tm 100 100",
     "read-sense at 0 ili+eom -20\nread-sense at 1 filemark none 3 0x11 2\n"
     "read-sense at 3 none 0x7FFFFFFF 0xB 0x47\nread-sense at 4 eom 5 8 0 5",
     {{read6(80), 84, kCheck, sense_is{0x60, 0, 0, neg(20)}, then_untouched(record(0, 80))},
      {read6(80), 80, kCheck, sense_is{0x83, 0x11, 0x02}},
      {request_sense(), 18, kGood, {}, sense_bytes(0x83, 0, 0x11, 0x02)},  // VALID clear
      {read_position(), 20, kGood, {}, position(2)},
      {read6(100), 100, kGood, {}, record(2, 100)},
      {read6(200), 200, kCheck, sense_is{0x0B, 0x47, 0x00, 0x7FFFFFFF}, then_untouched(record(3, 100))},
      {read6(100), 100, kCheck, sense_is{0x48, 0x00, 0x05, 5}},  // at the end of data
      {read_position(), 20, kGood, {}, position(4)}}},
    {"MarginalBlockReadsAfterItsFailures", "100 100 100", "marginal at 1 2",
     {{read6(100), 100, kGood, {}},
      {read6(100), 100, kCheck, sense_is{0x03, 0x11, 0x00, 100}, then_untouched({}, 100)},
      {read_position(), 20, kGood, {}, position(2)},  // passed, as an unreadable block is
      {space(0, -1), 0, kGood, {}},
      {read6(100), 100, kCheck, sense_is{0x03, 0x11, 0x00, 100}},
      {space(0, -1), 0, kGood, {}},
      {read6(100), 100, kGood, {}, record(1, 100)},
      {rewind(), 0, kGood, {}}, {read6(100), 100, kGood, {}},
      {read6(100), 100, kGood, {}, record(1, 100)}}},
    {"UnstableBlockDiffersAfterTheFirstRead", "4 4", "unstable at 0",
     {{read6(4), 4, kGood, {}, record(0, 4)},
      {space(0, -1), 0, kGood, {}}, {read6(4), 4, kGood, {}, flipped(record(0, 4), 0)},
      {rewind(), 0, kGood, {}}, {read6(4), 4, kGood, {}, flipped(record(0, 4), 1)},
      {read6(4), 4, kGood, {}, record(1, 4)}, {space(0, -1), 0, kGood, {}},
      {read6(4), 4, kGood, {}, record(1, 4)}}},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of drive_case.
// Without it a failing case would be printed as a dump of the object's raw bytes.
void PrintTo(const drive_case& c, std::ostream* os) { *os << c.name; }

// Has no members because the test body builds the directory and bus itself, which keeps each
// case's drive apart from the others.
class Drive : public ::testing::TestWithParam<drive_case> {};

// Turns the case into files, loads them, then plays the steps one after another on the same bus.
// Failing to load ends the case at once; a wrong answer mostly does not.
TEST_P(Drive, AnswersTheSequence) {
    const drive_case& c = GetParam();
    temp_dir dir;
    std::string bus_text = "tape 0";
    // With nullptr the line stays "tape 0", which leaves a drive without a tape. Otherwise the
    // path that make_tape returns follows on the same line.
    if (c.tape) bus_text += " " + make_tape(dir / "t.tap", c.tape);
    // settings must not be nullptr, as a std::string is built from it. An empty string merely adds
    // a blank line to the bus file.
    bus_text += "\n" + std::string(c.settings) + "\n";
    write_file(dir / "bus", bus_text);
    // Declared after dir, so it is destroyed first and does not outlive the directory its files
    // are in.
    bus b;
    std::string error;
    // The / binds tighter than the +, so the path is joined before "sim:" goes in front. ASSERT
    // stops here because each later check would fail for the same reason, and error tells which
    // line or file was refused.
    ASSERT_TRUE(b.load("sim:" + dir / "bus", &error)) << error;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const step& s = c.steps[i];
        // Counts from 1, so the number matches the step's place in the table row. The trace lasts
        // for one turn of the loop and is attached to each failure within it.
        SCOPED_TRACE("step " + std::to_string(i + 1) + ", opcode " + std::to_string(s.cdb[0]));
        // The last argument is 8 for a step with a data buffer and 0 for commands such as REWIND
        // or SPACE that transfer nothing.
        reply r = b.run(0, s.target, s.cdb, s.len, s.len ? 8 : 0);
        // EXPECT lets the sequence run on after a mismatch. As the steps build on each other, one
        // wrong answer can cause more further down, so start from the first step reported.
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.rc, s.status == 1 ? 0 : -1);
        if (s.sense) {
            // The mask removes VALID, so 0x70 and 0xF0 both pass. A case that needs VALID to be
            // clear has to fetch the sense with REQUEST SENSE and compare byte 0, as
            // ReadSenseAsChosen does.
            EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
            EXPECT_EQ(r.sense[2], s.sense->byte2);
            // Additional length: 10 bytes follow byte 7, which makes the 18 bytes of sense that
            // reach past ASC and ASCQ.
            EXPECT_EQ(r.sense[7], 10);
            // Tested against zero rather than for truth, because ASC 0x00 is a real expectation,
            // as in the 0x00, 0x05 pair for the end of data.
            if (s.sense->asc >= 0) {
                EXPECT_EQ(r.sense[12], s.sense->asc);
            }
            if (s.sense->ascq >= 0) {
                EXPECT_EQ(r.sense[13], s.sense->ascq);
            }
            // The information field means something only with VALID set, so an expected value
            // demands the bit first and the number second.
            if (s.sense->info) {
                EXPECT_TRUE(r.sense[0] & 0x80) << "VALID";
                EXPECT_EQ(r.info(), *s.sense->info);
            }
        } else {
            // All 24 bytes are compared with zero, so sense left over from an earlier step, or
            // given without need, fails a step that expects none.
            EXPECT_EQ(std::vector<std::uint8_t>(r.sense, r.sense + 24), std::vector<std::uint8_t>(24, 0));
        }
        // Guards the next line: with fewer reply bytes than expected ones, begin() plus the
        // expected size would run past the end of the buffer.
        ASSERT_LE(s.data.size(), r.data.size());
        // Compares a prefix only. Bytes beyond it matter only if the step lists them, which is
        // what then_untouched is for.
        EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + s.data.size()), s.data);
    }
}

// The last argument turns a case into the suffix of its test name. gtest wants these suffixes
// unique and free of spaces and punctuation, so keep to that when naming a new row.
INSTANTIATE_TEST_SUITE_P(Sim, Drive, ::testing::ValuesIn(kCases),
                         support::case_name());

}  // namespace
