// SPDX-License-Identifier: MIT
#include "app/copy/copy_loop.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/console/interrupt.h"
#include "app/record/record_text.h"
#include "app/record/tape_record.h"
#include "app/copy/end_summary.h"
#include "app/copy/prepare.h"
#include "app/copy/recovery.h"
#include "app/copy/run_lines.h"
#include "app/copy/verify.h"
#include "app/exit_status.h"
#include "common/contents.h"
#include "common/log_lines.h"
#include "common/tap_reader.h"
#include "output/image.h"
#include "output/log.h"
#include "output/sha256.h"
#include "output/time_text.h"
#include "report/tape_facts.h"
#include "report/tape_report.h"
#include "scsi2tap_version.h"
#include "platform/clock.h"
#include "platform/console.h"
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

// An error record in the image, the record's counts and -t's label groups
// alike: every kind of lost block goes through here, so none is told to one
// of them and not to another.
void keep_error_record(copy_context& c, loop_state& l, std::uint8_t* buf, std::uint32_t size,
                       std::uint32_t delivered) {
    write_error_record(buf, size, delivered);
    c.record.add_error_record(size);
    l.labels.error_record();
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

// The image's checksum is taken from the file read back: a failure there is
// no failed write.
void say_checksum_failure(copy_context& c) {
    const int e = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - could not read %s back for its checksum: %s.\n", image_name(),
                 e != 0 ? std::strerror(e) : "the file ended early");
    c.sidecars_failed = true;
}

// The status a copy ends with once its checksums are written: a copy that
// was done but could not write them says so.
int with_sidecars(const copy_context& c, int status) {
    return c.sidecars_failed && status == exit_status::kDone ? exit_status::kRecordFailed : status;
}

// The copy's record, carrying `status`: the one the program ends with when
// the record itself can be written.  When it cannot, nothing carries the
// status, and an earlier copy's record under the name, which would tell of
// other files, is removed.  Returns the status the copy now ends with.
int write_record_file(copy_context& c, int status) {
    record_finish f;
    f.image_file = base_name(image_name());
    f.image_sha256 = c.image_hex;
    f.log_file = base_name(log_name());
    f.log_sha256 = c.log_hex;
    f.padded = c.opts.extra.pad;
    f.manager = platform::driver_note();
    // The files' digests come from the image writer's side.
    f.file_sha256 = [](std::uint32_t number) { return image_file_sha256(number); };
    f.exit_status = exit_status::seen(status);
    if (c.record.write_json(c.names.record, f)) return status;
    const int e = errno;
    const bool removed = ::unlink(c.names.record.c_str()) == 0;
    c.sidecars_failed = true;
    const int ends = with_sidecars(c, status);
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - could not write %s: %s; no record tells how the copy ended (exit status %d)%s.\n",
                 c.names.record.c_str(), std::strerror(e), exit_status::seen(ends),
                 removed ? ", and the earlier copy's was removed" : "");
    return ends;
}

