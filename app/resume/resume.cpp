// SPDX-License-Identifier: MIT
#include "app/resume/resume.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/exit_status.h"
#include "app/resume/resume_match.h"
#include "common/log_lines.h"
#include "common/tap_reader.h"
#include "output/image.h"
#include "output/log.h"
#include "output/sha256.h"
#include "output/time_text.h"
#include "platform/share.h"
#include "scsi/block_read.h"
#include "scsi/discovery.h"
#include "scsi/fixed_read.h"
#include "scsi/position.h"
#include "scsi/ready.h"

namespace {

using tape_item = resumed_item;

// Says why the copy cannot go on; the caller ends it with kResumeRefused.
// `format` takes `a`, then `b`.
template <typename B = unsigned long long>
bool refuse(const char* format, const char* a, B b = 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - cannot resume: ");
    std::fprintf(stderr, format, a, b);
    std::fprintf(stderr, "\n\n");
    return false;
}

bool refuse_lines(const std::vector<std::string>& lines) {
    refuse_other_options(lines);
    return false;
}

bool read_file(const char* name, std::string& out) {
    const int fd = platform::open_regular(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    char chunk[65536];
    ssize_t n;
    out.clear();
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, std::size_t(n));
    ::close(fd);
    return n == 0;
}

// The image's whole items up to the end-of-medium word or a partial item,
// read with the reader every tool of this program uses.
bool walk_image(const char* name, resume_plan& plan) {
    const int fd = platform::open_regular(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return refuse("%s cannot be read", name);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    tap::reader image(size < 0 ? 0 : std::uint64_t(size), tap::file(fd));
    for (std::uint64_t at = 0;;) {
        tap::item it;
        tap::problem why;
        const tap::reader::step step = image.at(at, it, why);
        if (step == tap::reader::step::end_of_file) break;
        if (step == tap::reader::step::failed) {
            // The last item cut short by the interruption goes; damage
            // anywhere else is no interrupted copy of this program's.
            if (why.cause == tap::problem::damage &&
                (why.shape.fit == tap::extent::torn || why.shape.fit == tap::extent::cut_off))
                break;
            ::close(fd);
            if (why.cause == tap::problem::damage && why.shape.fit == tap::extent::marker)
                return refuse("%s is no tape image written by this program (byte %llu)", name, why.offset);
            return refuse("%s is damaged at byte %llu", name, why.offset);
        }
        if (it.what == tap::kind::end_of_medium) break;
        if (it.what == tap::kind::tapemark) {
            plan.items.push_back({tape_item::tapemark, 0, it.offset, it.next});
        } else {
            plan.items.push_back(
                {it.what == tap::kind::error ? tape_item::bad : tape_item::data, it.length, it.offset, it.next});
            if (it.length % 2 != 0) (it.padded ? plan.padded_odd : plan.unpadded_odd) = true;
        }
        at = it.next;
    }
    ::close(fd);
    return true;
}

// One line of the log's events, as the copy wrote it.
struct log_line {
    enum kind_t { run, tapemark, bad, note, end, finished } kind;
    unsigned count = 0, size = 0;
};

log_line classify(const std::string& t) {
    const log_lines::line l = log_lines::parse(t);
    switch (log_lines::role_of(l.what)) {
    case log_lines::role::run:
        return {log_line::run, unsigned(l.count), l.size};
    case log_lines::role::tapemark:
        return {log_line::tapemark, 1, 0};
    case log_lines::role::bad:
        return {log_line::bad, 1, 0};
    case log_lines::role::finished:
        return {log_line::finished};
    case log_lines::role::end:
        return {log_line::end};
    case log_lines::role::note:
        break;
    }
    return {log_line::note};
}

bool matches(const resume_plan& plan, const log_line& l, std::uint64_t at) {
    for (unsigned i = 0; i < l.count; ++i) {
        const tape_item& it = plan.items[at + i];
        if (l.kind == log_line::run && (it.kind != tape_item::data || it.length != l.size)) return false;
        if (l.kind == log_line::tapemark && it.kind != tape_item::tapemark) return false;
        if (l.kind == log_line::bad && it.kind != tape_item::bad) return false;
    }
    return true;
}

enum class log_verdict { cut, refused, finished };

// Which lines of the log the image bears out, and the run left open.
log_verdict cut_log(const std::string& log, const char* name, resume_plan& plan) {
    static const std::string kReading = log_lines::stored(log_lines::reading());
    const std::size_t start = log.rfind(kReading);
    if (start == std::string::npos) return refuse("%s holds no copy", name), log_verdict::refused;
    const std::vector<tape_item>& items = plan.items;
    std::uint64_t cursor = 0;
    std::size_t kept_end = start + kReading.size();  // behind the last line the image bears out
    std::size_t prev_end = kept_end, notes_end = 0;
    bool notes_after = false;
    bool last_is_run = false;
    std::size_t run_begin = 0;
    log_line last_run{};
    for (std::size_t at = kept_end; at < log.size();) {
        const std::size_t eol = log.find("\r\n", at);
        if (eol == std::string::npos) break;  // an unfinished line
        const std::string text = log.substr(at, eol - at);
        const std::size_t end = eol + 2;
        at = end;
        if (text.empty()) continue;
        const log_line l = classify(text);
        if (l.kind == log_line::finished) {
            // Stopped during its final rewind, perhaps: the files are whole.
            std::fflush(stdout);
            std::fprintf(stderr, "\nThe copy in %s had already finished; nothing to resume.\n\n", name);
            return log_verdict::finished;
        }
        if (l.kind == log_line::end) break;
        if (l.kind == log_line::note) {
            notes_after = true;
            notes_end = end;
            prev_end = end;
            continue;
        }
        if (cursor + l.count > items.size()) {
            // The image lags behind the log: whatever of this line it holds
            // is checked with the rest below.
            if (!matches(plan, {l.kind, unsigned(items.size() - cursor), l.size}, cursor))
                return refuse("%s does not describe the image beside it", name), log_verdict::refused;
            break;
        }
        if (!matches(plan, l, cursor))
            return refuse("%s does not describe the image beside it", name), log_verdict::refused;
        cursor += l.count;
        last_is_run = l.kind == log_line::run;
        if (last_is_run) {
            run_begin = prev_end;
            last_run = l;
        }
        kept_end = prev_end = end;
        notes_after = false;
    }
    // Data records of one size behind what the log tells: the open run.
    std::uint64_t extra = 0;
    while (cursor + extra < items.size() && items[cursor + extra].kind == tape_item::data &&
           items[cursor + extra].length == items[cursor].length)
        ++extra;
    const std::uint32_t extra_size = extra != 0 ? items[cursor].length : 0;
    plan.open_count = plan.open_size = 0;
    if (!notes_after && last_is_run && (extra == 0 || extra_size == last_run.size)) {
        // The last run line was the finish's (or its block's successor is
        // not in the image): the run is open again and told whole later.
        plan.log_keep = run_begin;
        plan.open_count = unsigned(last_run.count + extra);
        plan.open_size = last_run.size;
    } else {
        // Notes stand before the block they concern: kept with it.
        plan.log_keep = notes_after && extra != 0 ? notes_end : kept_end;
        if (extra != 0) {
            plan.open_count = unsigned(extra);
            plan.open_size = extra_size;
        }
    }
    plan.kept = cursor + extra;
    plan.image_keep = plan.kept == 0 ? 0 : items[plan.kept - 1].end;
    return log_verdict::cut;
}

// The command line against what the log's head and the image tell of the
// interrupted copy: going on with other options would join two copies.
bool check_options(const std::string& log, const char* log_name, const char* image_name, const log_options& now,
                   bool pad, const resume_plan& plan) {
    log_options then{};
    if (!read_head_options(log, then)) return refuse("%s has no head with the options of a copy", log_name);
    std::vector<std::string> differences = option_differences(then, now, log_name);
    const odd_records form = plan.padded_odd     ? (plan.unpadded_odd ? odd_records::mixed : odd_records::padded)
                             : plan.unpadded_odd ? odd_records::unpadded
                                                 : odd_records::none;
    const std::string pad_line = pad_difference(form, pad, image_name);
    if (!pad_line.empty()) differences.push_back(pad_line);
    if (!differences.empty()) return refuse_lines(differences);
    return true;
}

bool at_block(const drive_entry& drive, std::uint64_t block) {
    const tape_position p = read_position(drive);
    return (p.answered && !p.known) || p.block == kPositionUnknown || p.block == block;
}

// The tape moved to `block` (blocks and tapemarks from the beginning):
// LOCATE where the drive has it, else filemarks and then blocks spaced.
bool move_to(const drive_entry& drive, const resume_plan& plan, std::uint64_t block) {
    if (block == 0) return true;
    if (locate_block(drive, std::uint32_t(block)) == 0 && at_block(drive, block)) return true;
    rewind_drive(drive);
    std::uint64_t marks = 0, after = 0;
    for (std::uint64_t i = 0; i < block; ++i) {
        if (plan.items[i].kind == tape_item::tapemark) {
            ++marks;
            after = 0;
        } else {
            ++after;
        }
    }
    if (marks != 0 && space_filemarks(drive, std::int32_t(marks)) != 0) return false;
    if (after != 0 && space_blocks(drive, std::int32_t(after)) != 0) return false;
    return at_block(drive, block);
}

std::uint32_t resumed_request(const resume_plan& plan) {
    std::uint32_t request = kUsualRequest;
    for (std::uint64_t i = 0; i < plan.kept; ++i)
        if (plan.items[i].kind == tape_item::data && plan.items[i].length > request) request = plan.items[i].length;
    return request;
}

// Says that the tape in the drive cannot be told from another; the copy
// goes on.
void cannot_check(const resume_plan& plan, const char* why) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\nWarning - %s %s: whether the tape in the drive is the one it was copied from cannot be "
                 "checked.\n\n",
                 plan.image_path.c_str(), why);
}

