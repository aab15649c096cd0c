#include "app/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/cmdline.h"
#include "app/copy_loop.h"
#include "app/interrupt.h"
#include "app/long_options.h"
#include "app/prepare.h"
#include "app/recovery_options.h"

void program_main(int argc, char** argv) {
    // A file-size limit must show as a failed write, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    console_ignore_broken_pipe();
    derive_program_name(argc > 0 ? argv[0] : "", settings.program_name);
    if (take_long_options(argc, argv, long_options) != long_parse::accepted) usage();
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
