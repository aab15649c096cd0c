// SPDX-License-Identifier: MIT
#include "app/prepare.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/copy_end.h"
#include "app/exit_status.h"
#include "app/long_options.h"
#include "app/console_input.h"
#include "app/interrupt.h"
#include "app/copy_record.h"
#include "app/resume.h"
#include "app/settings.h"
#include "app/shelf.h"
#include "output/image.h"
#include "output/log.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/share.h"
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
const std::string* given_comment;  // a changer run's, for its later tapes
std::string typed_comment;
bool comment_typed;

[[noreturn]] void no_such_drive(unsigned n) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - --drive %u: there is no drive %u; the list above has %d.\n", n, n,
                 int(drive_count));
    std::exit(exit_status::kNoSuchDrive);
}

// The operator's answer at the drive prompt: an index, or -1 to quit.
int choose_drive() {
    if (long_options.drive != 0) {
        if (long_options.drive > unsigned(drive_count)) no_such_drive(long_options.drive);
        return int(long_options.drive) - 1;
    }
    while (true) {
        std::printf("\nPlease enter the number of the source drive, or 0 to quit -");
        std::fflush(stdout);
        unsigned long answer = 0;
        switch (read_unsigned(answer)) {
        case number_answer::end_of_input:
            // Not the answer 0: a script must not take this for a copy made.
            std::fflush(stdout);
            std::fprintf(stderr, "\nNo drive was chosen: the input ended at the drive prompt.\n");
            std::exit(exit_status::kNoDriveChosen);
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

// One more line behind the classic failure text: which file, and why.
void say_why(const std::string& name, int error) {
    if (error == ELOOP) std::fprintf(stderr, "%s: is a symbolic link; not followed\n", name.c_str());
    else if (error == EEXIST) std::fprintf(stderr, "%s: exists; not replaced (--no-clobber)\n", name.c_str());
    else if (error == EINVAL) std::fprintf(stderr, "%s: not a regular file\n", name.c_str());
    else std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(error));
}

[[noreturn]] void fail_creating_log() {
    const int e = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "Could not create log file.\n");
    say_why(log_file_name, e);
    // Not cut yet: an existing image stays as it was.
    image_abandon();
    end_copy(exit_status::kLogCreate);
}

// A copy to the file the emulated drive reads would destroy its own tape.
void refuse_source_image(const std::string& name) {
    std::string source;
    if (!platform::share_is_held(name, source)) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - %s is the tape image %s that the drive reads; it is not overwritten.\n\n",
                 name.c_str(), source.c_str());
    end_copy(exit_status::kSourceImage);
}

void take_comment() {
    if (given_comment != nullptr) {
        report("%s", kDashes);
        log_text(given_comment->data(), given_comment->size());
        record_comment(given_comment->data(), given_comment->size());
        report("%s", kDashes);
        return;
    }
    typed_comment.clear();
    comment_typed = true;
    // "tine" is the prompt as operators and their scripts know it: kept.
    std::printf("\nEnter comment for this tape; enter last tine as a single \".\"\n");
    report("%s", kDashes);
    char piece[kCommentPiece];
    std::size_t n;
    // The log has every whole line before each wait for the operator.
    while (log_push(), (n = read_piece(piece, sizeof piece)) != 0) {
        if (n == 2 && std::memcmp(piece, ".\n", 2) == 0) break;
        // The piece's own length: a NUL byte typed into it is kept.
        log_text(piece, n);
        record_comment(piece, n);
        typed_comment.append(piece, n);
    }
    report("%s", kDashes);
}

