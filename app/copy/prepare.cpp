// SPDX-License-Identifier: MIT
#include "app/copy/prepare.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/console/console_input.h"
#include "app/console/interrupt.h"
#include "app/options/cmdline.h"
#include "app/exit_status.h"
#include "common/log_lines.h"
#include "output/image.h"
#include "output/log.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/device_names.h"
#include "platform/share.h"
#include "scsi/discovery.h"
#include "scsi/mode.h"
#include "scsi/position.h"
#include "scsi/ready.h"
#include "scsi/sense_text.h"

namespace {

constexpr std::size_t kCommentPiece = 80;  // 79 characters and the NUL

void say(const std::string& line) { report_text(line.data(), line.size()); }

bool signalled() { return interrupt_signal() != 0; }

int no_such_drive(unsigned n, std::size_t listed) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - --drive %u: there is no drive %u; the list above has %d.\n", n, n, int(listed));
    return exit_status::kNoSuchDrive;
}

// --drive DEV: the listed drive the manager knows under that device name,
// or -1 (said why).  A bare name is one under /dev.
int drive_by_device(const drive_scan& scan, const char* given) {
    const std::string path = std::strchr(given, '/') != nullptr ? given : std::string("/dev/") + given;
    const std::optional<platform::device_names> names = platform::device_names_find(path);
    if (names) {
        for (std::size_t i = 0; i < scan.drives.size(); ++i)
            if (scan.drives[i].bus.adapter == names->adapter && scan.drives[i].bus.target == names->target)
                return int(i);
    }
    std::fflush(stdout);
    if (!names)
        std::fprintf(stderr,
                     "\nError - --drive %s: no drive in the list above is that device (--list shows each drive's "
                     "devices; only SCSIMGR=sg knows them).\n",
                     given);
    else
        std::fprintf(stderr, "\nError - --drive %s: %s (%s) is no tape drive of the list above.\n", given,
                     names->node.c_str(), names->address.c_str());
    return -1;
}

// The operator's answer at the drive prompt: an index, -1 to quit, -2 when
// the input ended.
int ask_for_drive(std::size_t listed) {
    while (true) {
        std::printf("\nPlease enter the number of the source drive, or 0 to quit -");
        std::fflush(stdout);
        unsigned long answer = 0;
        switch (read_unsigned(answer)) {
        case number_answer::end_of_input:
            return -2;
        case number_answer::not_a_number:
            discard_line();
            continue;
        case number_answer::number:
            if (answer == 0) return -1;
            if (answer <= static_cast<unsigned long>(listed)) return int(answer) - 1;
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

int fail_creating_log(const copy_context& c) {
    const int e = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "Could not create log file.\n");
    say_why(c.names.log, e);
    // Not cut yet: an existing image stays as it was.
    image_abandon();
    return exit_status::kLogCreate;
}

int fail_creating_image(const copy_context& c) {
    const int e = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - could not create %s.\n\n", c.names.image.c_str());
    say_why(c.names.image, e);
    return exit_status::kImageCreate;
}

// A copy over a file the run reads or the manager writes would destroy its
// own tape, or interleave with the trace.
bool is_shared(const std::string& name) {
    const std::optional<platform::share_holder> h = platform::share_find(name);
    if (!h) return false;
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - %s is %s %s %s; it is not overwritten.\n\n", name.c_str(), h->what.c_str(),
                 h->path.c_str(), h->use.c_str());
    return true;
}

// A signal before the first READ: nothing was read, so nothing is written;
// the files found stay as they were, and files this copy made go again.
int stopped_before_reading(const copy_context& c, int sig) {
    image_discard();
    log_discard();
    std::fflush(stdout);
    std::fprintf(stderr, "\nStopped by signal %d before the first READ: nothing was written; %s and %s are as they "
                 "were.\n",
                 sig, c.names.image.c_str(), c.names.log.c_str());
    return exit_status::on_signal(sig);
}

// The reading begins: the earlier image and log are cut only now, the log's
// text held so far written, and the cut of an image that held something said.
std::optional<int> cut_files(copy_context& c) {
    const std::uint64_t found = image_stored_size();
    if (!image_truncate() || !log_truncate()) return fail_creating_image(c);
    if (found != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Replacing %s (%llu bytes).\n", c.names.image.c_str(),
                     static_cast<unsigned long long>(found));
    }
    log_push();
    return std::nullopt;
}

