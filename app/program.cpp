#include "app/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/cmdline.h"
#include "app/copy_loop.h"
#include "app/copy_record.h"
#include "app/exit_status.h"
#include "app/interrupt.h"
#include "app/long_options.h"
#include "app/prepare.h"
#include "app/recovery_options.h"

namespace {

[[noreturn]] void help() {
    print_usage(stdout);
    std::fputs(kLongOptionsHelp, stdout);
    std::exit(0);
}

[[noreturn]] void version() {
    std::printf("scsi2tap %s\n", S2T_VERSION);
    std::exit(0);
}

}  // namespace

void program_main(int argc, char** argv) {
    // Each console line reaches a pipe or file as it is printed, so that a
    // `| tee` shows the copy live and a killed copy leaves its lines behind.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A file-size limit must show as a failed write, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    console_ignore_broken_pipe();
    derive_program_name(argc > 0 ? argv[0] : "", settings.program_name);
    record_command_line(argc, argv);
    if (take_long_options(argc, argv, long_options) != long_parse::accepted) usage();
    if (long_options.help) help();
    if (long_options.version) version();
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
    print_banner();
    prepare_copy();
    copy_tape();
}
