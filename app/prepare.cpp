#include "app/prepare.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/exit_status.h"
#include "app/console_input.h"
#include "app/interrupt.h"
#include "app/settings.h"
#include "output/image.h"
#include "output/log.h"
#include "platform/clock.h"
#include "scsi/discovery.h"
#include "scsi/position.h"

std::int16_t selected_drive;
std::uint8_t* block_buffer_data;
std::uint32_t block_buffer_size;

namespace {

constexpr std::size_t kCommentPiece = 80;  // 79 characters and the NUL
const char kDashes[] = "\n---------------------------------------------\n";

std::string image_file_name;
std::string log_file_name;

// The operator's answer at the drive prompt: an index, or -1 to quit.
int choose_drive() {
    while (true) {
        std::printf("\nPlease enter the number of the source drive, or 0 to quit -");
        std::fflush(stdout);
        unsigned long answer = 0;
        switch (read_unsigned(answer)) {
        case number_answer::end_of_input:
            return -1;
        case number_answer::not_a_number:
            discard_line();
            continue;
        case number_answer::number:
            if (answer == 0) return -1;
            if (answer <= static_cast<unsigned long>(drive_count)) return int(answer) - 1;
            continue;
        }
    }
}

[[noreturn]] void fail_creating_log() {
    std::fflush(stdout);
    std::fprintf(stderr, "Could not create log file.\n");
    image_close();
    std::exit(exit_status::kLogCreate);
}

void take_comment() {
    // "tine" is the prompt as operators and their scripts know it: kept.
    std::printf("\nEnter comment for this tape; enter last tine as a single \".\"\n");
    report("%s", kDashes);
    char piece[kCommentPiece];
    while (read_piece(piece, sizeof piece)) {
        if (std::strcmp(piece, ".\n") == 0) break;
        log_text(piece, std::strlen(piece));
    }
    report("%s", kDashes);
}

}  // namespace

std::string derive_file_name(const char* argument, const char* suffix) {
    std::string name = argument;
    std::size_t component = name.find_last_of("/\\");
    component = component == std::string::npos ? 0 : component + 1;
    if (component == 0 && name.size() >= 2 && name[1] == ':') component = 2;
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot >= component) name.erase(dot);
    return name + suffix;
}

void prepare_copy() {
    std::printf("\nScanning for tape drives...\n");
    const std::int16_t found = find_tape_drives();
    if (found < 0) {
        std::printf("\nAn ASPI-accessible SCSI controller was not found.\n\n");
        std::exit(exit_status::kNoManager);
    }
    if (found == 0) {
        std::printf("\nNo ASPI-accessible tape drives were found.\n\n");
        std::exit(exit_status::kNoDrive);
    }
    std::printf("\n%d tape drives were found.\n", int(found));

    if (drive_count == 1) {
        selected_drive = 0;
    } else {
        int chosen = choose_drive();
        if (chosen < 0) std::exit(exit_status::kQuit);
        selected_drive = std::int16_t(chosen);
    }

    while (unit_ready(selected_drive) != 0) std::printf("Waiting for source tape ready...\n");

    block_buffer_data = static_cast<std::uint8_t*>(std::malloc(kBlockBufferSize));
    block_buffer_size = kBlockBufferSize;
    if (block_buffer_data == nullptr) {
        std::printf("\nNo memory for source tape buffer.\n");
        std::exit(exit_status::kNoMemory);
    }

    image_file_name = derive_file_name(settings.tape_file, ".TAP");
    if (!image_create(image_file_name.c_str())) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nError - could not create %s.\n\n", image_file_name.c_str());
        std::exit(exit_status::kImageCreate);
    }
    log_file_name = derive_file_name(settings.tape_file, ".LOG");
    if (!log_create(log_file_name.c_str())) fail_creating_log();
    interrupt_arm();

    const log_options options{settings.no_rewind, settings.append_log, settings.double_tapemark, settings.copy_count};
    log_head(image_file_name.c_str(), settings.program_name, options, platform::clock_seconds());
    take_comment();

    // An operator who interrupted the comment wants the copy stopped, not
    // a rewind first.
    if (!settings.no_rewind && interrupt_signal() == 0) {
        report("\nRewinding tape.\n");
        rewind_drive(selected_drive);
        while (unit_ready(selected_drive) != 0 && interrupt_signal() == 0) {
        }
    }
    report("\nReading...\n\n");
}