void take_comment(copy_context& c) {
    if (c.job.comment != nullptr) {
        const std::string& given = *c.job.comment;
        say(log_lines::comment_rule());
        log_text(given.data(), given.size());
        c.record.add_comment(given.data(), given.size());
        say(log_lines::comment_rule());
        return;
    }
    c.typed_comment.clear();
    c.comment_typed = true;
    // "tine" is the prompt as operators and their scripts know it: kept.
    std::printf("\nEnter comment for this tape; enter last tine as a single \".\"\n");
    say(log_lines::comment_rule());
    char piece[kCommentPiece];
    std::size_t n;
    // The console's text is out before each wait for the operator (the
    // log holds its text until the reading begins).
    while (log_push(), (n = read_piece(piece, sizeof piece)) != 0) {
        if (n == 2 && std::memcmp(piece, ".\n", 2) == 0) break;
        // The piece's own length: a NUL byte typed into it is kept.
        log_text(piece, n);
        c.record.add_comment(piece, n);
        c.typed_comment.append(piece, n);
    }
    say(log_lines::comment_rule());
}

drive_description::mode_page mode_page_of(const mode_sense_answer& m) {
    drive_description::mode_page p;
    p.density_code = m.density_code;
    if (const char* name = density_name(m.density_code)) p.density_name = name;
    p.block_length = m.block_length;
    p.write_protected = m.write_protected;
    p.buffered_mode = m.buffered_mode;
    p.medium_type = m.medium_type;
    return p;
}

drive_description describe_drive(const tape_drive& drive, int index, const mode_sense_answer& mode) {
    drive_description d;
    d.number = index + 1;
    d.adapter = drive.bus.adapter;
    d.target = drive.bus.target;
    d.vendor = drive.id.vendor;
    d.product = drive.id.product;
    d.revision = drive.id.revision;
    d.serial = drive.id.serial;
    if (mode.answered) d.mode = mode_page_of(mode);
    const unit_serial_page page = read_unit_serial(drive.bus);
    if (page.served) d.unit_serial = page.text;
    return d;
}

// The copy's record from here: its start and the options it runs with.
void start_record(copy_context& c) {
    const run_settings& run = c.opts.run;
    const long_settings& x = c.opts.extra;
    options_summary o;
    o.no_rewind = run.no_rewind;
    o.append_log = run.append_log;
    o.double_tapemark = run.double_tapemark;
    // The loop counts the count down: the record keeps what was asked.
    o.copy_count = c.job.count;
    o.strict = x.strict;
    o.pad = x.pad;
    o.keep_one_byte_blocks = x.keep_one_byte_blocks;
    o.no_clobber = x.no_clobber;
    o.drive = x.drive;
    o.retries = x.retries;
    o.resume = c.job.resume;
    o.verify = x.verify;
    o.follow_labels = x.follow_labels;
    o.report = x.report;
    o.fixed = x.fixed;
    o.block_size = x.block_size;
    o.variable = x.variable;
    o.no_ready_test = x.no_ready_test;
    c.record.start(std::time(nullptr), o);
    // The events' ranges wait beside the record they go into.
    const std::size_t slash = c.names.record.find_last_of('/');
    c.record.keep_events_in(slash == std::string::npos ? "." : slash == 0 ? "/" : c.names.record.substr(0, slash));
    c.record.set_block_mode(block_mode_summary{c.fixed.active(), c.fixed.block_length(), c.fixed.blocks_per_read()});
}

int block_mode_refused(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - %s.\n", why.c_str());
    return exit_status::kBlockMode;
}

std::string sense_words(const command_result& r) {
    if (!r.has_sense) return "it failed without sense data";
    return "it answered " + sense_text(r.key, r.asc, r.ascq);
}

// READ BLOCK LIMITS whole, asked once a run.
const block_limits_answer& whole_limits(copy_context& c) {
    if (!c.drive.whole_limits) {
        c.drive.whole_limits = block_limits(c.drive.bus());
        const block_limits_answer& l = *c.drive.whole_limits;
        if (l.answered) {
            c.drive.described.block_limits = drive_description::limits{l.minimum, l.maximum};
            c.record.set_drive_limits(l.minimum, l.maximum);
        }
    }
    return *c.drive.whole_limits;
}

