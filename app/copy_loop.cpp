// SPDX-License-Identifier: MIT
#include "app/copy_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "app/copy_end.h"
#include "app/copy_record.h"
#include "app/exit_status.h"
#include "app/interrupt.h"
#include "app/long_options.h"
#include "app/progress.h"
#include "app/prepare.h"
#include "app/recovery.h"
#include "app/resume.h"
#include "app/recovery_record.h"
#include "app/verify.h"
#include "app/settings.h"
#include "output/decimal.h"
#include "output/image.h"
#include "output/log.h"
#include "output/sha256.h"
#include "output/time_text.h"
#include "platform/clock.h"
#include "scsi/block_read.h"
#include "scsi/position.h"

namespace {

constexpr std::uint32_t kNoRun = 0xFFFFFFFF;
constexpr std::uint32_t kErrorRecordWithoutRun = 4;

// A run: consecutive data blocks of one size.  Counted in 32 bits, so a run
// longer than 65,535 blocks is still told truthfully.
std::uint32_t run_count;
std::uint32_t run_size = kNoRun;
std::uint16_t tapemark_counter;
int stop_outcome;

void flush_run() {
    if (run_count == 0) return;
    // "%u x %u bytes\n", made by hand: on a tape of varying block sizes
    // this line comes with nearly every block.
    char line[48];
    char* p = put_decimal(line, run_count);
    std::memcpy(p, " x ", 3);
    p = put_decimal(p + 3, run_size);
    std::memcpy(p, " bytes\n", 7);
    report_text(line, std::size_t(p + 7 - line));
    run_count = 0;
    run_size = kNoRun;
}

bool output_failed() { return image_failed() || log_failed(); }

// Items (blocks and tapemarks) read since the rewind, or since the start of
// the copy with -r: the position the log names when the drive does not know
// its own.
std::uint32_t items_read;

// The drive's position behind the latest event, for the log's lines.
unsigned long position_text(int drive) {
    const std::uint32_t p = read_position(drive);
    return static_cast<unsigned long>(read_position_unknown ? items_read : p);
}

// An error record holds what the drive delivered for the block and zeros
// for the rest: never bytes an earlier block left in the buffer.
void write_error_record(std::uint8_t* buf, std::uint32_t size, std::uint32_t delivered) {
    if (delivered < size) std::memset(buf + delivered, 0, size - delivered);
    write_record(buf, size, true);
}

void extend_run(std::uint32_t length) {
    if (length == run_size) {
        ++run_count;
    } else {
        flush_run();
        run_size = length;
        run_count = 1;
    }
}

// The files beside the image: its checksums and the copy's record.  They
// are written once the image and the log hold their last byte, before the
// final rewind, which may take minutes; the record is written again when
// closing the files changes the status.
std::string checksum_path, record_path;
std::string image_hex, log_hex;
bool sidecars_failed;

std::string base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void say_sidecar_failure(const std::string& name) {
    const int e = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - could not write %s: %s.\n", name.c_str(), std::strerror(e));
    sidecars_failed = true;
}

void write_record_file(int status) {
    if (!record_write_json(record_path, exit_status::seen(status), base_name(image_name()), image_hex,
                           base_name(log_name()), log_hex, long_options.pad))
        say_sidecar_failure(record_path);
}

void write_sidecars(int status) {
    checksum_path = derive_file_name(settings.tape_file, ".sha256");
    record_path = derive_file_name(settings.tape_file, ".json");
    if (!image_sha256(image_hex)) say_sidecar_failure(image_name());
    log_flush();
    if (!sha256_of_file(log_name(), log_hex)) say_sidecar_failure(log_name());
    if (!image_hex.empty() && !log_hex.empty() &&
        !record_write_checksums(checksum_path, base_name(image_name()), image_hex, base_name(log_name()), log_hex))
        say_sidecar_failure(checksum_path);
    write_record_file(status);
}

// The status the copy ends with when closing the files succeeds.
int finish_status(int sig) {
    if (sig != 0) return exit_status::on_signal(sig);
    if (recovery.verify_differences) return exit_status::kVerifyDiffers;
    if (long_options.strict && !record_complete()) return exit_status::kIncomplete;
    return exit_status::kDone;
}

void report_write_failure() {
    std::fflush(stdout);
    if (image_failed() && image_torn())
        std::fprintf(stderr, "\nError - could not write %s: %s; it ends in a damaged record.\n", image_name(),
                     image_reason());
    else if (image_failed())
        std::fprintf(stderr, "\nError - could not write %s: %s.\n", image_name(), image_reason());
    if (log_failed()) std::fprintf(stderr, "\nError - could not write %s: %s.\n", log_name(), log_reason());
}

}  // namespace

