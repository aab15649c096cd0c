// SPDX-License-Identifier: MIT
// The bus file: what a described bus looks like through the request layer,
// and how mistakes in the file are reported.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "manager/manager.h"
#include "manager/sim/bus_file.h"
#include "scsi/aspi.h"
#include "sim_fixture.h"
#include "tests/support/names.h"

using namespace simtest;

namespace {

// Sends one request for a whole target. The request block is shared by all callers: it is cleared
// first, so nothing from an earlier request survives, and the target is stored only afterwards,
// because clearing would wipe it. The answer stays in request_block() until the next post, so read
// it before posting again.
std::int16_t post(std::uint8_t command, std::uint8_t adapter, std::uint8_t target = 0) {
    clear_request();
    request_block()[srb::kDevTarget] = target;
    return aspi_post(request_block(), command, adapter, 0);
}

// Follows a bus file from its text to what a client of the request layer sees: first the adapter
// count and name, then the device types, then real commands. The indentation, the comment behind
// an image name and the quoted name with a blank in it are part of what is tested.
TEST(BusFile, DescribesAdaptersAndDevices) {
    temp_dir dir;
    make_tape(dir / "a.tap", "80 eom");
    write_file(dir / "bus",
               "# two adapters behind an image list\n"
               "adapter FIRST\n"
               "  disk 0\n"
               "  tape 3 a.tap        # relative to the bus file\n"
               "adapter \"SECOND BUS\"\n"
               "  processor 1\n"
               "  device 2 0x0C\n"
               "  tape 5\n");
    // Two entries joined by a semicolon make one bus. The image list becomes adapter 0, with its
    // tape at target 0, and the two adapters of the bus file follow as 1 and 2, hence the count of
    // 3 below. In these expressions the slash binds tighter than the plus, so each path is
    // complete before the prefix is added.
    bus b;
    std::string error;
    ASSERT_TRUE(b.load("sim:" + make_tape(dir / "z.tap", "") + ";sim:" + dir / "bus", &error)) << error;
    ASSERT_EQ(post(srb::kHostAdapterInquiry, 0), 0);
    EXPECT_EQ(request_block()[srb::kInqAdapterCount], 3);
    ASSERT_EQ(post(srb::kHostAdapterInquiry, 2), 0);
    // The name field is 16 bytes wide, padded with blanks and not ended by a zero, so it is
    // compared by length: 10 characters of SECOND BUS and 6 blanks.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request_block()) + srb::kInqAdapterName, 16), "SECOND BUS      ");

    // A type of 0 or more is the device type code expected in the answer. The value -1 means the
    // adapter exists but holds nothing at that target, and -2 means there is no such adapter;
    // adapter 3 is the first number past the end. Type 0x0C checks that a generic device line
    // passes its number through.
    struct { std::uint8_t adapter, target; int type; } expect[] = {
        {0, 0, 1}, {0, 1, -1}, {1, 0, 0}, {1, 3, 1}, {1, 4, -1}, {2, 1, 3}, {2, 2, 0x0C}, {2, 5, 1}, {3, 0, -2}};
    for (const auto& e : expect) {
        SCOPED_TRACE(std::to_string(e.adapter) + ":" + std::to_string(e.target));
        std::int16_t rc = post(srb::kGetDeviceType, e.adapter, e.target);
        if (e.type >= 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(request_block()[srb::kDevType], e.type);
        } else {
            // For the two failures the cause is read from the status in the request block, not
            // from the return value of the post.
            EXPECT_EQ(request_status(request_block()), e.type == -1 ? srb::kNoDevice : srb::kInvalidAdapter);
        }
    }
    // Default serial numbers name adapter and target; the image was found.
    reply r = b.run(1, 3, inquiry(), 148, 8);
    EXPECT_EQ(std::string(r.data.begin() + 36, r.data.begin() + 44), "SIM01T03");
    // The image is named without a directory in the bus file, so this read succeeds only if the
    // name was resolved against the directory of the bus file and not the working directory of the
    // test.
    EXPECT_EQ(b.run(1, 3, read6(80), 80, 8).status, srb::kComplete);
    // A tape drive without an image has no tape.
    EXPECT_EQ(b.run(2, 5, tur(), 0).sense[12], 0x3A);
}

// Loads the demo file from the source tree instead of a copy made here, so editing the demo can
// break this test. It relies on a drive at target 4 and on a tape at target 2 whose first record
// has 80 bytes.
TEST(BusFile, DemoBusLoads) {
    bus b;
    std::string error;
    ASSERT_TRUE(b.load("sim:" + std::string(S2T_SOURCE_DIR) + "/demo/demo.bus", &error)) << error;
    reply r = b.run(0, 4, inquiry(), 148, 8);
    // Bytes 8 to 31 of the INQUIRY data are the vendor in 8 bytes followed by the product in 16,
    // each padded with blanks.
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 32), "EXABYTE EXB-8200        ");
    // The information field holds the length asked for less the length found: 100 - 80 = 20. That
    // identifies the record's size without comparing its contents.
    EXPECT_EQ(b.run(0, 2, read6(100), 100, 8).info(), 20u);  // the demo tape's label record
}