// --variable, --block-size, --fixed: the drive's block mode set with MODE
// SELECT where asked, and the block length fixed-block reading uses; the
// exit status when the drive refuses or no length can be told.
std::optional<int> set_block_mode(copy_context& c) {
    const long_settings& x = c.opts.extra;
    const drive_entry& drive = c.drive.bus();
    if (!x.variable && !x.fixed) return std::nullopt;
    if (x.variable || x.block_size != 0) {
        const std::uint32_t length = x.variable ? 0 : x.block_size;
        const command_result r = set_block_length(drive, length, c.drive.mode);
        if (!r.completed()) {
            const std::string current =
                c.drive.mode.answered && c.drive.mode.block_length != 0
                    ? "; it stands in fixed-block mode with blocks of " + std::to_string(c.drive.mode.block_length) +
                          " bytes, which --fixed reads"
                    : "";
            return block_mode_refused(
                std::string(x.variable ? "--variable" : "--block-size") + ": the drive refused MODE SELECT to " +
                (x.variable ? std::string("variable-block mode") : "blocks of " + std::to_string(length) + " bytes") +
                " (" + sense_words(r) + ")" + (x.variable ? current : ""));
        }
        // What the drive holds now, for the record too.
        const mode_sense_answer now = mode_sense(drive);
        if (now.answered) c.drive.mode = now;
        if (x.variable) return std::nullopt;
    }
    std::uint32_t length = x.block_size;
    if (length == 0) {
        if (!c.drive.mode.answered)
            return block_mode_refused("--fixed: the drive did not answer MODE SENSE, so its block length is not "
                                      "known; give it with --block-size N");
        length = c.drive.mode.block_length;
    }
    const block_limits_answer& limits = whole_limits(c);
    if (length == 0) {
        // Variable-block mode; a drive whose limits allow one length only
        // reads that.
        if (!limits.answered || limits.minimum != limits.maximum || limits.minimum == 0)
            return block_mode_refused(
                "--fixed: the drive is in variable-block mode (MODE SENSE gives block length 0)" +
                (limits.answered ? " and its block limits allow " + std::to_string(limits.minimum) + " to " +
                                       std::to_string(limits.maximum) + " bytes"
                                 : std::string(" and it does not answer READ BLOCK LIMITS")) +
                "; give the length with --block-size N");
        length = limits.minimum;
    }
    if (limits.answered && (length < limits.minimum || (limits.maximum != 0 && length > limits.maximum)))
        return block_mode_refused("fixed-block mode: blocks of " + std::to_string(length) +
                                  " bytes are outside the drive's block limits, " + std::to_string(limits.minimum) +
                                  " to " + std::to_string(limits.maximum) + " bytes");
    if (drive.max_transfer != 0 && length > drive.max_transfer)
        return block_mode_refused("fixed-block mode: blocks of " + std::to_string(length) +
                                  " bytes are longer than the host adapter's longest transfer, " +
                                  std::to_string(drive.max_transfer) + " bytes");
    c.fixed.start(length, fixed_blocks_per_read(length, drive.max_transfer));
    return std::nullopt;
}

// The scan; without a manager or a tape drive the run ends here.
std::optional<int> find_drives(drive_scan& scan, bool quiet) {
    scan = find_tape_drives(quiet);
    const std::int16_t found = scan.status;
    if (found < 0) {
        std::printf("\nAn ASPI-accessible SCSI controller was not found.\n\n");
        return exit_status::kNoManager;
    }
    if (found == 0) {
        std::printf("\nNo ASPI-accessible tape drives were found.\n\n");
        return exit_status::kNoDrive;
    }
    return std::nullopt;
}

// The rule for 1-byte blocks is in neither the log's head nor the image:
// the interrupted copy's record tells it, when it is that copy's record
// (as resumed_history decides) and names the option.  "" when the command
// line keeps to it or nothing tells.
std::string one_byte_rule_difference(const copy_context& c) {
    tape_history earlier;
    if (!read_tape_history(c.names.record, earlier) || !earlier.keep_one_byte_blocks) return "";
    const resume_plan& plan = *c.resume;
    // Another copy's record gives way to a history of its own.
    const tape_history taken = resumed_history(earlier, plan.found_log_sha256, plan.log_started, 0);
    if (taken.started != earlier.started || taken.log_sha256 != earlier.log_sha256) return "";
    const bool then = *earlier.keep_one_byte_blocks, now = c.opts.extra.keep_one_byte_blocks;
    if (then == now) return "";
    return "--keep-1-byte-blocks: " + c.names.record +
           (then ? " says the copy was started with it, the command line has none"
                 : " says the copy was started without it, the command line has it");
}

}  // namespace