// The interrupted copy's image, open to read its records again.
class recorded_image {
public:
    explicit recorded_image(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), image_(size_of(fd_), tap::file(fd_)) {}
    ~recorded_image() {
        if (fd_ >= 0) ::close(fd_);
    }
    recorded_image(const recorded_image&) = delete;
    recorded_image& operator=(const recorded_image&) = delete;

    // The data of record `it` into `out`; false when it cannot be read.
    bool data(const tape_item& it, std::vector<std::uint8_t>& out) {
        out.resize(it.length);
        tap::item record;
        tap::problem why;
        std::uint32_t copied = 0;
        return fd_ >= 0 && image_.at(it.offset, record, why) == tap::reader::step::item &&
               image_.data(record, it.length, out.data(), copied, why) && copied == it.length;
    }

private:
    static std::uint64_t size_of(int fd) {
        const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
        return size < 0 ? 0 : std::uint64_t(size);
    }
    int fd_;
    tap::reader image_;
};

}  // namespace

void refuse_other_options(const std::vector<std::string>& lines) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - cannot resume: the command line is not the one the copy was started with:\n");
    for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
    std::fprintf(stderr, "\n");
}

std::optional<int> plan_resume(const char* image_name, const char* log_name, const log_options& now, bool pad,
                               resume_plan& plan) {
    plan = resume_plan{};
    std::string log;
    const int refused = exit_status::kResumeRefused;
    if (!read_file(log_name, log)) return refuse("%s is missing; the log is needed to go on", log_name), refused;
    if (::access(image_name, F_OK) != 0) return refuse("%s is missing", image_name), refused;
    plan.image_path = image_name;
    if (!walk_image(image_name, plan) || !check_options(log, log_name, image_name, now, pad, plan)) return refused;
    switch (cut_log(log, log_name, plan)) {
    case log_verdict::cut:
        break;
    case log_verdict::refused:
        return refused;
    case log_verdict::finished:
        return exit_status::kDone;
    }
    // The copy's history: when it began, and the log its record was written
    // with, for the record of the copy that goes on.
    std::string when;
    std::int64_t started = 0;
    if (log_lines::read_head_time(log, when) && parse_time_text(when.c_str(), started)) plan.log_started = started;
    sha256_state digest;
    if (sha256_begin(digest)) {
        sha256_add(digest, log.data(), log.size());
        plan.found_log_sha256 = sha256_finish(digest);
    }
    // A block longer than the drive could hand over is kept cut short as a
    // whole data record: only the log tells it.
    for (std::size_t at = 0; at < plan.log_keep;) {
        const std::size_t eol = log.find("\r\n", at);
        if (eol == std::string::npos || eol >= plan.log_keep) break;
        const log_lines::kind what = log_lines::parse(std::string_view(log).substr(at, eol - at)).what;
        if (what == log_lines::kind::truncated) ++plan.earlier_truncations;
        if (what == log_lines::kind::read_on_retry) ++plan.earlier_reads_on_retry;
        at = eol + 2;
    }
    return std::nullopt;
}