// One faulty bus file and the complaint it must raise. The text is a std::string and not a literal
// pointer because some cases build lines of a million characters.
struct error_case {
    const char* name;
    std::string text;
    std::string message;  // after "PATH:"
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// type. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

class BusFileError : public ::testing::TestWithParam<error_case> {};

// Each case writes its text to a fresh file and loads it through the same entry point a SCSIMGR
// argument uses, so the test covers the wrapping of the message as well as the parser.
TEST_P(BusFileError, NamesFileAndLine) {
    temp_dir dir;
    const std::string path = dir / "bus";
    write_file(path, GetParam().text);
    scsimgr::adapter_list list;
    std::string error;
    EXPECT_FALSE(scsimgr::load("sim:" + path, list, error));
    // The whole message is compared, so any change of wording must be made here too. It has three
    // layers: the entry's number and quoted text, the path of the bus file, and the parser's
    // message, which begins with the line number. A fault of the file as a whole has no line,
    // which is why the message of the Empty case begins with a blank.
    EXPECT_EQ(error, "entry 0 (\"sim:" + path + "\"): " + path + ":" + GetParam().message);
}

// Numeric limits are mostly tested one step past the end, such as target 16 or block length
// 16777216. Repeats are judged by value and not by spelling: sense at 5 and sense at 0x5 collide.
// They are also judged per setting and per argument, so recovered at 5 does not clash with sense
// at 5, nor does a plain latency with latency read, nor hang read with hang read 3. The line
// quoted in such a message is the one that gave the setting first, even with other lines between.
INSTANTIATE_TEST_SUITE_P(
    Sim, BusFileError,
    ::testing::Values(
        error_case{"UnknownKeyword", "# fine\n\nfrobnicate 3\n", "3: unknown keyword \"frobnicate\""},
        error_case{"SettingWithoutDevice", "adapter\nvendor X\n",
                   "2: vendor must follow a device line (tape, disk, cdrom, processor or device)"},
        error_case{"UnknownSetting", "tape 0\n  colour blue\n", "2: unknown setting \"colour\""},
        // A megabyte-long line is echoed by its start and its length.
        error_case{"LongLineIsEchoedCut", "tape 0\n" + std::string(1000000, 'x') + "\n",
                   "2: unknown setting \"" + std::string(60, 'x') + "...\" (1000000 bytes)"},
        error_case{"LongWordIsEchoedCut", "tape 0\nread-position " + std::string(1000000, 'y') + "\n",
                   "2: read-position takes scsi2, short, bpu or none, not \"" + std::string(60, 'y') +
                       "...\" (1000000 bytes)"},
        error_case{"TargetOutOfRange", "tape 16\n", "1: the target must be a number from 0 to 15, not \"16\""},
        error_case{"TargetTwice", "tape 0\ndisk 1\ntape 1\n", "3: target 1 already holds a device (line 2)"},
        error_case{"FieldTooLong", "tape 0\nvendor \"ABCDEFGHI\"\n",
                   "2: vendor holds at most 8 bytes, \"ABCDEFGHI\" has 9"},
        error_case{"OpenQuote", "tape 0\nserial \"abc\n", "2: a quoted word is not closed"},
        error_case{"BadEscape", "tape 0\nserial \"a\\qb\"\n", "2: unknown escape \\q in a quoted word"},
        error_case{"UnknownCommand", "tape 0\nfail eject\n",
                   "2: unknown command \"eject\"; known: test-unit-ready, rewind, request-sense, read, inquiry, "
                   "read-position, space, locate, read-block-limits, mode-sense, mode-select"},
        error_case{"BlockLengthRange", "tape 0\nblock-length 16777216\n",
                   "2: the block length must be a number from 0 to 16777215, not \"16777216\""},
        error_case{"BlockLengthTwice", "tape 0\nblock-length 512\nblock-length 1024\n",
                   "3: block-length: already given on line 2"},
        error_case{"FixedOnlyTakesNothing", "tape 0\nfixed-only yes\n", "2: usage: fixed-only"},
        error_case{"DensityRange", "tape 0\ndensity 256\n", "2: the density code must be a number from 0 to 255, not \"256\""},
        error_case{"BufferedModeRange", "tape 0\nbuffered-mode 8\n",
                   "2: the buffered mode must be a number from 0 to 7, not \"8\""},
        error_case{"ModeSelectWord", "tape 0\nmode-select none\n", "2: mode-select takes refuse, not \"none\""},
        error_case{"ModeSenseOnDisk", "disk 0\nmode-sense none\n", "2: mode-sense applies to tape drives only"},
        error_case{"HangBlockOnlyForRead", "tape 0\nhang rewind 3\n",
                   "2: only read takes a block number: hang read BLOCK"},
        error_case{"TapeSettingOnDisk", "disk 0\nnot-ready first 2\n", "2: not-ready applies to tape drives only"},
        error_case{"BadLatency", "tape 0\nlatency soon\n", "2: latency must be a number of seconds, not \"soon\""},
        error_case{"SenseKeyRange", "tape 0\nsense at 3 16\n",
                   "2: the sense key must be a number from 0 to 15, not \"16\""},
        error_case{"WrongArgumentCount", "tape 0\nrecovered 5\n", "2: usage: recovered at BLOCK"},
        error_case{"ClockTwice", "clock virtual\nclock real\n", "2: the clock is set twice"},
        error_case{"ClockWord", "clock fast\n", "1: usage: clock real, or clock virtual [START]"},
        error_case{"Empty", "# nothing here\n", " no adapter or device defined"},
        // The same fault twice would silently replace or shadow the first.
        error_case{"SenseTwiceForABlock", "tape 0\nsense at 5 3\nrecovered at 5\nsense at 0x5 4 0x44\n",
                   "4: sense at 5: already given on line 2"},
        error_case{"ShortTwiceForABlock", "tape 0\nshort at 1 10\nshort at 1 20 once\n",
                   "3: short at 1: already given on line 2"},
        error_case{"RecoveredTwiceForABlock", "tape 0\nrecovered at 7\nrecovered at 8\nrecovered at 7\n",
                   "4: recovered at 7: already given on line 2"},
        error_case{"ReadSenseTwiceForABlock", "tape 0\nread-sense at 2 ili 1\nread-sense at 2 eom 1\n",
                   "3: read-sense at 2: already given on line 2"},
        error_case{"MarginalTwiceForABlock", "tape 0\nmarginal at 2 1\nmarginal at 2 3\n",
                   "3: marginal at 2: already given on line 2"},
        error_case{"UnstableTwiceForABlock", "tape 0\nunstable at 9\nunstable at 9\n",
                   "3: unstable at 9: already given on line 2"},
        error_case{"HangReadTwiceForABlock", "tape 0\nhang read 3\nhang read\nhang read 3\n",
                   "4: hang read 3: already given on line 2"},
        error_case{"FailTwiceForACommand", "tape 0\nfail read\nfail rewind\nfail read 2\n",
                   "4: fail read: already given on line 2"},
        error_case{"LatencyTwiceForACommand", "tape 0\nlatency 1\nlatency read 1\nlatency read 2\n",
                   "4: latency read: already given on line 3"},
        error_case{"LatencyTwice", "tape 0\nlatency 1\nlatency 2\n", "3: latency: already given on line 2"},
        error_case{"NotReadyAtTwice", "tape 0\nnot-ready at 4\nnot-ready at 9\n",
                   "3: not-ready at: already given on line 2"},
        error_case{"ReadSenseFlags", "tape 0\nread-sense at 1 ili+fm 0\n",
                   "2: the flags are none, or filemark, eom and ili joined by '+', not \"ili+fm\""},
        error_case{"ReadSenseFlagTwice", "tape 0\nread-sense at 1 eom+eom 0\n",
                   "2: the flags are none, or filemark, eom and ili joined by '+', not \"eom+eom\""},
        error_case{"ReadSenseInformation", "tape 0\nread-sense at 1 ili 0x100000000\n",
                   "2: the information field must be a number from -2147483648 to 4294967295, or none, not "
                   "\"0x100000000\""},
        error_case{"ReadSenseNegativeInformation", "tape 0\nread-sense at 1 ili -2147483649\n",
                   "2: the information field must be a number from -2147483648 to 4294967295, or none, not "
                   "\"-2147483649\""},
        error_case{"ReadSenseUsage", "tape 0\nread-sense at 1 ili\n",
                   "2: usage: read-sense at BLOCK FLAGS INFO [KEY [ASC [ASCQ]]]"},
        error_case{"ShortUsage", "tape 0\nshort at 1 10 twice\n", "2: usage: short at BLOCK BYTES [once]"},
        error_case{"MarginalUsage", "tape 0\nmarginal at 3\n", "2: usage: marginal at BLOCK FAILURES"},
        error_case{"BlockLimitsOrder", "tape 0\nblock-limits 512 1024\n",
                   "2: the minimum block length 1024 is above the maximum 512"},
        error_case{"BlockLimitsRange", "tape 0\nblock-limits 16777216\n",
                   "2: the maximum block length must be a number from 0 to 16777215, not \"16777216\""},
        error_case{"BlockLimitsOnDisk", "disk 0\nblock-limits 512\n", "2: block-limits applies to tape drives only"},
        error_case{"EmptyUnitSerial", "disk 0\nunit-serial \"\"\n", "2: unit-serial holds 1 to 251 bytes, \"\" has 0"},
        error_case{"EvpdWord", "tape 0\nevpd all\n", "2: evpd takes serial or none, not \"all\""},
        error_case{"ReadPositionWord", "tape 0\nread-position long\n",
                   "2: read-position takes scsi2, short, bpu or none, not \"long\""},
        error_case{"AnsiRange", "tape 0\nansi 256\n", "2: INQUIRY byte 2 must be a number from 0 to 255, not \"256\""},
        error_case{"ResponseLengthRange", "disk 0\nresponse-length 4\n", "2: response-length must be from 5 to 255"},
        error_case{"FailTimesRange", "tape 0\nfail read 1000001\n",
                   "2: the number of failures must be a number from 0 to 1000000, not \"1000001\""},
        error_case{"UnitAttentionWord", "tape 0\nunit-attention load power\n",
                   "2: unit-attention takes load and/or reset, not \"power\""},
        error_case{"ResetPositionWord", "tape 0\nreset-position forget\n",
                   "2: reset-position takes keep or lose, not \"forget\""},
        error_case{"NotReadyWord", "tape 0\nnot-ready after 3\n",
                   "2: usage: not-ready first TESTS, or not-ready at BLOCK"},
        error_case{"UnstableWord", "tape 0\nunstable on 3\n", "2: usage: unstable at BLOCK"},
        error_case{"LoadingOnADisk", "disk 0\nloading 2\n", "2: loading applies to tape drives only"},
        // A changer's element lines are unknown to other devices.
        error_case{"ChangerSettingOnATape", "tape 0\nslot 1 a.tap\n", "2: unknown setting \"slot\""}),
    support::case_name());

// The counterpart of the repeat cases above: it keeps the check for repeats from becoming too
// strict. The same block under another setting, the same setting on another block, and the same
// lines on another device must all be accepted.
TEST(BusFile, SameFaultOnOtherBlocksAndDevicesIsNoRepeat) {
    sim::bus_config bus;
    std::string error;
    // The text is parsed directly, so neither a file nor an image has to exist; x.bus is only a
    // name handed to the parser. No adapter line is given, and the devices land in the first
    // adapter all the same.
    ASSERT_TRUE(sim::parse_bus_text("tape 0\nsense at 5 3\nrecovered at 5\nrecovered at 6\nfail read\n"
                                    "short at 5 1\nshort at 6 2 once\n"
                                    "tape 1\nsense at 5 3\nfail read\n",
                                    "x.bus", "", bus, error))
        << error;
    const auto& first = bus.adapters[0].devices[0];
    EXPECT_EQ(first.recovered_at, (std::set<std::uint64_t>{5, 6}));
    // The entries keep the order of the file: index 0 is the one for block 5, which applies every
    // time, and index 1 the one for block 6, which carries the word once.
    ASSERT_EQ(first.short_at.size(), 2u);
    EXPECT_FALSE(first.short_at[0].once);
    EXPECT_TRUE(first.short_at[1].once);
    // The second tape keeps a list of its own, so its sense at 5 is stored there and is not taken
    // for a repeat of the first tape's.
    EXPECT_EQ(bus.adapters[0].devices[1].sense_at.size(), 1u);
}

// Four loads that must fail, one after the other, into the same list. Only fragments of the
// messages are searched for here, since the prefix of the entry is checked elsewhere.
TEST(BusFileError, ImageProblemsNameImageAndLine) {
    temp_dir dir;
    write_file(dir / "bus", "disk 0\ntape 1 missing.tap\n");
    scsimgr::adapter_list list;
    std::string error;
    EXPECT_FALSE(scsimgr::load("sim:" + dir / "bus", list, error));
    // The message names the image by its full path first, then the system's reason, and last the
    // device line that asked for it. The image name was relative, so the directory of the bus file
    // must appear in front of it.
    EXPECT_NE(error.find(dir / "missing.tap: cannot open: No such file or directory (tape at " + dir / "bus:2)"),
              std::string::npos)
        << error;
    // A name that does not end in .tap is taken for a bus file, which is why the complaint speaks
    // of one.
    EXPECT_FALSE(scsimgr::load("sim:" + dir / "nobus", list, error));
    EXPECT_NE(error.find(dir / "nobus: cannot open the bus file"), std::string::npos) << error;
    // The image a.tap does not exist here either, yet the complaint is about notes.txt: the name
    // that does not fit the list is reported rather than the missing image.
    EXPECT_FALSE(scsimgr::load("sim:" + dir / "a.tap,notes.txt", list, error));
    EXPECT_NE(error.find("\"notes.txt\": every entry of an image list must be a .tap file"), std::string::npos)
        << error;
    EXPECT_FALSE(scsimgr::load("sim:", list, error));
    // None of the four failed loads may leave an adapter behind in the list.
    EXPECT_TRUE(list.empty());
}

// Files that never end, never deliver or hold no bytes are refused when the
// bus is loaded, whether named as the bus file, as an image or inside a bus
// file, instead of being waited on or read until memory runs out.
struct unusable_case {
    const char* name;
    // Makes what the case needs in `dir`; returns the SCSIMGR argument and the
    // message expected after the entry's prefix.
    std::pair<std::string, std::string> (*make)(const std::string& dir);
};

// Serves the same purpose as the overload for error_case: failures show the case's name.
void PrintTo(const unusable_case& c, std::ostream* os) { *os << c.name; }

// Makes a FIFO that nobody writes to, so a plain blocking open for reading would hang the test.
// The check is an EXPECT because a GoogleTest ASSERT returns without a value and cannot be used in
// a function that returns one.
std::string fifo(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
}

class UnusableFile : public ::testing::TestWithParam<unusable_case> {};

// A defect here may show as a hang or as growing memory and not as a failed comparison, because
// the sources include /dev/zero and FIFOs without a writer.
TEST_P(UnusableFile, IsRefusedAtLoadNamingFileAndCause) {
    const temp_dir dir;
    // The files are made inside the test and not when the cases are registered, because each case
    // needs its own directory. That directory must outlive the load, so it is held for the whole
    // test.
    auto [config, message] = GetParam().make(dir.path);
    scsimgr::adapter_list list;
    std::string error;
    EXPECT_FALSE(scsimgr::load("sim:" + config, list, error));
    // The entry number stays 0 even when the config is a list of two images: a comma separates
    // images within one entry, a semicolon separates entries.
    EXPECT_EQ(error, "entry 0 (\"sim:" + config + "\"): " + message);
    EXPECT_TRUE(list.empty());
}

// The first four cases name the object as the bus file, the next two as an image in a list, and
// the last two inside a bus file. The wording differs accordingly: only the first group mentions
// the bus file, and only the last adds the line of the device.
INSTANTIATE_TEST_SUITE_P(
    Sim, UnusableFile,
    ::testing::Values(
        unusable_case{"DeviceAsBusFile",
                      [](const std::string&) {
                          // The pair's types are spelled out because two literals would deduce a
                          // pair of pointers, and the lambda would then not convert to the
                          // function pointer in unusable_case, which requires exactly this return
                          // type.
                          return std::pair<std::string, std::string>(
                              "/dev/zero", "/dev/zero: the bus file is not a regular file (a character device)");
                      }},
        unusable_case{"DirectoryAsBusFile",
                      [](const std::string& dir) {
                          return std::pair(dir, dir + ": the bus file is not a regular file (a directory)");
                      }},
        unusable_case{"FifoAsBusFile",
                      [](const std::string& dir) {
                          auto path = fifo(dir + "/bus");
                          return std::pair(path, path + ": the bus file is not a regular file (a FIFO)");
                      }},
        unusable_case{"HugeBusFile",
                      [](const std::string& dir) {
                          auto path = dir + "/tape.img";
                          // The file must exist before truncate can extend it.
                          write_file(path, "");
                          // Extends the file to one byte over the limit without writing data: 1 <<
                          // 20 is 1048576, so the size is 1048577.
                          EXPECT_EQ(::truncate(path.c_str(), (1 << 20) + 1), 0);
                          return std::pair(path, path + ": too large for a bus file (1048577 bytes, at most 1048576)");
                      }},
        unusable_case{"FifoAsImage",
                      [](const std::string& dir) {
                          // The ending .tap makes the loader treat the name as an image and not as
                          // a bus file.
                          auto path = fifo(dir + "/pipe.tap");
                          return std::pair(path, path + ": not a regular file (a FIFO)");
                      }},
        unusable_case{"DirectoryAsImage",
                      [](const std::string& dir) {
                          auto path = dir + "/dir.tap";
                          std::filesystem::create_directory(path);
                          // The first image is good, so the message must name the second one and
                          // the load must fail as a whole.
                          return std::pair(make_tape(dir + "/fine.tap", "80") + "," + path,
                                           path + ": not a regular file (a directory)");
                      }},
        unusable_case{"DeviceInBusFile",
                      [](const std::string& dir) {
                          // An absolute image name is used as it stands, without the directory of
                          // the bus file in front.
                          write_file(dir + "/bus", "tape 0\ntape 1 /dev/zero\n");
                          return std::pair(dir + "/bus", "/dev/zero: not a regular file (a character device) (tape at " +
                                                             dir + "/bus:2)");
                      }},
        unusable_case{"FifoInBusFile",
                      [](const std::string& dir) {
                          fifo(dir + "/pipe");
                          // The name has no .tap ending, which a device line does not demand, so
                          // the refusal comes from the kind of file. Being relative, it is
                          // reported with the directory in front.
                          write_file(dir + "/bus", "tape 3 pipe\n");
                          return std::pair(dir + "/bus",
                                           dir + "/pipe: not a regular file (a FIFO) (tape at " + dir + "/bus:1)");
                      }}),
    support::case_name());

// The trace is compared as a whole, so it also shows that loading the bus adds no lines of its
// own. The name trace.txt is relative and the file appears beside the bus file.
TEST(BusFile, TraceFileRecordsEveryRequest) {
    temp_dir dir;
    write_file(dir / "bus", "trace trace.txt\ntape 2 " + make_tape(dir / "t.tap", "80") + "\n");
    {
        // The inner scope destroys the bus before the trace is read, so the comparison does not
        // depend on what has reached the file while the bus is still alive.
        bus b;
        ASSERT_TRUE(b.load("sim:" + dir / "bus"));
        // Asks for 100 bytes (0x64 in the fifth CDB byte) of a record of 80. The mismatch ends in
        // status 04, an error, so the trace shows a failed request beside the good one that
        // follows with status 01.
        b.run(0, 2, read6(100), 100, 8);
        b.run(0, 2, read_position(), 20, 8);
    }
    EXPECT_EQ(read_file(dir / "trace.txt"),
              "ha=0 target=2 exec cdb=08.00.00.00.64.00 flags=08 len=100 status=04\n"
              "ha=0 target=2 exec cdb=34.00.00.00.00.00.00.00.00.00 flags=08 len=20 status=01\n");
}

}  // namespace