std::string drive_mode_text(const mode_sense_answer& mode, const block_limits_answer& limits) {
    std::string t;
    char code[8];
    if (!mode.answered) {
        t = "mode unknown (no MODE SENSE answer)";
    } else {
        std::snprintf(code, sizeof code, "0x%02X", unsigned(mode.density_code));
        const char* name = density_name(mode.density_code);
        t = std::string("density ") + code + " (" + (name != nullptr ? name : "unknown") + "), ";
        t += mode.block_length == 0 ? std::string("variable-block mode")
                                    : "fixed-block mode, " + std::to_string(mode.block_length) + " bytes a block";
        std::snprintf(code, sizeof code, "0x%02X", unsigned(mode.medium_type));
        t += std::string(mode.write_protected ? ", write-protected" : ", not write-protected") + ", buffered mode " +
             std::to_string(mode.buffered_mode) + ", medium type " + code;
    }
    if (limits.answered)
        t += "; block limits " + std::to_string(limits.minimum) + " to " +
             (limits.maximum != 0 ? std::to_string(limits.maximum) : std::string("unlimited")) + " bytes";
    else
        t += "; no block limits given";
    return t;
}

bool is_shared_output(const std::vector<std::string>& written) {
    for (const std::string& name : written)
        if (is_shared(name) || is_shared(name + ".tmp")) return true;
    return false;
}

copy_names::copy_names(const std::string& tape_file)
    : image(derive_file_name(tape_file.c_str(), ".TAP")),
      log(derive_file_name(tape_file.c_str(), ".LOG")),
      checksums(derive_file_name(tape_file.c_str(), ".sha256")),
      record(derive_file_name(tape_file.c_str(), ".json")),
      report(derive_file_name(tape_file.c_str(), ".html")) {}

std::optional<int> choose_source_drive(const options& opts, source_drive& d) {
    std::printf("\nScanning for tape drives...\n");
    if (const std::optional<int> end = find_drives(d.scan, false)) return end;
    const std::size_t listed = d.scan.drives.size();
    std::printf("\n%d tape drives were found.\n", int(listed));

    const unsigned given = opts.extra.drive;
    if (opts.extra.drive_path != nullptr) {
        d.index = drive_by_device(d.scan, opts.extra.drive_path);
        if (d.index < 0) return exit_status::kNoSuchDrive;
    } else if (listed == 1) {
        if (given > 1) return no_such_drive(given, listed);
        d.index = 0;
    } else if (given != 0) {
        if (given > listed) return no_such_drive(given, listed);
        d.index = int(given) - 1;
    } else {
        d.index = ask_for_drive(listed);
        if (d.index == -1) return exit_status::kQuit;
        if (d.index == -2) {
            // Not the answer 0: a script must not take this for a copy made.
            std::fflush(stdout);
            std::fprintf(stderr, "\nNo drive was chosen: the input ended at the drive prompt.\n");
            return exit_status::kNoDriveChosen;
        }
    }
    // The drive's own serial number page, for the copy's record: asked
    // before the copy's commands begin, so that none of theirs moves.
    // MODE SENSE first: the drive's block mode and medium, for the record
    // and for reading in the mode the drive is in.
    d.mode = mode_sense(d.bus());
    d.described = describe_drive(d.scan.drives[std::size_t(d.index)], d.index, d.mode);
    d.limits.one_byte_blocks_as_data = opts.extra.keep_one_byte_blocks;
    // Every read of the run (the copies, resuming, verifying) sends its
    // READs as the option says.
    d.limits.ready_test = !opts.extra.no_ready_test;
    return std::nullopt;
}

