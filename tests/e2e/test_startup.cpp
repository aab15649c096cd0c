// SPDX-License-Identifier: MIT
// The program from its command line to the drive list, through the real binary.
#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "console.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using e2e::banner;
using namespace support;

namespace {

// Runs the real binary with chosen arguments, manager configuration and directory, and compares
// its exit status and both output streams with what a failed start must give. Refused command
// lines end with the usage text on standard error, while a manager that cannot load ends after the
// banner and scan lines on standard output. The usage text is compared whole, so a change to the
// program's wording must be made here too.
const char kUsage[] =
    " SCSI2TAP - Read tape into SIMH .TAP file\n"
    "\n"
    " Command line syntax is:\n"
    "\n"
    "    SCSI2TAP [-r] [-c] [-n count] tape-file\n"
    "\n"
    " If -r is specified, suppresses all tape rewinding.\n"
    " If -c is specified, appends log file data after EOT marker.\n"
    " If -n count is specified, copies only \"count\" blocks.\n"
    " If -t is specified, stop at 2 consecutive tape marks.\n"
    " \"tape-file\" is the base file name; file types are suffixed.\n"
    " A file type of .TAP is used for the image file.\n"
    " A file type of .LOG is used for the logging file.\n"
    "\n";

TEST(startup, refused_command_lines_print_usage_and_touch_nothing) {
    struct refused {
        std::vector<std::string> args;
        std::string err;
    };
    // The word after -n is taken as the count: "-n5 tape" therefore complains about "tape", not
    // "5". In "-n 5" the count uses up the last word and leaves no tape-file.
    const refused cases[] = {
        {{}, kUsage},
        {{"-x", "tape"}, kUsage},
        {{"tape", "-r"}, kUsage},
        {{"-n", "0", "tape"}, std::string("\nError in count specification \"0\".\n") + kUsage},
        {{"-n5", "tape"}, std::string("\nError in count specification \"tape\".\n") + kUsage},
        {{"-n", "5"}, kUsage},
    };
    for (const refused& c : cases) {
        temp_dir dir;
        // A manager that would fail loudly if it were ever loaded.
        const outcome r = run(scsi2tap(c.args, "bogus-adapter", dir.path));
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kUsage));
        // Not even the banner may appear, so the refusal comes before the scan starts.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists(dir / "tape.TAP"));
    }
}

TEST(startup, no_manager_reachable) {
    temp_dir dir;
    const std::string scan = banner("SCSI2TAP") + "\nScanning for tape drives...\n";
    // A configuration the manager cannot load: it says why, and the program
    // finds no controller.
    outcome r = run(scsi2tap({"tape"}, "nonsense", dir.path));
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kNoManager));
    EXPECT_EQ(r.out, scan + "\nAn ASPI-accessible SCSI controller was not found.\n\n");
    EXPECT_NE(r.err.find("SCSIMGR"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nonsense"), std::string::npos) << r.err;

    // A sim entry whose image does not exist ends with the same status as an unknown entry.
    r = run(scsi2tap({"tape"}, "sim:" + (dir / "missing.tap"), dir.path));
    EXPECT_EQ(r.status, exit_status::seen(exit_status::kNoManager));
    EXPECT_NE(r.err.find("missing.tap"), std::string::npos) << r.err;
    // Both runs share the directory, so this covers the first one too.
    EXPECT_FALSE(exists(dir / "tape.TAP"));
}

}  // namespace
