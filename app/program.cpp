// SPDX-License-Identifier: MIT
#include "app/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "app/cmdline.h"
#include "app/copy_loop.h"
#include "app/copy_record.h"
#include "app/exit_status.h"
#include "app/interrupt.h"
#include "app/long_options.h"
#include "app/prepare.h"
#include "app/recovery_options.h"
#include "app/shelf.h"
#include "platform/console.h"

namespace {

[[noreturn]] void help() {
    print_usage(stdout);
    std::fputs(kLongOptionsHelp, stdout);
    std::exit(0);
}

// The demonstration tape installed beside the program (share/ next to
// bin/, whatever the prefix), or the one a build tree makes next to the
// program, or where the build meant to install it.
[[noreturn]] void demo_tape() {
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
            std::exit(0);
        }
    }
    std::fprintf(stderr, "scsi2tap: no demonstration tape found (looked for %s)\n", candidates[0].c_str());
    std::exit(exit_status::kNoManager);
}

[[noreturn]] void version() {
    std::printf("scsi2tap %s\n", S2T_VERSION);
    std::exit(0);
}

}  // namespace

void program_main(int argc, char** argv) {
    // Line by line on a terminal; to a pipe or file in blocks, pushed out
    // within a tenth of a second and before every wait.
    platform::console_setup();
    // A file-size limit must show as a failed write, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    console_ignore_broken_pipe();
    derive_program_name(argc > 0 ? argv[0] : "", settings.program_name);
    record_command_line(argc, argv);
    if (take_long_options(argc, argv, long_options) != long_parse::accepted) usage();
    if (long_options.help) help();
    if (long_options.version) version();
    if (long_options.demo_tape) demo_tape();
    if (long_options.list) list_drives();
    const char* count_text = nullptr;
    switch (parse_command_line(argc, argv, settings, &count_text)) {
    case parse_result::accepted:
        break;
    case parse_result::bad_count:
        std::fprintf(stderr, "\nError in count specification \"%s\".\n", count_text);
        usage();
    case parse_result::refused:
        usage();
    }
    check_recovery_options(settings.no_rewind);
    if (long_options.slots != nullptr && !long_options.changer) {
        std::fprintf(stderr, "\nError - --slots names slots of a changer run: give --changer too.\n");
        usage();
    }
    print_banner();
    if (long_options.changer) copy_shelf();
    prepare_copy();
    copy_tape();
}