std::optional<int> prepare_tape(copy_context& c) {
    const drive_entry& drive = c.drive.bus();
    wait_until_ready(drive, wait_policy{"Waiting for source tape ready...\n", 0, nullptr, kReadyPauseMs});
    if (const std::optional<int> end = set_block_mode(c)) return end;

    if (!c.buffer.allocate(kUsualRequest > c.fixed.block_length() ? kUsualRequest : c.fixed.block_length())) {
        std::printf("\nNo memory for source tape buffer.\n");
        return exit_status::kNoMemory;
    }

    const run_settings& run = c.opts.run;
    if (is_shared_output({c.names.image, c.names.log, c.names.checksums, c.names.record}) ||
        (c.opts.extra.report && is_shared_output({c.names.report})))
        return exit_status::kSourceImage;
    const log_options now{run.no_rewind, run.append_log, run.double_tapemark, c.job.count, c.fixed.block_length()};
    if (c.job.resume) {
        c.resume.emplace();
        if (const std::optional<int> end =
                plan_resume(c.names.image.c_str(), c.names.log.c_str(), now, c.opts.extra.pad, *c.resume))
            return end;
        const std::string rule = one_byte_rule_difference(c);
        if (!rule.empty()) {
            refuse_other_options({rule});
            return exit_status::kResumeRefused;
        }
    }
    // Both files are opened before either is cut, so that a log that cannot
    // be made leaves an existing image as it was.
    switch (image_open(c.names.image.c_str(), c.opts.extra.no_clobber)) {
    case image_open_result::opened:
        break;
    case image_open_result::failed:
        return fail_creating_image(c);
    case image_open_result::locked:
        std::fflush(stdout);
        std::fprintf(stderr, "\nError - %s is being written by another copy; it is left alone.\n\n",
                     c.names.image.c_str());
        return exit_status::kImageBusy;
    }
    if (!log_open(c.names.log.c_str())) return fail_creating_log(c);
    if (c.job.resume) {
        // The copy's record from here (the image's form is resume's).
        start_record(c);
        if (const std::optional<int> end =
                resume_position(drive, c.drive.limits, *c.resume, c.buffer.b, c.opts.extra.pad, c.fixed.block_length()))
            return end;
        interrupt_arm();
        return std::nullopt;
    }
    // Neither file is cut yet: the log holds its head, the comment and the
    // rewind's line in memory until the reading begins.
    interrupt_arm();
    image_set_padded(c.opts.extra.pad);
    start_record(c);

    log_head(c.names.image.c_str(), run.program_name, now, platform::clock_seconds());
    take_comment(c);

    // An operator who interrupted the comment wants the copy stopped, not
    // a rewind first.
    if (!run.no_rewind && interrupt_signal() == 0) {
        say(log_lines::rewinding());
        log_push();  // a rewind may take minutes
        rewind_drive(drive);
        wait_until_ready(drive, wait_policy{nullptr, 0, signalled, kReadyPauseMs});
    }
    if (const int sig = interrupt_signal()) return stopped_before_reading(c, sig);
    say(log_lines::reading());
    return cut_files(c);
}

int list_drives(drive_scan& scan) {
    if (const std::optional<int> end = find_drives(scan, true)) return *end;
    std::printf("No.  Adapter  ID  Vendor    Product           Rev.  S/N       Unit serial number\n");
    int n = 0;
    for (const tape_drive& d : scan.drives) {
        const mode_sense_answer mode = mode_sense(d.bus);
        const unit_serial_page unit = read_unit_serial(d.bus);
        const block_limits_answer limits = block_limits(d.bus);
        const drive_identity& id = d.id;
        std::printf("%3d  %7d  %2d  %-8s  %-16s  %-4s  %-8s  %s\n", ++n, int(d.bus.adapter), int(d.bus.target),
                    id.vendor, id.product, id.revision, id.serial, unit.served ? unit.text.c_str() : "");
        std::printf("     %s\n", drive_mode_text(mode, limits).c_str());
        // The names the system gives it, where the manager knows them: what
        // `mt -f` and sg3_utils are told.
        if (const std::optional<platform::device_names> names = platform::device_names_at(d.bus.adapter, d.bus.target))
            std::printf("     device %s, SCSI address %s, tape %s\n", names->node.c_str(), names->address.c_str(),
                        names->tape_node.empty() ? "none (no st driver node)" : names->tape_node.c_str());
    }
    return exit_status::kDone;
}
