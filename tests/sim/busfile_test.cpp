// The bus file: what a described bus looks like through the request layer,
// and how mistakes in the file are reported.
#include <gtest/gtest.h>

#include <cstring>

#include "manager/manager.h"
#include "manager/sim/bus_file.h"
#include "scsi/aspi.h"
#include "sim_fixture.h"
#include "tests/support/names.h"

using namespace simtest;

namespace {

std::int16_t post(std::uint8_t command, std::uint8_t adapter, std::uint8_t target = 0) {
    clear_request();
    shared_request[srb::kDevTarget] = target;
    return aspi_post(shared_request, command, adapter, 0);
}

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
    bus b;
    std::string error;
    ASSERT_TRUE(b.load("sim:" + make_tape(dir / "z.tap", "") + ";sim:" + dir / "bus", &error)) << error;
    ASSERT_EQ(post(srb::kHostAdapterInquiry, 0), 0);
    EXPECT_EQ(shared_request[srb::kInqAdapterCount], 3);
    ASSERT_EQ(post(srb::kHostAdapterInquiry, 2), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(shared_request) + srb::kInqAdapterName, 16), "SECOND BUS      ");

    struct { std::uint8_t adapter, target; int type; } expect[] = {
        {0, 0, 1}, {0, 1, -1}, {1, 0, 0}, {1, 3, 1}, {1, 4, -1}, {2, 1, 3}, {2, 2, 0x0C}, {2, 5, 1}, {3, 0, -2}};
    for (const auto& e : expect) {
        SCOPED_TRACE(std::to_string(e.adapter) + ":" + std::to_string(e.target));
        std::int16_t rc = post(srb::kGetDeviceType, e.adapter, e.target);
        if (e.type >= 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(shared_request[srb::kDevType], e.type);
        } else {
            EXPECT_EQ(request_status(shared_request), e.type == -1 ? srb::kNoDevice : srb::kInvalidAdapter);
        }
    }
    // Default serial numbers name adapter and target; the image was found.
    reply r = b.run(1, 3, inquiry(), 148, 8);
    EXPECT_EQ(std::string(r.data.begin() + 36, r.data.begin() + 44), "SIM01T03");
    EXPECT_EQ(b.run(1, 3, read6(80), 80, 8).status, srb::kComplete);
    // A tape drive without an image has no tape.
    EXPECT_EQ(b.run(2, 5, tur(), 0).sense[12], 0x3A);
}

TEST(BusFile, DemoBusLoads) {
    bus b;
    std::string error;
    ASSERT_TRUE(b.load("sim:" + std::string(S2T_SOURCE_DIR) + "/demo/demo.bus", &error)) << error;
    reply r = b.run(0, 4, inquiry(), 148, 8);
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 32), "EXABYTE EXB-8200        ");
    EXPECT_EQ(b.run(0, 2, read6(100), 100, 8).info(), 20u);  // the demo tape's label record
}

struct error_case {
    const char* name;
    const char* text;
    const char* message;  // after "PATH:"
};

void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

class BusFileError : public ::testing::TestWithParam<error_case> {};

TEST_P(BusFileError, NamesFileAndLine) {
    temp_dir dir;
    const std::string path = dir / "bus";
    write_file(path, GetParam().text);
    scsimgr::adapter_list list;
    std::string error;
    EXPECT_FALSE(scsimgr::load("sim:" + path, list, error));
    EXPECT_EQ(error, "entry 0 (\"sim:" + path + "\"): " + path + ":" + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, BusFileError,
    ::testing::Values(
        error_case{"UnknownKeyword", "# fine\n\nfrobnicate 3\n", "3: unknown keyword \"frobnicate\""},
        error_case{"SettingWithoutDevice", "adapter\nvendor X\n",
                   "2: vendor must follow a device line (tape, disk, cdrom, processor or device)"},
        error_case{"UnknownSetting", "tape 0\n  colour blue\n", "2: unknown setting \"colour\""},
        error_case{"TargetOutOfRange", "tape 16\n", "1: the target must be a number from 0 to 15, not \"16\""},
        error_case{"TargetTwice", "tape 0\ndisk 1\ntape 1\n", "3: target 1 already holds a device (line 2)"},
        error_case{"FieldTooLong", "tape 0\nvendor \"ABCDEFGHI\"\n",
                   "2: vendor holds at most 8 bytes, \"ABCDEFGHI\" has 9"},
        error_case{"OpenQuote", "tape 0\nserial \"abc\n", "2: a quoted word is not closed"},
        error_case{"BadEscape", "tape 0\nserial \"a\\qb\"\n", "2: unknown escape \\q in a quoted word"},
        error_case{"UnknownCommand", "tape 0\nfail eject\n",
                   "2: unknown command \"eject\"; known: test-unit-ready, rewind, request-sense, read, inquiry, "
                   "read-position"},
        error_case{"HangBlockOnlyForRead", "tape 0\nhang rewind 3\n",
                   "2: only read takes a block number: hang read BLOCK"},
        error_case{"TapeSettingOnDisk", "disk 0\nnot-ready first 2\n", "2: not-ready applies to tape drives only"},
        error_case{"BadLatency", "tape 0\nlatency soon\n", "2: latency must be a number of seconds, not \"soon\""},
        error_case{"SenseKeyRange", "tape 0\nsense at 3 16\n",
                   "2: the sense key must be a number from 0 to 15, not \"16\""},
        error_case{"WrongArgumentCount", "tape 0\nrecovered 5\n", "2: usage: recovered at BLOCK"},
        error_case{"ClockTwice", "clock virtual\nclock real\n", "2: the clock is set twice"},
        error_case{"ClockWord", "clock fast\n", "1: usage: clock real, or clock virtual [START]"},
        error_case{"Empty", "# nothing here\n", " no adapter or device defined"}),
    support::case_name());

TEST(BusFileError, ImageProblemsNameImageAndLine) {
    temp_dir dir;
    write_file(dir / "bus", "disk 0\ntape 1 missing.tap\n");
    scsimgr::adapter_list list;
    std::string error;
    EXPECT_FALSE(scsimgr::load("sim:" + dir / "bus", list, error));
    EXPECT_NE(error.find(dir / "missing.tap: cannot open: No such file or directory (tape at " + dir / "bus:2)"),
              std::string::npos)
        << error;
    EXPECT_FALSE(scsimgr::load("sim:" + dir / "nobus", list, error));
    EXPECT_NE(error.find(dir / "nobus: cannot open the bus file"), std::string::npos) << error;
    EXPECT_FALSE(scsimgr::load("sim:" + dir / "a.tap,notes.txt", list, error));
    EXPECT_NE(error.find("\"notes.txt\": every entry of an image list must be a .tap file"), std::string::npos)
        << error;
    EXPECT_FALSE(scsimgr::load("sim:", list, error));
    EXPECT_TRUE(list.empty());
}

TEST(BusFile, TraceFileRecordsEveryRequest) {
    temp_dir dir;
    write_file(dir / "bus", "trace trace.txt\ntape 2 " + make_tape(dir / "t.tap", "80") + "\n");
    {
        bus b;
        ASSERT_TRUE(b.load("sim:" + dir / "bus"));
        b.run(0, 2, read6(100), 100, 8);
        b.run(0, 2, read_position(), 20, 8);
    }
    EXPECT_EQ(read_file(dir / "trace.txt"),
              "ha=0 target=2 exec cdb=08.00.00.00.64.00 flags=08 len=100 status=04\n"
              "ha=0 target=2 exec cdb=34.00.00.00.00.00.00.00.00.00 flags=08 len=20 status=01\n");
}

}  // namespace
