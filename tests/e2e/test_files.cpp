// SPDX-License-Identifier: MIT
// What the copy does to files that are already there: it never destroys its
// own source tape, another copy's image, a file behind a symbolic link, or an
// image whose log cannot be made.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;

namespace {

struct file_case {
    const char* name;
    std::vector<std::string> args;
    // Sets up the directory; returns the SCSIMGR entry.
    std::function<std::string(const temp_dir&)> setup;
    int status;
    std::string err;       // the whole error stream
    const char* untouched; // a file that must keep its bytes ("" none)
};

const std::string kOld = "old bytes, not an image";

std::string source(const temp_dir& d) {
    write_file(d / "src.tap", tape_image("2x100 eom"));
    return "sim:" + (d / "src.tap");
}

class ExistingFiles : public testing::TestWithParam<file_case> {};

TEST_P(ExistingFiles, AreLeftAloneWhenTheCopyCannotOwnThem) {
    const file_case& c = GetParam();
    temp_dir dir;
    const std::string scsimgr = c.setup(dir);
    std::string before;
    if (*c.untouched) before = read_file(dir / c.untouched);
    const outcome r = run(scsi2tap(c.args, scsimgr, dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.err;
    // The source's message names its absolute path: checked on its own below.
    if (c.status == exit_status::kSourceImage) {
        EXPECT_NE(r.err.find("that the drive reads; it is not overwritten."), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
    if (*c.untouched) {
        EXPECT_EQ(read_file(dir / c.untouched), before);
    }
}

const file_case kFiles[] = {
    {"OwnSourceImage", {"src"},
     [](const temp_dir& d) {
         write_file(d / "src.TAP", tape_image("2x100 eom"));
         return "sim:" + (d / "src.TAP");
     },
     exit_status::kSourceImage, "", "src.TAP"},
    {"LogWouldOverwriteTheSource", {"T"},
     [](const temp_dir& d) {
         write_file(d / "T.LOG", tape_image("2x100 eom"));
         // A bus file names the log file as the drive's tape.
         write_file(d / "bus", "tape 0 T.LOG\n");
         return "sim:" + (d / "bus");
     },
     exit_status::kSourceImage, "", "T.LOG"},
    {"ImageIsASymbolicLink", {"T"},
     [](const temp_dir& d) {
         write_file(d / "target", kOld);
         EXPECT_EQ(::symlink("target", (d / "T.TAP").c_str()), 0);
         return source(d);
     },
     exit_status::kImageCreate, "\nError - could not create T.TAP.\n\nT.TAP: is a symbolic link; not followed\n",
     "target"},
    {"ImageIsADirectory", {"T"},
     [](const temp_dir& d) {
         EXPECT_EQ(::mkdir((d / "T.TAP").c_str(), 0755), 0);
         return source(d);
     },
     exit_status::kImageCreate, "\nError - could not create T.TAP.\n\nT.TAP: Is a directory\n", ""},
    {"LogIsASymbolicLink", {"T"},
     [](const temp_dir& d) {
         write_file(d / "target", kOld);
         write_file(d / "T.TAP", kOld);
         EXPECT_EQ(::symlink("target", (d / "T.LOG").c_str()), 0);
         return source(d);
     },
     exit_status::kLogCreate, "Could not create log file.\nT.LOG: is a symbolic link; not followed\n", "T.TAP"},
    {"ExistingImageWithAnUncreatableLog", {"T"},
     [](const temp_dir& d) {
         write_file(d / "T.TAP", kOld);
         EXPECT_EQ(::mkdir((d / "T.LOG").c_str(), 0755), 0);
         return source(d);
     },
     exit_status::kLogCreate, "Could not create log file.\nT.LOG: Is a directory\n", "T.TAP"},
    {"NoClobber", {"--no-clobber", "T"},
     [](const temp_dir& d) {
         write_file(d / "T.TAP", kOld);
         return source(d);
     },
     exit_status::kImageCreate, "\nError - could not create T.TAP.\n\nT.TAP: exists; not replaced (--no-clobber)\n",
     "T.TAP"},
};

INSTANTIATE_TEST_SUITE_P(Files, ExistingFiles, testing::ValuesIn(kFiles),
                         support::case_name());

TEST(CopyTargets, SourceMessageNamesBothFiles) {
    temp_dir dir;
    write_file(dir / "x.TAP", tape_image("2x100 eom"));
    const outcome r = run(scsi2tap({"x"}, "sim:" + (dir / "x.TAP"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kSourceImage));
    EXPECT_NE(r.err.find("x.TAP is the tape image " + (dir / "x.TAP")), std::string::npos) << r.err;
}

TEST(CopyTargets, SecondCopyToTheSameNameLeavesTheFirstAlone) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    write_file(dir / "T.TAP", kOld);
    // The first copy holds its image's lock for the whole copy.
    const int fd = ::open((dir / "T.TAP").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ::close(fd);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kImageBusy));
    EXPECT_EQ(r.err, "\nError - T.TAP is being written by another copy; it is left alone.\n\n");
    EXPECT_EQ(read_file(dir / "T.TAP"), kOld);
    EXPECT_FALSE(exists(dir / "T.LOG"));
}

// An earlier copy's files are cut only as the reading begins; replacing
// an image that held something says so, with its size.
TEST(CopyTargets, ReplacingAnEarlierImageSaysSoWithItsSize) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    write_file(dir / "T.TAP", kOld);
    write_file(dir / "T.LOG", kOld + kOld);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(r.err, "Replacing T.TAP (" + std::to_string(kOld.size()) + " bytes).\n");
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 100\ndata 100\nend of medium\n");
    EXPECT_EQ(readable_log(read_file(dir / "T.LOG")).rfind("\nT.TAP created by SCSI2TAP 0.02 on ", 0), 0u);

    // An empty file held nothing to replace.
    write_file(dir / "T.TAP", "");
    const outcome again = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(again.status, exit_status::seen(exit_status::kDone)) << again.err;
    EXPECT_EQ(again.err, "");
}

// The log's text waits in memory until the reading begins: a comment far
// longer than the log's buffer reaches the log whole, in its place.
TEST(CopyTargets, LongCommentReachesTheLogWhole) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("100 eom"));
    write_file(dir / "T.LOG", kOld);
    std::string comment;
    for (int i = 0; i < 3000; ++i) comment += "line " + std::to_string(i) + " " + std::string(60, 'c') + "\n";
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), comment + ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string log = readable_log(read_file(dir / "T.LOG"));
    const std::string dashes = "\n---------------------------------------------\n";
    EXPECT_NE(log.find(dashes + comment + dashes + "\nRewinding tape.\n\nReading...\n\n1 x 100 bytes\n"),
              std::string::npos);
    EXPECT_EQ(log.find(kOld), std::string::npos);
}

