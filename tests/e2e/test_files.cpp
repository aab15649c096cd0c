// SPDX-License-Identifier: MIT
// What the copy does to files that are already there: it never destroys its
// own source tape, another copy's image, a file behind a symbolic link, or an
// image whose log cannot be made.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;

namespace {

// Runs the copy program in fresh directories where something already stands under a name it would
// write: the drive's own tape or bus file, a link, a directory, a FIFO, or an image another copy
// has locked. Tables cover the obstacles that differ only in their files; separate tests handle
// those that need a second process, a kill or a lock. A test lays out the files, runs the copy,
// then compares the exit status, the messages and the bytes left behind. In this table a row's
// setup also returns the string that names the emulated drive. The last tests feed odd input
// instead: a very long comment, a NUL byte and huge counts.
struct file_case {
    const char* name;
    // Includes the copy's base name, from which the output names are formed: "src" gives src.TAP.
    std::vector<std::string> args;
    // Sets up the directory; returns the SCSIMGR entry.
    std::function<std::string(const temp_dir&)> setup;
    // Also selects how `err` is compared: kSourceImage rows match in part, the others in full.
    int status;
    std::string err;       // the whole error stream
    // Dereferenced without a check, so a row must give "" and not a null pointer.
    const char* untouched; // a file that must keep its bytes ("" none)
};

// 23 bytes of plain text, so a file that was cut or rewritten cannot pass for it.
const std::string kOld = "old bytes, not an image";

// The tape is src.tap, which a copy named T does not write, so the obstacle a row sets up is the
// one thing in the way.
std::string source(const temp_dir& d) {
    write_file(d / "src.tap", tape_image("2x100 eom"));
    return "sim:" + (d / "src.tap");
}

// A bus file whose drive reads the image `name` (a name the copy writes).
std::function<std::string(const temp_dir&)> tape_named(const std::string& name) {
    // The name is captured by value because the function runs in the test body, long after the
    // argument given in the table is gone.
    return [name](const temp_dir& d) {
        write_file(d / name, tape_image("2x100 eom"));
        // The bus file has a neutral name, so the clash is with the tape alone.
        write_file(d / "bus", "tape 0 " + name + "\n");
        return "sim:" + (d / "bus");
    };
}

class ExistingFiles : public testing::TestWithParam<file_case> {};

TEST_P(ExistingFiles, AreLeftAloneWhenTheCopyCannotOwnThem) {
    const file_case& c = GetParam();
    temp_dir dir;
    const std::string scsimgr = c.setup(dir);
    // Read after setup has made the file and before the copy starts; at any other point the
    // comparison at the end would prove nothing.
    std::string before;
    if (*c.untouched) before = read_file(dir / c.untouched);
    const outcome r = run(scsi2tap(c.args, scsimgr, dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.err;
    // The source's message names its absolute path: `err` is the part before
    // it, and the end is checked here.
    if (c.status == exit_status::kSourceImage) {
        // Position 0 means that nothing was printed ahead of this error.
        EXPECT_EQ(r.err.find("\nError - " + c.err), 0u) << r.err;
        EXPECT_NE(r.err.find("; it is not overwritten.\n"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
    if (*c.untouched) {
        EXPECT_EQ(read_file(dir / c.untouched), before);
    }
}

// kSourceImage rows aim an output at a file the emulated drive uses. kImageCreate rows make the
// image impossible to create. In kLogCreate rows the image could be written but the log cannot, so
// they watch T.TAP: the old image must not be cut before the log is known to be possible.
const file_case kFiles[] = {
    {"OwnSourceImage", {"src"},
     [](const temp_dir& d) {
         write_file(d / "src.TAP", tape_image("2x100 eom"));
         return "sim:" + (d / "src.TAP");
     },
     exit_status::kSourceImage, "src.TAP is the tape image ", "src.TAP"},
    {"LogWouldOverwriteTheSource", {"T"}, tape_named("T.LOG"), exit_status::kSourceImage,
     "T.LOG is the tape image ", "T.LOG"},
    // Every file the copy writes, not only the image and the log.
    {"RecordWouldOverwriteTheSource", {"T"}, tape_named("T.json"), exit_status::kSourceImage,
     "T.json is the tape image ", "T.json"},
    {"ChecksumsWouldOverwriteTheSource", {"T"}, tape_named("T.sha256"), exit_status::kSourceImage,
     "T.sha256 is the tape image ", "T.sha256"},
    {"TemporaryRecordWouldOverwriteTheSource", {"T"}, tape_named("T.json.tmp"), exit_status::kSourceImage,
     "T.json.tmp is the tape image ", "T.json.tmp"},
    {"TemporaryChecksumsWouldOverwriteTheSource", {"T"}, tape_named("T.sha256.tmp"), exit_status::kSourceImage,
     "T.sha256.tmp is the tape image ", "T.sha256.tmp"},
    {"LogWouldOverwriteTheBusFile", {"T"},
     [](const temp_dir& d) {
         write_file(d / "src.tap", tape_image("2x100 eom"));
         // The bus file itself is named T.LOG, so writing the log would destroy the description of
         // the drive.
         write_file(d / "T.LOG", "tape 0 src.tap\n");
         return "sim:" + (d / "T.LOG");
     },
     exit_status::kSourceImage, "T.LOG is the bus file ", "T.LOG"},
    {"ImageWouldBeWrittenWithTheTrace", {"T"},
     [](const temp_dir& d) {
         write_file(d / "src.tap", tape_image("2x100 eom"));
         // The trace and the image would go into one file. T.TAP does not exist beforehand, so the
         // row watches the source tape.
         write_file(d / "bus", "tape 0 src.tap\ntrace T.TAP\n");
         return "sim:" + (d / "bus");
     },
     exit_status::kSourceImage, "T.TAP is the trace ", "src.tap"},
    {"ImageIsASymbolicLink", {"T"},
     [](const temp_dir& d) {
         write_file(d / "target", kOld);
         // The link's target is relative and resolves inside the temporary directory. EXPECT is
         // used because ASSERT returns without a value, which a function returning a string does
         // not allow.
         EXPECT_EQ(::symlink("target", (d / "T.TAP").c_str()), 0);
         return source(d);
     },
     exit_status::kImageCreate, "\nError - could not create T.TAP.\n\nT.TAP: is a symbolic link; not followed\n",
     "target"},
    {"ImageIsADirectory", {"T"},
     [](const temp_dir& d) {
         // A directory has no bytes to compare, hence the empty last field of this row.
         EXPECT_EQ(::mkdir((d / "T.TAP").c_str(), 0755), 0);
         return source(d);
     },
     exit_status::kImageCreate, "\nError - could not create T.TAP.\n\nT.TAP: Is a directory\n", ""},
    {"LogIsASymbolicLink", {"T"},
     [](const temp_dir& d) {
         write_file(d / "target", kOld);
         // The image is an ordinary file here and only the log is a link; the bytes of the image
         // are what the row checks.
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
         // Without the option the same old image would be replaced, as
         // ReplacingAnEarlierImageSaysSoWithItsSize shows.
         write_file(d / "T.TAP", kOld);
         return source(d);
     },
     exit_status::kImageCreate, "\nError - could not create T.TAP.\n\nT.TAP: exists; not replaced (--no-clobber)\n",
     "T.TAP"},
};

INSTANTIATE_TEST_SUITE_P(Files, ExistingFiles, testing::ValuesIn(kFiles),
                         support::case_name());

// Checks the full path of the source, which the table above leaves out of its comparison.
TEST(CopyTargets, SourceMessageNamesBothFiles) {
    temp_dir dir;
    write_file(dir / "x.TAP", tape_image("2x100 eom"));
    const outcome r = run(scsi2tap({"x"}, "sim:" + (dir / "x.TAP"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kSourceImage));
    EXPECT_NE(r.err.find("x.TAP is the tape image " + (dir / "x.TAP")), std::string::npos) << r.err;
}

// Here the clash lies within the bus file: its trace line names the tape that its drive reads. The
// run ends with kNoManager and not kSourceImage.
TEST(CopyTargets, TraceIsNeverATapeImage) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    write_file(dir / "bus", "tape 0 src.tap\ntrace src.tap\n");
    const std::string before = read_file(dir / "src.tap");
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "bus"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kNoManager));
    EXPECT_NE(r.err.find("trace file " + (dir / "src.tap") + " is the tape image " + (dir / "src.tap") +
                         " that the drive reads; it is not written"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "src.tap"), before);
    // The refusal came before an image was created.
    EXPECT_FALSE(exists(dir / "T.TAP"));
}

TEST(CopyTargets, ChangerRunRecordIsNeverASlotsTape) {
    temp_dir dir;
    write_file(dir / "shelf.json", tape_image("2x100 tm tm eom"));
    // Slot 1 holds shelf.json, the very name under which a changer run called "shelf" writes its
    // record.
    write_file(dir / "lib.bus", "tape 1\nchanger 4\n  slot 1 shelf.json barcode VOL001\n  drive 1\n");
    const std::string before = read_file(dir / "shelf.json");
    const outcome r = run(scsi2tap({"--changer", "shelf"}, "sim:" + (dir / "lib.bus"), dir.path), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kSourceImage)) << r.err;
    EXPECT_NE(r.err.find("shelf.json is the tape image " + (dir / "shelf.json") +
                         " that a changer slot holds; it is not overwritten."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "shelf.json"), before);
    // The refusal must come before the changer moves a tape, so the message about the move may not
    // appear.
    EXPECT_EQ(r.err.find("moving it into the drive"), std::string::npos) << r.err;
}

// A name the copy writes that is another file's name too (a hard link): the
// other name keeps its bytes, and the copy is whole under its own.
class LinkedOutputs : public testing::TestWithParam<const char*> {};

// Both names lead to one file, so writing in place through the output name would change `other`
// too. The test passes only if the copy ends up with a file of its own under each name it writes.
TEST_P(LinkedOutputs, LeaveTheOtherNameAlone) {
    const std::string linked = GetParam();
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    write_file(dir / "other", kOld);
    // The image's own temporary file matters only when the image has links.
    if (linked == "T.TAP.tmp") {
        ASSERT_EQ(::link((dir / "other").c_str(), (dir / "T.TAP").c_str()), 0);
    }
    // For T.TAP.tmp three names now share the one file: `other`, T.TAP and T.TAP.tmp.
    ASSERT_EQ(::link((dir / "other").c_str(), (dir / linked).c_str()), 0);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(read_file(dir / "other"), kOld);
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 100\ndata 100\nend of medium\n");
    EXPECT_NE(read_file(dir / "T.LOG").find("2 x 100 bytes"), std::string::npos);
    EXPECT_NE(read_file(dir / "T.json").find("\"sha256\""), std::string::npos);
    // The cd is needed because sha256sum resolves the listed names from the current directory.
    // With --strict a malformed line fails the check as well, and --quiet drops the OK lines. The
    // tool must be on the PATH.
    EXPECT_EQ(std::system(("cd '" + dir.path + "' && sha256sum --quiet --strict -c T.sha256").c_str()), 0);
    // The temporary names are gone at the end, even when one of them existed before the run.
    EXPECT_FALSE(exists(dir / "T.json.tmp"));
    EXPECT_FALSE(exists(dir / "T.sha256.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Files, LinkedOutputs,
                         testing::Values("T.TAP", "T.LOG", "T.json", "T.json.tmp", "T.sha256.tmp", "T.TAP.tmp"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, so "T.json.tmp" becomes "T_json_tmp".
                             std::string n = i.param;
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

// Once T.TAP has a second name, writing on in it would change `backup` as well. The resume must
// therefore be refused, and the bytes of `backup` are compared to show that nothing was written.
TEST(CopyTargets, ResumeRefusesAnImageWithOtherNames) {
    temp_dir dir;
    // The tapemark gives the log an early line to wait for; the 40 blocks behind it, on a slow
    // drive, leave time to kill the copy while it is still reading.
    write_file(dir / "src.tap", tape_image("2x100 tm 40x100 eom"));
    write_file(dir / "slow", "tape 0 src.tap\nlatency read 0.1\n");
    {
        // An interrupted copy, some blocks in.
        child p(scsi2tap({"T"}, "sim:" + (dir / "slow"), dir.path));
        p.send(".\n");
        ASSERT_TRUE(p.wait_until([&] { return read_file(dir / "T.LOG").find("Tapemark hit") != std::string::npos; },
                                 30));
        // SIGKILL cannot be caught, so the program gets no chance to complete or tidy its files.
        // The image is read after finish(), when the child no longer writes to it.
        p.signal(SIGKILL);
        p.finish();
    }
    const std::string image = read_file(dir / "T.TAP");
    ASSERT_EQ(::link((dir / "T.TAP").c_str(), (dir / "backup").c_str()), 0);
    // Resumes from the tape image directly, without the bus file that slows the drive.
    const outcome r = run(scsi2tap({"--resume", "T"}, "sim:" + (dir / "src.tap"), dir.path), "");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kResumeRefused)) << r.err;
    EXPECT_NE(r.err.find("T.TAP has other names (hard links)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "backup"), image);
}

// A FIFO where the copy writes: refused, or replaced, never waited on.
struct fifo_case {
    const char* name;
    // The output name that is occupied by a FIFO.
    const char* fifo;
    int status;
    // Compared whole; the rows that end in kDone expect the FIFO to give way without a message.
    std::string err;
};

class FifoOutputs : public testing::TestWithParam<fifo_case> {};

// Opening a FIFO for writing normally blocks until a reader appears, and none ever does here.
TEST_P(FifoOutputs, NeverHoldTheCopyUp) {
    const fifo_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0644), 0);
    // The last argument limits the run, so a copy that hangs is reported as timed out and does not
    // stall the suite.
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n", 20);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, exit_status::seen(c.status)) << r.err;
    EXPECT_EQ(r.err, c.err);
}

// A FIFO in place of the image or the log is refused. One in place of a temporary file does not
// stop the copy, which ends as done.
INSTANTIATE_TEST_SUITE_P(
    Files, FifoOutputs,
    testing::Values(fifo_case{"Image", "T.TAP", exit_status::kImageCreate,
                              "\nError - could not create T.TAP.\n\nT.TAP: not a regular file\n"},
                    fifo_case{"Log", "T.LOG", exit_status::kLogCreate,
                              "Could not create log file.\nT.LOG: not a regular file\n"},
                    fifo_case{"TemporaryRecord", "T.json.tmp", exit_status::kDone, ""},
                    fifo_case{"TemporaryChecksums", "T.sha256.tmp", exit_status::kDone, ""}),
    support::case_name());

// The hard link forces the first copy to put a new file under T.TAP. The lock must be on that new
// file: a lock left on the old one would not be met by a second copy opening the name.
TEST(CopyTargets, ReplacedImageIsLockedLikeAnyOther) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    write_file(dir / "other", kOld);
    ASSERT_EQ(::link((dir / "other").c_str(), (dir / "T.TAP").c_str()), 0);
    child first(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path));
    // The prompt shows that the first copy is up and waiting. Starting the second one earlier
    // would leave open which of them gets the lock.
    ASSERT_TRUE(first.wait_until([&] { return first.out().find("Enter comment") != std::string::npos; }, 30));
    // A second copy to the name, while the first one waits for its comment.
    const outcome second = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    EXPECT_EQ(second.status, exit_status::seen(exit_status::kImageBusy)) << second.err;
    // Sent only after the second copy has ended, so the first was still holding its image during
    // that whole run.
    first.send(".\n");
    const outcome r = first.finish();
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(read_file(dir / "other"), kOld);
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 100\ndata 100\nend of medium\n");
}

// The test plays the first copy itself by taking the lock in its own process.
TEST(CopyTargets, SecondCopyToTheSameNameLeavesTheFirstAlone) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    write_file(dir / "T.TAP", kOld);
    // The first copy holds its image's lock for the whole copy.
    const int fd = ::open((dir / "T.TAP").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // An flock lock lasts as long as the open file behind the descriptor, so the descriptor is
    // closed only after the run.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ::close(fd);
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kImageBusy));
    EXPECT_EQ(r.err, "\nError - T.TAP is being written by another copy; it is left alone.\n\n");
    EXPECT_EQ(read_file(dir / "T.TAP"), kOld);
    // The busy image stops the copy before it creates a log.
    EXPECT_FALSE(exists(dir / "T.LOG"));
}

// An earlier copy's files are cut only as the reading begins; replacing
// an image that held something says so, with its size.
TEST(CopyTargets, ReplacingAnEarlierImageSaysSoWithItsSize) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("2x100 eom"));
    write_file(dir / "T.TAP", kOld);
    // Twice the length of the image, 46 bytes against 23, so a message giving the size of the log
    // would not match.
    write_file(dir / "T.LOG", kOld + kOld);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    EXPECT_EQ(r.err, "Replacing T.TAP (" + std::to_string(kOld.size()) + " bytes).\n");
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 100\ndata 100\nend of medium\n");
    // rfind with position 0 tests the start of the log: the new header must stand first, with none
    // of the old text ahead of it.
    EXPECT_EQ(readable_log(read_file(dir / "T.LOG")).rfind("\nT.TAP created by SCSI2TAP 0.02 on ", 0), 0u);

    // An empty file held nothing to replace.
    write_file(dir / "T.TAP", "");
    // T.LOG still holds the log of the first run, yet no message is expected: what the image held
    // is what counts.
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
    // Each line has 67 characters plus the digits of its number, newline included, which makes
    // 211890 bytes in all.
    for (int i = 0; i < 3000; ++i) comment += "line " + std::to_string(i) + " " + std::string(60, 'c') + "\n";
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), comment + ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    const std::string log = readable_log(read_file(dir / "T.LOG"));
    const std::string dashes = "\n---------------------------------------------\n";
    // The comment must stand between the two dashed lines and run straight on into the reading, so
    // a piece lost, doubled or moved breaks the match.
    EXPECT_NE(log.find(dashes + comment + dashes + "\nRewinding tape.\n\nReading...\n\n1 x 100 bytes\n"),
              std::string::npos);
    // The text of the earlier log must be gone from the whole file, not just from its start.
    EXPECT_EQ(log.find(kOld), std::string::npos);
}