std::optional<int> resume_position(const drive_entry& drive, read_limits& limits, const resume_plan& plan,
                                   block_buffer& buffer, bool pad, std::uint32_t fixed_length) {
    const int refused = exit_status::kResumeRefused;
    rewind_drive(drive);
    wait_until_ready(drive, wait_policy{nullptr, 0, nullptr, kReadyPauseMs});
    if (plan.kept != 0) {
        const resume_check check = checked_items(plan.items, plan.kept);
        if (check.data_records == 0) cannot_check(plan, "holds no data record yet");
        // Blocks as the log numbers them: item i is block i + 1.
        if (!move_to(drive, plan, check.first))
            return refuse("the tape could not be moved to block %s%llu", "", check.first + 1), refused;
        std::uint32_t request = resumed_request(plan);
        if (request > buffer.size) {
            auto* p = static_cast<std::uint8_t*>(std::realloc(buffer.data, request));
            if (p == nullptr) return refuse("no memory for a block of %s%llu bytes", "", request), refused;
            buffer = {p, request};
        }
        recorded_image image(plan.image_path);
        fixed_reader fixed;
        if (fixed_length != 0) fixed.start(fixed_length, 1);
        std::vector<std::uint8_t> recorded;
        unsigned compared = 0;  // data records read again whole and found the image's
        for (std::uint64_t i = check.first; i < plan.kept; ++i) {
            const tape_item& it = plan.items[i];
            const read_result r = fixed.active() ? fixed.next(drive, buffer, request, limits, true)
                                                 : read_whole_block(drive, buffer, request, limits);
            if (it.kind == tape_item::data && !image.data(it, recorded))
                return refuse("%s cannot be read again at byte %llu", plan.image_path.c_str(), it.offset), refused;
            const std::string why = item_difference(it, r, buffer.data, recorded.data());
            if (!why.empty())
                return refuse("block %s of the tape is not the image's: %s (wrong tape, or the tape is not where the "
                              "drive says)",
                              std::to_string(i + 1).c_str(), why.c_str()),
                       refused;
            if (it.kind == tape_item::data && r.outcome == kOutcomeData) ++compared;
        }
        if (check.data_records != 0 && compared == 0)
            cannot_check(plan, "has data records, but none of its last ones could be read again");
        if (!at_block(drive, plan.kept))
            return refuse("the tape is not behind block %s%llu after reading it", "", plan.kept), refused;
    }
    // The image goes on in its own form, which the command line was checked
    // to give (when an odd record tells it, else the command line decides).
    image_set_padded(pad);
    const bool image_kept = image_cut(plan.image_keep);
    if (!image_kept || !log_cut(plan.log_keep)) {
        // Going on would append to a file that other names share.
        if (errno == EMLINK)
            return refuse("%s has other names (hard links): going on would change their file too",
                          image_kept ? log_name() : plan.image_path.c_str()),
                   refused;
        return refuse("%s could not be cut back", plan.image_path.c_str()), refused;
    }
    const std::string line = log_lines::resumed(plan.kept, image_name(), plan.kept);
    report_text(line.data(), line.size());
    return std::nullopt;
}

resume_point resume_point_of(const resume_plan& plan) {
    resume_point p;
    if (plan.open_count != 0) {
        p.run_count = plan.open_count;
        p.run_size = plan.open_size;
    }
    // Tapemarks since the last data block; an unreadable block does not
    // count as data.
    for (std::uint64_t i = plan.kept; i > 0 && plan.items[i - 1].kind != tape_item::data; --i)
        if (plan.items[i - 1].kind == tape_item::tapemark) ++p.tapemarks;
    p.items_read = std::uint32_t(plan.kept);
    p.request = resumed_request(plan);
    return p;
}