// --report: NAME.html, from the image and the record as they now stand.  A
// page that cannot be made is said, and changes nothing of how the copy
// ends: the record and the checksums are the copy's account, the page a
// reading of them.
void write_report_file(const copy_context& c) {
    if (!c.opts.extra.report) return;
    tape_facts::loaded l;
    std::string problem;
    if (tape_facts::load(c.names.image, c.names.record, l, problem)) {
        const std::string page = tape_report::html_page(l.map, l.record, std::string("scsi2tap ") + SCSI2TAP_VERSION);
        if (record_write_atomically(c.names.report, page)) return;
        problem = std::strerror(errno);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - could not write %s: %s.\n", c.names.report.c_str(), problem.c_str());
}

// After a failed write of the image the items it holds are what the
// record counts: the image's own walk tells them.
void keep_what_the_image_holds(copy_context& c, std::uint64_t lost) {
    if (!image_failed()) return;
    const image_contents held = image_contents_held();
    std::vector<tape_record::held_file> files;
    for (const image_file_count& f : held.files)
        files.push_back({f.number, f.records, f.error_records, f.bytes, f.smallest, f.largest});
    c.record.keep_held(files, held.tapemarks, c.loop.items_read - lost);
}

// What the image's tape files hold, for the record, from the image as it
// stands (no bus command): the checksums' walk over it made the survey as
// it went; where that walk fell short, one pass of the shared reader reads
// the file.  An image that cannot be opened leaves the record's contents
// empty.
void survey_contents(copy_context& c) {
    contents::image_survey walked;
    if (image_survey_contents(walked)) {
        c.record.set_contents(std::move(walked));
        return;
    }
    const int fd = ::open(image_name(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        tap::reader from(std::uint64_t(st.st_size), tap::file(fd));
        c.record.set_contents(contents::survey_image(from));
    }
    ::close(fd);
}

// The checksums of the files as they are left (c.sidecars_failed when
// they could not be written), and the record's counts as the image holds
// them.
void write_checksums(copy_context& c, std::uint64_t lost) {
    errno = 0;
    if (image_sha256(c.image_hex)) keep_what_the_image_holds(c, lost);
    else say_checksum_failure(c);
    log_flush();
    if (!sha256_of_file(log_name(), c.log_hex)) say_sidecar_failure(c, log_name());
    if (!c.image_hex.empty() && !c.log_hex.empty() &&
        !record_write_checksums(c.names.checksums, base_name(image_name()), c.image_hex, base_name(log_name()),
                                c.log_hex))
        say_sidecar_failure(c, c.names.checksums);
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
    if (image_failed() && image_log_unread())
        std::fprintf(stderr, "\nError - could not read %s back for its record in %s: %s.\n", log_name(), image_name(),
                     image_reason());
    else if (image_failed() && image_torn())
        std::fprintf(stderr, "\nError - could not write %s: %s; it ends in a damaged record.\n", image_name(),
                     image_reason());
    else if (image_failed())
        std::fprintf(stderr, "\nError - could not write %s: %s.\n", image_name(), image_reason());
    if (log_failed()) std::fprintf(stderr, "\nError - could not write %s: %s.\n", log_name(), log_reason());
}

// The label groups of the items an interrupted copy kept, read from the
// image's first `kept` items (whatever stands behind them is cut), so that
// -t behind header labels is told after a resumption too.  Only the four
// identifier bytes of 80-byte records are read; an image that cannot be
// read leaves the groups unknown, as on an unlabelled tape.
void follow_kept_labels(copy_context& c, std::uint64_t kept) {
    const int fd = ::open(image_name(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        tap::reader from(std::uint64_t(st.st_size), tap::file(fd));
        std::uint64_t at = 0;
        for (std::uint64_t i = 0; i < kept; ++i) {
            tap::item it;
            tap::problem why;
            if (from.at(at, it, why) != tap::reader::step::item || it.what == tap::kind::end_of_medium) break;
            if (it.what == tap::kind::tapemark) {
                c.loop.labels.tapemark();
            } else if (it.what == tap::kind::error) {
                c.loop.labels.error_record();
            } else {
                std::uint8_t id[4] = {};
                std::uint32_t got = 0;
                if (it.length == 80) from.data(it, sizeof id, id, got, why);
                c.loop.labels.record(id, got, it.length);
            }
            at = it.next;
        }
    }
    ::close(fd);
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
    follow_kept_labels(c, plan.kept);
    for (std::uint32_t i = 0; i < plan.earlier_truncations; ++i) c.record.add_event(event_kind::truncated, 0, 0, 0, 0);
    for (std::uint32_t i = 0; i < plan.earlier_reads_on_retry; ++i) {
        c.record.add_event(event_kind::read_on_retry, 0, 0, 0, 0);
        ++c.record.recovery.recovered_blocks;
    }
    // The copy's start and resumptions so far, from its record when it is
    // the interrupted copy's, else from the log's head.
    tape_history earlier;
    const bool found = read_tape_history(c.names.record, earlier);
    c.record.resumed(resumed_history(found ? std::optional<tape_history>(earlier) : std::nullopt,
                                     plan.found_log_sha256, plan.log_started, c.record.started()),
                     plan.kept);
    // Every item the interrupted copy kept used up one read.
    const std::int32_t count = l.count_left;
    const std::uint32_t left = std::uint32_t(count);
    l.count_left = count > 0 && std::uint64_t(count) <= plan.kept ? 0 : std::int32_t(left - std::uint32_t(plan.kept));
}

}  // namespace

namespace {

void say(const std::string& line) { report_text(line.data(), line.size()); }

// The log and the console keep the image's pace: whole lines handed over
// once they have waited a second, pending console text after a tenth.
// A monotonic clock of its own: the request clock may be a virtual one.
void tick() {
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const std::int64_t now_ns = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    log_tick(now_ns);
    platform::console_tick(now_ns);
}

// Whether the read that brought `r` moved the tape, the position after it
// being `p`; otherwise the reading stops here, said on standard error and
// in the log, and nothing of the read is recorded.
bool went_on(copy_context& c, const read_result& r, const tape_position& p) {
    if (c.loop.motion.moved(r, p)) return true;
    flush_run(c.loop);
    const unsigned long at = position_text(c, p);
    c.stopped_by.named = true;
    c.stopped_by.block = at;
    const std::string line = log_lines::no_progress(at);
    platform::console_before_output();
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    platform::console_wrote();
    log_text(line.data(), line.size());
    c.stood_still = true;
    return false;
}

// A data block as read: a note the read had to make, then the block into
// the image and its run.  True when the reading stops here.
bool take_data(copy_context& c, const read_result& r) {
    loop_state& l = c.loop;
    const block_note& note = r.note;
    const std::uint32_t length = r.length;
    std::uint8_t* block = c.buffer.b.data;
    // A block the drive recovered itself is no loss and has no line in the
    // log (the console told it), but the record names it, where it is; one
    // kept as an error record is named as that alone.
    const auto name_recovered = [&](unsigned long at) {
        if (r.recovered && !note.kept_as_error())
            c.record.add_event(event_kind::recovered, l.items_read, at, length, length);
    };
    if (note.what == block_note::none) {
        ++l.items_read;
        l.tapemarks = 0;
        c.progress.block(c.record.tape_file(), length);
        l.motion.block_passed();
        if (r.recovered) name_recovered(position_text(c));
        extend_run(l, length);
        write_record(block, length, false);
        c.record.add_data(length);
        l.labels.record(block, length, length);
        return false;
    }
    const tape_position p = ask_position(c);
    if (!went_on(c, r, p)) return true;
    ++l.items_read;
    l.tapemarks = 0;
    c.progress.block(c.record.tape_file(), length);
    flush_run(l);
    const unsigned long at = position_text(c, p);
    name_recovered(at);
    switch (note.what) {
    case block_note::incomplete:
        c.record.add_event(event_kind::incomplete, l.items_read, at, note.expected, note.delivered);
        say(log_lines::incomplete(at, note.delivered, note.expected));
        keep_error_record(c, l, block, length, note.delivered);
        return false;
    case block_note::mark_with_data:
    case block_note::more_than_said:
        // What arrived, all of it, flagged: the sense and the transfer
        // cannot both be right, and nothing tells which is wrong.
        c.record.add_event(event_kind::contradiction, l.items_read, at, note.expected, note.delivered);
        say(log_lines::contradiction(at, note.what == block_note::mark_with_data, note.expected, note.delivered));
        keep_error_record(c, l, block, length, note.delivered);
        return false;
    case block_note::reads_differ:
        c.record.add_event(event_kind::reads_differ, l.items_read, at, note.expected, note.delivered);
        say(log_lines::reads_differ(at, note.differs_at));
        keep_error_record(c, l, block, length, note.delivered);
        return false;
    case block_note::wrong_length:
        // Of another length than the fixed one, and the drive reads no
        // variable block: what arrived of it, flagged.
        c.record.add_event(event_kind::wrong_length, l.items_read, at, note.expected, note.delivered);
        say(log_lines::wrong_length(at, note.expected, note.delivered));
        keep_error_record(c, l, block, length, note.delivered);
        return false;
    case block_note::read_variable:
        c.record.add_event(event_kind::read_variable, l.items_read, at, note.expected, note.delivered);
        say(log_lines::read_variable(at, note.expected, note.delivered));
        break;
    case block_note::truncated:
        // Longer than the drive or the adapter can hand over: what fits is
        // kept, the loss is said.
        c.record.add_event(event_kind::truncated, l.items_read, at, note.expected, length);
        say(log_lines::truncated(note.expected, length, at));
        break;
    case block_note::reread:
        c.record.add_event(event_kind::reread, l.items_read, at, note.expected, note.delivered);
        say(log_lines::reread(at, note.delivered, note.expected));
        break;
    case block_note::extended:
        c.record.add_event(event_kind::extended, l.items_read, at, note.expected, note.delivered);
        say(log_lines::extended(note.expected, at));
        break;
    case block_note::none:
        break;
    }
    extend_run(l, length);
    write_record(block, length, false);
    c.record.add_data(length);
    l.labels.record(block, length, length);
    return false;
}

// What a read stands for; true when the reading stops here.  The error
// record for an unreadable block has the size of the run it interrupted,
// `run_at_read`, or 4 bytes when none was open.
bool take(copy_context& c, const read_result& r, std::uint32_t run_at_read) {
    loop_state& l = c.loop;
    switch (r.outcome) {
    case kOutcomeData:
        return take_data(c, r);
    case kOutcomeNotReady:
        flush_run(l);
        say(log_lines::not_ready());
        return true;
    case kOutcomeMediumError: {
        const tape_position p = ask_position(c);
        if (!went_on(c, r, p)) return true;
        const std::uint32_t size = run_at_read;
        const std::uint32_t delivered = r.transferred < size ? r.transferred : size;
        ++l.items_read;
        c.progress.block(c.record.tape_file(), size);
        flush_run(l);
        const unsigned long at = position_text(c, p);
        c.record.add_event(event_kind::error_record, l.items_read, at, size, delivered);
        say(log_lines::medium_error(at));
        keep_error_record(c, l, c.buffer.b.data, size, delivered);
        return false;
    }
    case kOutcomeEndOfData:
        flush_run(l);
        say(log_lines::end_of_data(position_text(c)));
        return true;
    case kOutcomeTapemark: {
        const tape_position p = ask_position(c);
        if (!went_on(c, r, p)) return true;
        flush_run(l);
        const bool short_block = r.short_mark && r.length == 1;
        ++l.items_read;
        ++l.tapemarks;
        write_tapemark();
        const unsigned long at = position_text(c, p);
        // A 1-byte block is kept as a tapemark, as it always was; the
        // record names it, and its byte, so that the loss can be seen.
        if (short_block) c.record.add_event(event_kind::one_byte_block, l.items_read, at, 1, 1);
        c.record.add_tapemark();
        l.labels.tapemark();
        say(log_lines::tapemark(at));
        // Two tapemarks behind a file's header labels stand inside the
        // volume: --follow-labels reads on to the trailer labels' pair.
        if (c.opts.extra.follow_labels && l.labels.volume_goes_on()) return false;
        return c.opts.run.double_tapemark && l.tapemarks == 2;
    }
    default: {
        flush_run(l);
        const unsigned long at = position_text(c);
        c.stopped_by.named = true;
        c.stopped_by.block = at;
        say(log_lines::error(r.outcome, at));
        return true;
    }
    }
}

// One read; true when the reading stops here, with the outcome that
// stopped it kept.
bool step(copy_context& c) {
    // Taken before the read: retries close the run to report.
    const std::uint32_t run_at_read = c.loop.run_count != 0 ? c.loop.run_size : kErrorRecordWithoutRun;
    std::string lost;
    const read_result r = read_watching_connection(c, lost);
    if (!lost.empty()) {
        // Nothing of that read goes into the image: neither a block nor an
        // error record stands for what the tape may hold there.
        flush_run(c.loop);
        std::fflush(stdout);
        std::fprintf(stderr, "\nError - %s: the copy stops after item %u, incomplete.\n", lost.c_str(),
                     unsigned(c.loop.items_read));
        c.stop_outcome = kStopConnectionLost;
        return true;
    }
    const bool first = c.loop.reads++ == 0;
    const bool stops = take(c, r, run_at_read);
    if (stops) {
        c.stop_outcome = c.stood_still ? 0 : r.outcome;
        c.stopped_by.key = r.key;
        c.stopped_by.asc = r.asc;
        c.stopped_by.ascq = r.ascq;
        c.stopped_by.first = first;
    }
    return stops;
}

// Why the reading ended, for the record.
void record_stop(copy_context& c, bool stopped, int sig) {
    const int outcome = c.stop_outcome;
    if (output_failed()) c.record.stop(stop_reason::write_error, 0, sig);
    else if (stopped && c.stood_still) c.record.stop(stop_reason::no_progress, 0, 0);
    else if (stopped && outcome == kOutcomeTapemark) {
        c.record.stop(stop_reason::double_tapemark, 0, 0);
        c.record.set_volume_goes_on(c.loop.labels.volume_goes_on());
    }
    else if (stopped && outcome == kOutcomeEndOfData) c.record.stop(stop_reason::end_of_data, outcome, 0);
    else if (stopped && outcome == kOutcomeNotReady) c.record.stop(stop_reason::not_ready, outcome, 0);
    else if (stopped && outcome == kStopConnectionLost) c.record.stop(stop_reason::connection_lost, 0, 0);
    else if (stopped) c.record.stop(stop_reason::read_error, outcome, 0);
    else if (sig != 0) c.record.stop(stop_reason::signal, 0, sig);
    else c.record.stop(stop_reason::count, 0, 0);
}

// The words on standard error the copy ends with: why an incomplete copy
// stopped and what it kept (a pipe sees nothing more of a complete one),
// and at a terminal the summary of every copy.
void say_end(const copy_context& c, int status, double seconds) {
    end_facts f;
    f.stop = c.record.stopped_by();
    f.outcome = c.stop_outcome;
    f.key = c.stopped_by.key;
    f.asc = c.stopped_by.asc;
    f.ascq = c.stopped_by.ascq;
    f.first_read = c.stopped_by.first;
    f.fixed = c.fixed.active();
    f.drive_block_length = c.drive.mode.answered ? c.drive.mode.block_length : 0;
    if (c.stopped_by.named) {
        f.block = c.stopped_by.block;
    } else {
        // No position was asked (a drive gone not ready answers none): the
        // items read, which is the position when the copy began at the
        // beginning of the tape or behind the items an earlier one kept.
        f.block = c.loop.items_read;
        f.block_known = !c.opts.run.no_rewind || c.resume.has_value();
    }
    f.signal = interrupt_signal();
    f.kept = c.record.totals();
    f.verify_differences = c.record.recovery.verify_differences;
    f.complete = c.record.complete();
    f.volume_goes_on = c.record.volume_goes_on();
    f.strict = c.opts.extra.strict;
    f.status = status;
    f.image = c.names.image;
    f.log = c.names.log;
    f.seconds = seconds;
    const std::string text = end_line(f) + block_mode_hint(f) + (::isatty(STDERR_FILENO) ? terminal_summary(f) : "");
    if (text.empty()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s", text.c_str());
}

// The open run, cut to the items the image holds: those lost to a failed
// write are the last ones read.  What closed runs told of them already
// stays in the log; the finish's line says how many items were lost.
void cut_open_run(loop_state& l, std::uint64_t lost) {
    const std::uint32_t cut = lost < l.run_count ? std::uint32_t(lost) : l.run_count;
    l.run_count -= cut;
}

// The finish: the stop's lines, the verify pass, the end-of-medium word,
// the finish line, the log record, the sidecars, the final rewind and the
// closing line.
int finish(copy_context& c, bool stopped, std::chrono::steady_clock::time_point started) {
    loop_state& l = c.loop;
    const int stop_outcome = c.stop_outcome;
    c.progress.stop();
    interrupt_finishing();
    // The image's buffered items go out first: what it holds decides what
    // the open run's line may count.
    image_flush();
    const std::uint64_t lost = image_items_lost();
    cut_open_run(l, lost);
    flush_run(l);
    const int sig = interrupt_signal();
    if (sig != 0 && !stopped) say(log_lines::interrupted(sig));
    if (stop_outcome == kOutcomeTapemark) say(log_lines::double_tapemark());
    if (l.count_left == 0) say(log_lines::count_met());
    // What is still buffered goes out now, so that a write that fails only
    // here is told in the log as well, and the log's lines so far with it:
    // a second signal ends the program at once.
    log_push();
    image_flush();
    if (output_failed()) say(log_lines::write_error());
    if (lost != 0) say(log_lines::not_written(lost));
    if (c.opts.extra.verify && sig == 0 && !output_failed() && stop_outcome != kOutcomeNotReady &&
        stop_outcome != kStopConnectionLost)
        verify_copy(c);
    record_stop(c, stopped, sig);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    write_end_of_medium();
    char when[kTimeTextSize];
    format_time_text(platform::clock_seconds(), when);
    say(log_lines::finished(when));
    if (c.opts.run.append_log) append_log_record();
    // The whole image and log on disk before the final rewind, which may
    // take minutes: a second signal or a crash during it loses nothing.  The
    // image first: the console's last lines, which log_push lets go, are
    // seen only once both files hold everything.
    image_flush();
    log_push();
    // A write that failed at any point of the finish (the end-of-medium
    // word, the last lines, the log record) leaves no complete copy.
    if (output_failed()) c.record.stop(stop_reason::write_error, 0, sig);
    write_checksums(c, lost);
    survey_contents(c);
    const int expected = output_failed() ? exit_status::kWriteFailed : with_sidecars(c, finish_status(c, sig));
    const int recorded = write_record_file(c, expected);
    write_report_file(c);
    if (!c.opts.run.no_rewind && stop_outcome != kOutcomeNotReady) {
        std::printf("\nRewinding...\n");
        std::fflush(stdout);
        rewind_drive(c.drive.bus());
    }
    const bool image_ok = image_close();
    const bool log_ok = log_close();
    if (!image_ok || !log_ok) {
        // The close (its last write or the sync to the disk) failed: the
        // record is written again with what that changed.
        c.record.stop(stop_reason::write_error, 0, sig);
        if (expected != exit_status::kWriteFailed) {
            write_record_file(c, exit_status::kWriteFailed);
            write_report_file(c);
        }
        report_write_failure();
        say_end(c, exit_status::kWriteFailed, seconds);
        return exit_status::kWriteFailed;
    }
    std::printf("\nAll Done - %s and %s written!\n", image_name(), log_name());
    say_end(c, recorded, seconds);
    return recorded;
}

}  // namespace

int copy_tape(copy_context& c) {
    loop_state& l = c.loop;
    std::int32_t& count = l.count_left;
    if (c.resume) take_resumed_state(c);
    // Rewound: the drive stands at its first block.
    if (!c.opts.run.no_rewind && !c.job.resume) l.motion.stands_at(0);
    const progress_mode shown = c.opts.extra.progress;
    c.progress.start(shown == progress_mode::on ||
                     (shown == progress_mode::automatic && ::isatty(STDERR_FILENO)));
    bool stopped = false;
    const auto started = std::chrono::steady_clock::now();
    while (count != 0 && !stopped && interrupt_signal() == 0 && !output_failed()) {
        stopped = step(c);
        tick();
        // Unsigned: a count given above 2^31 reads as negative and must
        // count down through the lowest value without overflowing.
        if (!stopped) count = std::int32_t(std::uint32_t(count) - 1u);
    }
    return finish(c, stopped, started);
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