// Taken as a base name, the argument would lead to an image called --help-me.TAP. The tape
// none.tap is not created either, but the expected status is the one for wrong usage.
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
    // The length is given because the constructor would otherwise stop at the NUL and keep just
    // "tape A". The count is 6 characters, the NUL, 6 more and the newline: 14.
    const std::string comment("tape A\0B side\n", 14);
    const outcome r = run(scsi2tap({"T"}, "sim:" + (dir / "src.tap"), dir.path), comment + ".\n");
    ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
    // One byte longer than the input, since the log ends its lines with CR LF. The raw file is
    // searched here, not the readable_log form.
    EXPECT_NE(read_file(dir / "T.LOG").find(std::string("tape A\0B side\r\n", 15)), std::string::npos);
}

// As a signed 32-bit value 2147483648 becomes -2147483648, and taking one from that already leaves
// the range. 2147483649 becomes -2147483647 and gets there one step later.
TEST(OddInput, CountsAboveTwoToTheThirtyFirstCountDownWithoutOverflow) {
    // 2^31 and 2^31 + 1 read as the lowest 32-bit values: every later read
    // counts down through them (UndefinedBehaviorSanitizer sees any overflow).
    for (const char* count : {"2147483648", "2147483649"}) {
        // A new directory for each count, so the second run finds no image from the first.
        temp_dir dir;
        write_file(dir / "src.tap", tape_image("3x100 eom"));
        const outcome r = run(scsi2tap({"-n", count, "T"}, "sim:" + (dir / "src.tap"), dir.path), ".\n");
        ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << count << r.err;
        // All three blocks must arrive: a count that has turned negative may not end the reading
        // early.
        EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 100\ndata 100\ndata 100\nend of medium\n") << count;
    }
}

}  // namespace