TEST(CopyTargets, UnknownLongOptionIsRefusedNotAFileName) {
    temp_dir dir;
    const outcome r = run(scsi2tap({"--help-me"}, "sim:none.tap", dir.path), "");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kUsage));
    EXPECT_FALSE(exists(dir / "--help-me.TAP"));
}

}  // namespace

namespace {

// Input the program must take as it is, not as C strings or 32-bit signed
// arithmetic would have it.
TEST(OddInput, NulInACommentLineReachesTheLog) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("100 eom"));
    const std::string comment("tape A\0B side\n", 14);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), comment + ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_NE(read_file(dir / "T.LOG").find(std::string("tape A\0B side\r\n", 15)), std::string::npos);
}

TEST(OddInput, CountsAboveTwoToTheThirtyFirstCountDownWithoutOverflow) {
    // 2^31 and 2^31 + 1 read as the lowest 32-bit values: every later read
    // counts down through them (UndefinedBehaviorSanitizer sees any overflow).
    for (const char* count : {"2147483648", "2147483649"}) {
        temp_dir dir;
        write_file(dir / "src.tap", tape_image("3x100 eom"));
        const outcome r = run(scsi2tap({"-n", count, "T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
        ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << count << r.err;
        EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 100\ndata 100\ndata 100\nend of medium\n") << count;
    }
}

}  // namespace
