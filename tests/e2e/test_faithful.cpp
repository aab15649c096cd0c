// SPDX-License-Identifier: MIT
// Faithful data: every record of the image holds the bytes the drive
// delivered for that block, or is an error record of what arrived and zeros
// that the log names.  Driven by emulated drives that lose bytes, send odd
// sense data or hold blocks longer than the usual request.
#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;

namespace {

struct faithful_case {
    const char* name;
    const char* tape;              // an mktap description
    std::string faults;            // bus-file lines for the drive
    std::string events;            // a stretch the log must hold
    std::string listing;           // describe_image of the copy
    // Per copied record: the source record it must equal, or -1 when it is
    // an error record that must hold `kept` bytes of source record `from`
    // and zeros behind them.
    std::vector<int> same_as;
    int from = -1;
    std::size_t kept = 0;
};

class FaithfulCopy : public testing::TestWithParam<faithful_case> {};

TEST_P(FaithfulCopy, RecordsHoldOnlyWhatTheDriveDelivered) {
    const faithful_case& c = GetParam();
    temp_dir dir;
    const std::string source = tape_image(c.tape);
    write_file(dir / "src.tap", source);
    write_file(dir / "bus", "tape 0 src.tap\n" + c.faults);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string image = read_file(dir / "T.TAP");
    EXPECT_EQ(item_list(image), c.listing);
    const std::string log = readable_log(read_file(dir / "T.LOG"));
    EXPECT_NE(log.find(c.events), std::string::npos) << log;

    const std::vector<std::string> want = record_data(source);
    const std::vector<std::string> got = record_data(image);
    ASSERT_EQ(got.size(), c.same_as.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (c.same_as[i] >= 0) {
            EXPECT_TRUE(got[i] == want[std::size_t(c.same_as[i])]) << "record " << i;
            continue;
        }
        const std::string& block = want[std::size_t(c.from)];
        EXPECT_EQ(got[i].substr(0, c.kept), block.substr(0, c.kept)) << "record " << i;
        EXPECT_EQ(got[i].substr(c.kept), std::string(got[i].size() - c.kept, '\0')) << "record " << i;
    }
}

const char kShortTape[] = "512 40000 512 eom";

const faithful_case kCases[] = {
    {"ShortTransferOnceIsReadAgain", kShortTape, "short at 1 1000 once\n",
     "1 x 512 bytes\n\nBlock at 2 read again: 1000 of 40000 bytes had arrived\n1 x 40000 bytes\n1 x 512 bytes\n",
     "data 512\ndata 40000\ndata 512\nend of medium\n", {0, 1, 2}},
    {"ShortTransferAlwaysIsAnErrorRecord", kShortTape, "short at 1 1000\n",
     "1 x 512 bytes\n\nBlock at 2 could not be read whole: 1000 of 40000 bytes arrived -- kept as an error record\n"
     "1 x 512 bytes\n",
     "data 512\nbad 40000\ndata 512\nend of medium\n", {0, -1, 2}, 1, 1000},
    {"FullBlockShortTransferIsReadAgain", "65000 40000 eom",
     "short at 0 25000 once\n", "\nBlock at 1 read again: 25000 of 65000 bytes had arrived\n",
     "data 65000\ndata 40000\nend of medium\n", {0, 1}},
    {"MediumErrorAfterARunHoldsZeros",
     "3x512 bad:512 512 eom", "",
     "3 x 512 bytes\n\nMedium error hit at block 4\n1 x 512 bytes\n",
     "data 512\ndata 512\ndata 512\nbad 512\ndata 512\nend of medium\n", {0, 1, 2, -1, 4}, 3, 0},
    // Without ILI, a valid information field is the residue of the request.
    {"ResidueWithoutIliGivesTheLength", kShortTape, "read-sense at 1 eom 25000\n", "1 x 512 bytes\n1 x 40000 bytes\n",
     "data 512\ndata 40000\ndata 512\nend of medium\n", {0, 1, 2}},
    {"LengthTheTransferDoesNotBearOutIsNotTrusted", kShortTape, "read-sense at 1 eom none\n",
     "\nBlock at 2 could not be read whole: 40000 of 65000 bytes arrived -- kept as an error record\n",
     "data 512\nbad 65000\ndata 512\nend of medium\n", {0, -1, 2}, 1, 40000},
    {"BlocksLongerThanTheRequestAreKeptWhole",
     "100 65536 262144 40000 eom", "",
     "1 x 100 bytes\n\nBlock of 65536 bytes at block 2 read whole; blocks up to that length are read from here\n"
     "1 x 65536 bytes\n\nBlock of 262144 bytes at block 3 read whole; blocks up to that length are read from here\n"
     "1 x 262144 bytes\n1 x 40000 bytes\n",
     "data 100\ndata 65536\ndata 262144\ndata 40000\nend of medium\n", {0, 1, 2, 3}},
    {"LongestBlockOfTheFormat", "80 16777215 80 eom", "",
     "1 x 16777215 bytes\n1 x 80 bytes\n", "data 80\ndata 16777215\ndata 80\nend of medium\n", {0, 1, 2}},
    // A drive that says it reads nothing longer keeps today's truncation.
    {"BeyondTheDrivesLimitIsTruncatedAndSaid", "100 70000 eom",
     "block-limits 65000\n", "\nBlock of 70000 bytes truncated to 65000 bytes at block 2\n",
     "data 100\ndata 65000\nend of medium\n", {0, -1}, 1, 65000},
    {"TruncatedAtTheDrivesLimitNotTheRequest", "100 150000 eom",
     "block-limits 100000\n", "\nBlock of 150000 bytes truncated to 100000 bytes at block 2\n",
     "data 100\ndata 100000\nend of medium\n", {0, -1}, 1, 100000},
    // An over-long block of which nothing arrived (tgt sends no data then):
    // the buffer's older bytes must not become the record.
    {"TruncatedBlockThatSentNothingHoldsZeros", "100 70000 eom",
     "block-limits 65000\nshort at 1 0\n",
     "\nBlock at 2 could not be read whole: 0 of 70000 bytes arrived -- kept as an error record\n",
     "data 100\nbad 65000\nend of medium\n", {0, -1}, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Copy, FaithfulCopy, testing::ValuesIn(kCases),
                         support::case_name());

}  // namespace

namespace {

// A drive that answers READ POSITION with BPU (block position unknown, as
// tgt's virtual tape does) has its lines numbered by the program's own count
// of blocks and tapemarks read, not by the 0 it answers.
TEST(UnknownPosition, LinesNameTheProgramsOwnCount) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x512 tm bad:512 tm tm eom");
    write_file(dir / "bus", "tape 0 src.tap\nread-position bpu\n");
    const outcome r = run(scsi2tap({"-t", "T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string log = readable_log(read_file(dir / "T.LOG"));
    EXPECT_NE(log.find("2 x 512 bytes\nTapemark hit at block 3\n\nMedium error hit at block 4\nTapemark hit at block 5\n"),
              std::string::npos)
        << log;
}

}  // namespace