void copy_tape() {
    const int drive = selected_drive;
    std::int32_t& count = settings.copy_count;
    tapemark_counter = 0;
    run_size = kNoRun;
    run_count = 0;
    stop_outcome = 0;
    sidecars_failed = false;
    image_hex.clear();
    log_hex.clear();
    bool stopped = false;
    // The request grows past 65,000 only for a tape whose blocks are longer.
    std::uint32_t request = kBlockBufferSize;
    items_read = 0;
    resume_loop_state(run_count, run_size, tapemark_counter, items_read, request, count);
    progress_start(long_options.progress == progress_mode::on ||
                   (long_options.progress == progress_mode::automatic && ::isatty(STDERR_FILENO)));

    while (count != 0 && !stopped && interrupt_signal() == 0 && !output_failed()) {
        std::uint32_t length = 0;
        block_note note;
        // Taken before the read: retries close the run to report.
        const std::uint32_t run_at_read = run_count != 0 ? run_size : kErrorRecordWithoutRun;
        block_buffer buffer{block_buffer_data, block_buffer_size};
        const int outcome = read_with_retries(buffer, request, &length, drive, note, flush_run, position_text);
        block_buffer_data = buffer.data;
        block_buffer_size = buffer.size;
        switch (outcome) {
        case kOutcomeData: {
            ++items_read;
            tapemark_counter = 0;
            progress_block(record_tape_file(), length);
            if (note.what == block_note::incomplete) {
                flush_run();
                const unsigned long at = position_text(drive);
                record_event("incomplete", items_read, at, note.expected, note.delivered);
                report("\nBlock at %lu could not be read whole: %lu of %lu bytes arrived -- kept as an error record\n",
                       at, static_cast<unsigned long>(note.delivered), static_cast<unsigned long>(note.expected));
                write_error_record(block_buffer_data, length, note.delivered);
                record_error_record(length);
                break;
            }
            if (note.what == block_note::truncated) {
                // Longer than the drive or the adapter can hand over: what
                // fits is kept, the loss is said.
                flush_run();
                const unsigned long at = position_text(drive);
                record_event("truncated", items_read, at, note.expected, length);
                report("\nBlock of %lu bytes truncated to %u bytes at block %lu\n",
                       static_cast<unsigned long>(note.expected), unsigned(length), at);
            } else if (note.what == block_note::reread) {
                flush_run();
                const unsigned long at = position_text(drive);
                record_event("reread", items_read, at, note.expected, note.delivered);
                report("\nBlock at %lu read again: %lu of %lu bytes had arrived\n", at,
                       static_cast<unsigned long>(note.delivered), static_cast<unsigned long>(note.expected));
            } else if (note.what == block_note::extended) {
                flush_run();
                const unsigned long at = position_text(drive);
                record_event("extended", items_read, at, note.expected, note.delivered);
                report("\nBlock of %lu bytes at block %lu read whole; blocks up to that length are read from here\n",
                       static_cast<unsigned long>(note.expected), at);
            }
            extend_run(length);
            write_record(block_buffer_data, length, false);
            record_data(length);
            break;
        }
        case kOutcomeNotReady:
            flush_run();
            report("Drive went not-ready.  Exiting.");
            stopped = true;
            break;
        case kOutcomeMediumError: {
            // The error record stands for the unreadable block: the size of
            // the run it interrupted, or 4 bytes when none was open.
            const std::uint32_t size = run_at_read;
            const std::uint32_t delivered = read_block_transferred;
            ++items_read;
            progress_block(record_tape_file(), size);
            flush_run();
            const unsigned long at = position_text(drive);
            record_event("error_record", items_read, at, size, delivered < size ? delivered : size);
            report("\nMedium error hit at block %lu\n", at);
            write_error_record(block_buffer_data, size, delivered < size ? delivered : size);
            record_error_record(size);
            break;
        }
        case kOutcomeEndOfData:
            flush_run();
            report("\nEnd of data hit at %lu\n", position_text(drive));
            stopped = true;
            break;
        case kOutcomeTapemark: {
            flush_run();
            const bool short_block = read_block_short_mark && length == 1;
            ++items_read;
            ++tapemark_counter;
            write_tapemark();
            const unsigned long at = position_text(drive);
            // A 1-byte block is kept as a tapemark, as it always was; the
            // record names it, and its byte, so that the loss can be seen.
            if (short_block) record_event("one_byte_block", items_read, at, 1, 1);
            record_tapemark();
            report("Tapemark hit at block %lu\n", at);
            stopped = settings.double_tapemark && tapemark_counter == 2;
            break;
        }
        default:
            flush_run();
            report("\nError %d hit at block %lu\n", outcome, position_text(drive));
            stopped = true;
            break;
        }
        if (stopped) stop_outcome = outcome;
        // Unsigned: a count given above 2^31 reads as negative and must
        // count down through the lowest value without overflowing.
        else count = std::int32_t(std::uint32_t(count) - 1u);
    }

    // The finish.
    progress_stop();
    interrupt_finishing();
    flush_run();
    const int sig = interrupt_signal();
    if (sig != 0 && !stopped) report("\nInterrupted by signal %d -- stopping.\n", sig);
    if (stop_outcome == kOutcomeTapemark) report("\nDouble tapemark -- stopping.\n");
    if (count == 0) report("\nSpecified copy count met -- stopping.\n");
    // What is still buffered goes out now, so that a write that fails only
    // here is told in the log as well, and the log's lines so far with it:
    // a second signal ends the program at once.
    log_push();
    image_flush();
    if (output_failed()) report("\nWrite error -- stopping.\n");
    if (long_options.verify && sig == 0 && !output_failed() && stop_outcome != kOutcomeNotReady) verify_copy(drive);
    if (output_failed()) record_stop("write_error", 0, sig);
    else if (stopped && stop_outcome == kOutcomeTapemark) record_stop("double_tapemark", 0, 0);
    else if (stopped && stop_outcome == kOutcomeEndOfData) record_stop("end_of_data", stop_outcome, 0);
    else if (stopped && stop_outcome == kOutcomeNotReady) record_stop("not_ready", stop_outcome, 0);
    else if (stopped) record_stop("read_error", stop_outcome, 0);
    else if (sig != 0) record_stop("signal", 0, sig);
    else record_stop("count", 0, 0);
    write_end_of_medium();
    char when[kTimeTextSize];
    format_time_text(platform::clock_seconds(), when);
    report("\nFinished reading at %s\n", when);
    if (settings.append_log) append_log_record();
    // The whole image and log on disk before the final rewind, which may
    // take minutes: a second signal or a crash during it loses nothing.  The
    // image first: the console's last lines, which log_push lets go, are
    // seen only once both files hold everything.
    image_flush();
    log_push();
    const int expected = output_failed() ? exit_status::kWriteFailed : finish_status(sig);
    write_sidecars(expected);
    if (!settings.no_rewind && stop_outcome != kOutcomeNotReady) {
        std::printf("\nRewinding...\n");
        std::fflush(stdout);
        rewind_drive(drive);
    }
    const bool image_ok = image_close();
    const bool log_ok = log_close();
    if (!image_ok || !log_ok) {
        if (expected != exit_status::kWriteFailed) write_record_file(exit_status::kWriteFailed);
        report_write_failure();
        end_copy(exit_status::kWriteFailed);
    }
    std::printf("\nAll Done - %s and %s written!\n", image_name(), log_name());
    std::free(block_buffer_data);
    block_buffer_data = nullptr;
    if (sidecars_failed && expected == exit_status::kDone) end_copy(exit_status::kRecordFailed);
    end_copy(expected);
}
