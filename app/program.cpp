// SPDX-License-Identifier: MIT
#include "app/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "app/changer/shelf.h"
#include "app/console/interrupt.h"
#include "app/copy/context.h"
#include "app/copy/copy_loop.h"
#include "app/copy/prepare.h"
#include "app/exit_status.h"
#include "app/options/cmdline.h"
#include "app/options/options.h"
#include "platform/console.h"
#include "scsi2tap_version.h"

namespace {

int help(const options& o) {
    print_usage(stdout, o.run.program_name);
    print_long_options_help(stdout);
    return exit_status::kDone;
}

// The demonstration tape installed beside the program (share/ next to
// bin/, whatever the prefix), or the one a build tree makes next to the
// program, or where the build meant to install it.
int demo_tape() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, std::size_t(n)) : "";
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    const std::string candidates[] = {dir + S2T_DATA_FROM_BIN "/demo.tap", dir + "demo.tap",
                                      S2T_DATA_DIR "/demo.tap"};
    for (const std::string& path : candidates) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            std::printf("%s\n", path.c_str());
            return exit_status::kDone;
        }
    }
    std::fprintf(stderr, "scsi2tap: no demonstration tape found (looked for %s)\n", candidates[0].c_str());
    return exit_status::kNoManager;
}

int version() {
    std::printf("scsi2tap %s\n", SCSI2TAP_VERSION);
    return exit_status::kDone;
}

int refused_with_usage(const options& o, const std::string& reason) {
    if (!reason.empty()) std::fputs(reason.c_str(), stderr);
    std::fflush(stdout);
    print_usage(stderr, o.run.program_name);
    return exit_status::kUsage;
}

// The copy of the tape in the drive the operator chooses.
int copy_one_tape(const options& o) {
    source_drive drive;
    if (const std::optional<int> end = choose_source_drive(o, drive)) return *end;
    copy_context c(o, drive, copy_job::of(o));
    return run_copy(c);
}

}  // namespace

int program_main(int argc, char** argv) {
    // Line by line on a terminal; to a pipe or file in blocks, pushed out
    // within a tenth of a second and before every wait.
    platform::console_setup();
    // A file-size limit must show as a failed write, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    console_ignore_broken_pipe();
    options o;
    const options_result parsed = parse_options(argc, argv, o);
    switch (parsed.verdict) {
    case options_verdict::help:
        return help(o);
    case options_verdict::version:
        return version();
    case options_verdict::demo_tape:
        return demo_tape();
    case options_verdict::list: {
        drive_scan scan;
        const int status = list_drives(scan);
        if (status == exit_status::kDone) list_changers(scan.changers);
        return status;
    }
    case options_verdict::usage:
        return refused_with_usage(o, parsed.reason);
    case options_verdict::refused:
        std::fflush(stdout);
        std::fputs(parsed.reason.c_str(), stderr);
        return exit_status::kUsage;
    case options_verdict::changer:
        std::fputs(parsed.notice.c_str(), stderr);
        print_banner(o.run.program_name);
        return copy_shelf(o);
    case options_verdict::copy:
        std::fputs(parsed.notice.c_str(), stderr);
        break;
    }
    print_banner(o.run.program_name);
    return copy_one_tape(o);
}
