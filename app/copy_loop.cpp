#include "app/copy_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/exit_status.h"
#include "app/interrupt.h"
#include "app/prepare.h"
#include "app/settings.h"
#include "output/decimal.h"
#include "output/image.h"
#include "output/log.h"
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

void report_write_failure() {
    std::fflush(stdout);
    if (image_failed()) std::fprintf(stderr, "\nError - could not write %s: %s.\n", image_name(), image_reason());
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
    bool stopped = false;
    // The request grows past 65,000 only for a tape whose blocks are longer.
    std::uint32_t request = kBlockBufferSize;
    items_read = 0;

    while (count != 0 && !stopped && interrupt_signal() == 0 && !output_failed()) {
        std::uint32_t length = 0;
        block_note note;
        block_buffer buffer{block_buffer_data, block_buffer_size};
        const int outcome = read_whole_block(buffer, request, &length, drive, note);
        block_buffer_data = buffer.data;
        block_buffer_size = buffer.size;
        switch (outcome) {
        case kOutcomeData:
            ++items_read;
            tapemark_counter = 0;
            if (note.what == block_note::incomplete) {
                flush_run();
                report("\nBlock at %lu could not be read whole: %lu of %lu bytes arrived -- kept as an error record\n",
                       position_text(drive), static_cast<unsigned long>(note.delivered),
                       static_cast<unsigned long>(note.expected));
                write_error_record(block_buffer_data, length, note.delivered);
                break;
            }
            if (note.what == block_note::truncated) {
                // Longer than the drive or the adapter can hand over: what
                // fits is kept, the loss is said.
                flush_run();
                report("\nBlock of %lu bytes truncated to %u bytes at block %lu\n",
                       static_cast<unsigned long>(note.expected), unsigned(length),
                       position_text(drive));
            } else if (note.what == block_note::reread) {
                flush_run();
                report("\nBlock at %lu read again: %lu of %lu bytes had arrived\n",
                       position_text(drive), static_cast<unsigned long>(note.delivered),
                       static_cast<unsigned long>(note.expected));
            } else if (note.what == block_note::extended) {
                flush_run();
                report("\nBlock of %lu bytes at block %lu read whole; blocks up to that length are read from here\n",
                       static_cast<unsigned long>(note.expected), position_text(drive));
            }
            extend_run(length);
            write_record(block_buffer_data, length, false);
            break;
        case kOutcomeNotReady:
            flush_run();
            report("Drive went not-ready.  Exiting.");
            stopped = true;
            break;
        case kOutcomeMediumError: {
            // The error record stands for the unreadable block: the size of
            // the run it interrupted, or 4 bytes when none was open.
            const std::uint32_t size = run_count != 0 ? run_size : kErrorRecordWithoutRun;
            const std::uint32_t delivered = read_block_transferred;
            ++items_read;
            flush_run();
            report("\nMedium error hit at block %lu\n", position_text(drive));
            write_error_record(block_buffer_data, size, delivered < size ? delivered : size);
            break;
        }
        case kOutcomeEndOfData:
            flush_run();
            report("\nEnd of data hit at %lu\n", position_text(drive));
            stopped = true;
            break;
        case kOutcomeTapemark:
            flush_run();
            ++items_read;
            ++tapemark_counter;
            write_tapemark();
            report("Tapemark hit at block %lu\n", position_text(drive));
            stopped = settings.double_tapemark && tapemark_counter == 2;
            break;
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
    write_end_of_medium();
    char when[kTimeTextSize];
    format_time_text(platform::clock_seconds(), when);
    report("\nFinished reading at %s\n", when);
    if (settings.append_log) append_log_record();
    // The whole image and log on disk before the final rewind, which may
    // take minutes: a second signal or a crash during it loses nothing.
    log_push();
    image_flush();
    if (!settings.no_rewind && stop_outcome != kOutcomeNotReady) {
        std::printf("\nRewinding...\n");
        std::fflush(stdout);
        rewind_drive(drive);
    }
    const bool image_ok = image_close();
    const bool log_ok = log_close();
    if (!image_ok || !log_ok) {
        report_write_failure();
        std::exit(exit_status::kWriteFailed);
    }
    std::printf("\nAll Done - %s and %s written!\n", image_name(), log_name());
    std::free(block_buffer_data);
    std::exit(sig != 0 ? exit_status::on_signal(sig) : exit_status::kDone);
}