// The scan; without a manager or a tape drive the program ends here.
std::int16_t find_drives_or_end() {
    const std::int16_t found = find_tape_drives();
    if (found < 0) {
        std::printf("\nAn ASPI-accessible SCSI controller was not found.\n\n");
        std::exit(exit_status::kNoManager);
    }
    if (found == 0) {
        std::printf("\nNo ASPI-accessible tape drives were found.\n\n");
        std::exit(exit_status::kNoDrive);
    }
    return found;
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

void use_comment(const std::string* text) { given_comment = text; }
const std::string* comment_text() { return comment_typed ? &typed_comment : nullptr; }

void prepare_copy() {
    choose_source_drive();
    prepare_tape();
}

void choose_source_drive() {
    std::printf("\nScanning for tape drives...\n");
    const std::int16_t found = find_drives_or_end();
    std::printf("\n%d tape drives were found.\n", int(found));

    if (drive_count == 1) {
        if (long_options.drive > 1) no_such_drive(long_options.drive);
        selected_drive = 0;
    } else {
        int chosen = choose_drive();
        if (chosen < 0) std::exit(exit_status::kQuit);
        selected_drive = std::int16_t(chosen);
    }
    // The drive's own serial number page, for the copy's record: asked
    // before the copy's commands begin, so that none of theirs moves.
    record_drive(selected_drive);
}

void prepare_tape() {
    while (unit_ready(selected_drive) != 0) {
        std::printf("Waiting for source tape ready...\n");
        platform::console_wrote();
    }

    block_buffer_data = static_cast<std::uint8_t*>(std::malloc(kBlockBufferSize));
    block_buffer_size = kBlockBufferSize;
    if (block_buffer_data == nullptr) {
        std::printf("\nNo memory for source tape buffer.\n");
        end_copy(exit_status::kNoMemory);
    }

    image_file_name = derive_file_name(settings.tape_file, ".TAP");
    log_file_name = derive_file_name(settings.tape_file, ".LOG");
    refuse_source_image(image_file_name);
    refuse_source_image(log_file_name);
    if (long_options.resume) resume_plan(image_file_name.c_str(), log_file_name.c_str());
    // Both files are opened before either is cut, so that a log that cannot
    // be made leaves an existing image as it was.
    switch (image_open(image_file_name.c_str(), long_options.no_clobber)) {
    case image_open_result::opened:
        break;
    case image_open_result::failed: {
        const int e = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "\nError - could not create %s.\n\n", image_file_name.c_str());
        say_why(image_file_name, e);
        end_copy(exit_status::kImageCreate);
    }
    case image_open_result::locked:
        std::fflush(stdout);
        std::fprintf(stderr, "\nError - %s is being written by another copy; it is left alone.\n\n",
                     image_file_name.c_str());
        end_copy(exit_status::kImageBusy);
    }
    if (!log_open(log_file_name.c_str())) fail_creating_log();
    if (long_options.resume) {
        // The copy's record from here (the image's form is resume's).
        record_start();
        resume_position(selected_drive);
        interrupt_arm();
        return;
    }
    if (!image_truncate() || !log_truncate()) {
        const int e = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "\nError - could not create %s.\n\n", image_file_name.c_str());
        say_why(image_file_name, e);
        end_copy(exit_status::kImageCreate);
    }
    interrupt_arm();
    image_set_padded(long_options.pad);
    record_start();

    const log_options options{settings.no_rewind, settings.append_log, settings.double_tapemark, settings.copy_count};
    log_head(image_file_name.c_str(), settings.program_name, options, platform::clock_seconds());
    take_comment();

    // An operator who interrupted the comment wants the copy stopped, not
    // a rewind first.
    if (!settings.no_rewind && interrupt_signal() == 0) {
        report("\nRewinding tape.\n");
        log_push();  // a rewind may take minutes
        rewind_drive(selected_drive);
        while (unit_ready(selected_drive) != 0 && interrupt_signal() == 0) {
        }
    }
    report("\nReading...\n\n");
    log_push();
}

void list_drives() {
    discovery_quiet = true;
    find_drives_or_end();
    std::printf("No.  Adapter  ID  Vendor    Product           Rev.  S/N       Unit serial number\n");
    for (int i = 0; i < drive_count; ++i) {
        char unit[256];
        if (!read_unit_serial(i, unit, sizeof unit)) unit[0] = '\0';
        const drive_identity& id = drive_ids[i];
        std::printf("%3d  %7d  %2d  %-8s  %-16s  %-4s  %-8s  %s\n", i + 1, int(drive_table[i].adapter),
                    int(drive_table[i].target), id.vendor, id.product, id.revision, id.serial, unit);
    }
    list_changers();
    std::exit(exit_status::kDone);
}
