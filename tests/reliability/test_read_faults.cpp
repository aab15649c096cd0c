// SPDX-License-Identifier: MIT
// The image failing to read back (a disk error, a read-back refused): the
// verify pass and the checksum say the image's own failure and its cause,
// never a difference of the tape or a failed write.  The faults come from
// a preloaded library (tests/support/read_faults.c).
#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

namespace {

using namespace support;

// scsi2tap copying src.tap to T with the read faults `faults` on T.TAP.
command with_faults(const temp_dir& dir, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> faults) {
    args.push_back("T");
    command c = scsi2tap(args, "sim:" + (dir / "src.tap"), dir.path);
    c.env.emplace_back("LD_PRELOAD", built("s2t_read_faults.so"));
    // A sanitizer's runtime would insist on coming first.
    c.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
    c.env.emplace_back("S2T_FAULT_NAME", "T.TAP");
    for (auto& [name, value] : faults) c.env.emplace_back(name, value);
    return c;
}

TEST(ReadFaults, VerifyNamesTheImagesReadErrorNotADifference) {
    temp_dir dir;
    // 600 blocks of 520 bytes in the image: the fault lies beyond the
    // reader's first window, in block 577.
    write_file(dir / "src.tap", tape_image("600x512 eom"));
    // The second read-only open of the image is the verify's (the first is
    // the digests').
    const outcome r = run(with_faults(dir, {"--verify"}, {{"S2T_FAULT_READ", "2"}, {"S2T_FAULT_AT", "300000"}}), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kVerifyDiffers)) << r.err;
    const std::string log = readable_log(read_file(dir / "T.LOG"));
    EXPECT_NE(log.find("\nVerify: block 577 could not be read back from the image: Input/output error -- not verified "
                       "further\n\nVerified 576 blocks: 1 differences\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("differs"), std::string::npos) << log;
}

TEST(ReadFaults, ChecksumSaysTheImageCouldNotBeReadBack) {
    temp_dir dir;
    write_file(dir / "src.tap", tape_image("3x512 eom"));
    // The digests' own open of the image is refused.
    const outcome r = run(with_faults(dir, {}, {{"S2T_FAULT_OPEN", "1"}}), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kRecordFailed)) << r.err;
    EXPECT_EQ(r.err, "\nError - could not read T.TAP back for its checksum: Permission denied.\n");
    // The image itself is whole.
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 512\ndata 512\ndata 512\nend of medium\n");
}

}  // namespace
