// SPDX-License-Identifier: MIT
#include "app/copy/copy_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "app/console/interrupt.h"
#include "app/record/tape_record.h"
#include "app/copy/prepare.h"
#include "app/copy/recovery.h"
#include "app/copy/run_lines.h"
#include "app/copy/verify.h"
#include "app/exit_status.h"
#include "output/image.h"
#include "output/log.h"
#include "output/sha256.h"
#include "output/time_text.h"
#include "platform/clock.h"
#include "platform/driver_note.h"
#include "scsi/block_read.h"
#include "scsi/position.h"

namespace {

constexpr std::uint32_t kErrorRecordWithoutRun = 4;

bool output_failed() { return image_failed() || log_failed(); }

// An error record holds what the drive delivered for the block and zeros
// for the rest: never bytes an earlier block left in the buffer.
void write_error_record(std::uint8_t* buf, std::uint32_t size, std::uint32_t delivered) {
    if (delivered < size) std::memset(buf + delivered, 0, size - delivered);
    write_record(buf, size, true);
}

void extend_run(loop_state& l, std::uint32_t length) {
    if (length == l.run_size) {
        ++l.run_count;
    } else {
        flush_run(l);
        l.run_size = length;
        l.run_count = 1;
    }
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void say_sidecar_failure(copy_context& c, const std::string& name) {
    const int e = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - could not write %s: %s.\n", name.c_str(), std::strerror(e));
    c.sidecars_failed = true;
}

// The files beside the image: its checksums and the copy's record.  They
// are written once the image and the log hold their last byte, before the
// final rewind, which may take minutes; the record is written again when
// closing the files changes the status.
void write_record_file(copy_context& c, int status) {
    record_finish f;
    f.exit_status = exit_status::seen(status);
    f.image_file = base_name(image_name());
    f.image_sha256 = c.image_hex;
    f.log_file = base_name(log_name());
    f.log_sha256 = c.log_hex;
    f.padded = c.opts.extra.pad;
    f.manager = platform::driver_note();
    // The files' digests come from the image writer's side.
    f.digests = image_file_digests();
    if (!c.record.write_json(c.names.record, f)) say_sidecar_failure(c, c.names.record);
}

void write_sidecars(copy_context& c, int status) {
    if (!image_sha256(c.image_hex)) say_sidecar_failure(c, image_name());
    log_flush();
    if (!sha256_of_file(log_name(), c.log_hex)) say_sidecar_failure(c, log_name());
    if (!c.image_hex.empty() && !c.log_hex.empty() &&
        !record_write_checksums(c.names.checksums, base_name(image_name()), c.image_hex, base_name(log_name()),
                                c.log_hex))
        say_sidecar_failure(c, c.names.checksums);
    write_record_file(c, status);
}

// The status the copy ends with when closing the files succeeds.
int finish_status(const copy_context& c, int sig) {
    if (sig != 0) return exit_status::on_signal(sig);
    if (c.record.recovery.verify_differences) return exit_status::kVerifyDiffers;
    if (c.opts.extra.strict && !c.record.complete()) return exit_status::kIncomplete;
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

// The loop's state behind an interrupted copy's items, and the copy's
// record counting what the image already holds, so that a loss before the
// interruption is never lost from it.
void take_resumed_state(copy_context& c) {
    const resume_plan& plan = *c.resume;
    const resume_point p = resume_point_of(plan);
    loop_state& l = c.loop;
    if (p.run_count != 0) {
        l.run_count = p.run_count;
        l.run_size = p.run_size;
    }
    l.tapemarks = p.tapemarks;
    l.items_read = p.items_read;
    l.request = p.request;
    for (std::uint64_t i = 0; i < plan.kept; ++i) {
        const resumed_item& it = plan.items[i];
        if (it.kind == resumed_item::tapemark) {
            c.record.add_tapemark();
        } else if (it.kind == resumed_item::bad) {
            c.record.add_event(event_kind::error_record, std::uint32_t(i + 1), static_cast<unsigned long>(i + 1),
                               it.length, 0);
            c.record.add_error_record(it.length);
        } else {
            c.record.add_data(it.length);
        }
    }
    for (std::uint32_t i = 0; i < plan.earlier_truncations; ++i) c.record.add_event(event_kind::truncated, 0, 0, 0, 0);
    c.record.recovery.resumed = true;
    c.record.recovery.resumed_at = plan.kept;
    // Every item the interrupted copy kept used up one read.
    const std::int32_t count = l.count_left;
    const std::uint32_t left = std::uint32_t(count);
    l.count_left = count > 0 && std::uint64_t(count) <= plan.kept ? 0 : std::int32_t(left - std::uint32_t(plan.kept));
}

}  // namespace

int copy_tape(copy_context& c) {
    const int drive = c.drive;
    loop_state& l = c.loop;
    std::int32_t& count = l.count_left;
    int& stop_outcome = c.stop_outcome;
    bool stopped = false;
    if (c.resume) take_resumed_state(c);
    const progress_mode shown = c.opts.extra.progress;
    c.progress.start(shown == progress_mode::on ||
                     (shown == progress_mode::automatic && ::isatty(STDERR_FILENO)));
    std::uint8_t*& block = c.buffer.b.data;

    while (count != 0 && !stopped && interrupt_signal() == 0 && !output_failed()) {
        std::uint32_t length = 0;
        block_note note;
        // Taken before the read: retries close the run to report.
        const std::uint32_t run_at_read = l.run_count != 0 ? l.run_size : kErrorRecordWithoutRun;
        std::uint32_t transferred = 0;
        const int outcome = read_with_retries(c, &length, note, transferred);
        switch (outcome) {
        case kOutcomeData: {
            ++l.items_read;
            l.tapemarks = 0;
            c.progress.block(c.record.tape_file(), length);
            if (note.what == block_note::incomplete) {
                flush_run(l);
                const unsigned long at = position_text(c);
                c.record.add_event(event_kind::incomplete, l.items_read, at, note.expected, note.delivered);
                report("\nBlock at %lu could not be read whole: %lu of %lu bytes arrived -- kept as an error record\n",
                       at, static_cast<unsigned long>(note.delivered), static_cast<unsigned long>(note.expected));
                write_error_record(block, length, note.delivered);
                c.record.add_error_record(length);
                break;
            }
            if (note.what == block_note::truncated) {
                // Longer than the drive or the adapter can hand over: what
                // fits is kept, the loss is said.
                flush_run(l);
                const unsigned long at = position_text(c);
                c.record.add_event(event_kind::truncated, l.items_read, at, note.expected, length);
                report("\nBlock of %lu bytes truncated to %u bytes at block %lu\n",
                       static_cast<unsigned long>(note.expected), unsigned(length), at);
            } else if (note.what == block_note::reread) {
                flush_run(l);
                const unsigned long at = position_text(c);
                c.record.add_event(event_kind::reread, l.items_read, at, note.expected, note.delivered);
                report("\nBlock at %lu read again: %lu of %lu bytes had arrived\n", at,
                       static_cast<unsigned long>(note.delivered), static_cast<unsigned long>(note.expected));
            } else if (note.what == block_note::extended) {
                flush_run(l);
                const unsigned long at = position_text(c);
                c.record.add_event(event_kind::extended, l.items_read, at, note.expected, note.delivered);
                report("\nBlock of %lu bytes at block %lu read whole; blocks up to that length are read from here\n",
                       static_cast<unsigned long>(note.expected), at);
            }
            extend_run(l, length);
            write_record(block, length, false);
            c.record.add_data(length);
            break;
        }
        case kOutcomeNotReady:
            flush_run(l);
            report("Drive went not-ready.  Exiting.");
            stopped = true;
            break;
        case kOutcomeMediumError: {
            // The error record stands for the unreadable block: the size of
            // the run it interrupted, or 4 bytes when none was open.
            const std::uint32_t size = run_at_read;
            const std::uint32_t delivered = transferred;
            ++l.items_read;
            c.progress.block(c.record.tape_file(), size);
            flush_run(l);
            const unsigned long at = position_text(c);
            c.record.add_event(event_kind::error_record, l.items_read, at, size, delivered < size ? delivered : size);
            report("\nMedium error hit at block %lu\n", at);
            write_error_record(block, size, delivered < size ? delivered : size);
            c.record.add_error_record(size);
            break;
        }
        case kOutcomeEndOfData:
            flush_run(l);
            report("\nEnd of data hit at %lu\n", position_text(c));
            stopped = true;
            break;
        case kOutcomeTapemark: {
            flush_run(l);
            const bool short_block = read_block_short_mark && length == 1;
            ++l.items_read;
            ++l.tapemarks;
            write_tapemark();
            const unsigned long at = position_text(c);
            // A 1-byte block is kept as a tapemark, as it always was; the
            // record names it, and its byte, so that the loss can be seen.
            if (short_block) c.record.add_event(event_kind::one_byte_block, l.items_read, at, 1, 1);
            c.record.add_tapemark();
            report("Tapemark hit at block %lu\n", at);
            stopped = c.opts.run.double_tapemark && l.tapemarks == 2;
            break;
        }
        default:
            flush_run(l);
            report("\nError %d hit at block %lu\n", outcome, position_text(c));
            stopped = true;
            break;
        }
        if (stopped) stop_outcome = outcome;
        // Unsigned: a count given above 2^31 reads as negative and must
        // count down through the lowest value without overflowing.
        else count = std::int32_t(std::uint32_t(count) - 1u);
    }

    // The finish.
    c.progress.stop();
    interrupt_finishing();
    flush_run(l);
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
    if (c.opts.extra.verify && sig == 0 && !output_failed() && stop_outcome != kOutcomeNotReady) verify_copy(c);
    if (output_failed()) c.record.stop(stop_reason::write_error, 0, sig);
    else if (stopped && stop_outcome == kOutcomeTapemark) c.record.stop(stop_reason::double_tapemark, 0, 0);
    else if (stopped && stop_outcome == kOutcomeEndOfData) c.record.stop(stop_reason::end_of_data, stop_outcome, 0);
    else if (stopped && stop_outcome == kOutcomeNotReady) c.record.stop(stop_reason::not_ready, stop_outcome, 0);
    else if (stopped) c.record.stop(stop_reason::read_error, stop_outcome, 0);
    else if (sig != 0) c.record.stop(stop_reason::signal, 0, sig);
    else c.record.stop(stop_reason::count, 0, 0);
    write_end_of_medium();
    char when[kTimeTextSize];
    format_time_text(platform::clock_seconds(), when);
    report("\nFinished reading at %s\n", when);
    if (c.opts.run.append_log) append_log_record();
    // The whole image and log on disk before the final rewind, which may
    // take minutes: a second signal or a crash during it loses nothing.  The
    // image first: the console's last lines, which log_push lets go, are
    // seen only once both files hold everything.
    image_flush();
    log_push();
    const int expected = output_failed() ? exit_status::kWriteFailed : finish_status(c, sig);
    write_sidecars(c, expected);
    if (!c.opts.run.no_rewind && stop_outcome != kOutcomeNotReady) {
        std::printf("\nRewinding...\n");
        std::fflush(stdout);
        rewind_drive(drive);
    }
    const bool image_ok = image_close();
    const bool log_ok = log_close();
    if (!image_ok || !log_ok) {
        if (expected != exit_status::kWriteFailed) write_record_file(c, exit_status::kWriteFailed);
        report_write_failure();
        return exit_status::kWriteFailed;
    }
    std::printf("\nAll Done - %s and %s written!\n", image_name(), log_name());
    if (c.sidecars_failed && expected == exit_status::kDone) return exit_status::kRecordFailed;
    return expected;
}

int run_copy(copy_context& c) {
    if (const std::optional<int> end = prepare_tape(c)) {
        // A copy refused half-way leaves its files open, as they were found.
        image_abandon();
        log_abandon();
        return *end;
    }
    return copy_tape(c);
}
