// SPDX-License-Identifier: MIT
#include "app/resume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/copy_end.h"
#include "app/copy_record.h"
#include "app/exit_status.h"
#include "app/long_options.h"
#include "app/prepare.h"
#include "app/recovery_record.h"
#include "app/resume_match.h"
#include "app/settings.h"
#include "output/image.h"
#include "output/log.h"
#include "scsi/block_read.h"
#include "common/tap_reader.h"
#include "scsi/discovery.h"
#include "scsi/position.h"

namespace {

struct tape_item {
    enum kind_t : std::uint8_t { data, bad, tapemark } kind;
    std::uint32_t length;
    std::uint64_t offset;  // of its first length word
    std::uint64_t end;     // behind its closing length word (a pad byte before that counted)
};

// The plan, from the two files as they were found.
std::vector<tape_item> items;  // the whole items the copy keeps, then any it cuts
std::uint64_t kept;             // items kept
std::uint64_t image_keep;       // bytes of the image kept
std::uint64_t log_keep;         // bytes of the log kept
std::uint32_t open_count, open_size;
std::string image_path;
std::uint32_t earlier_truncations;  // blocks the kept part of the log says were cut short
bool padded_odd, unpadded_odd;  // odd records of the image with a pad byte, without one

[[noreturn]] void refuse(const char* format, const char* a, unsigned long long b = 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - cannot resume: ");
    std::fprintf(stderr, format, a, b);
    std::fprintf(stderr, "\n\n");
    end_copy(exit_status::kResumeRefused);
}

[[noreturn]] void refuse_lines(const std::vector<std::string>& lines) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nError - cannot resume: the command line is not the one the copy was started with:\n");
    for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
    std::fprintf(stderr, "\n");
    end_copy(exit_status::kResumeRefused);
}

bool read_file(const char* name, std::string& out) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
void walk_image(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) refuse("%s cannot be read", name);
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
            if (why.cause == tap::problem::damage && why.shape.fit == tap::extent::marker)
                refuse("%s is no tape image written by this program (byte %llu)", name, why.offset);
            refuse("%s is damaged at byte %llu", name, why.offset);
        }
        if (it.what == tap::kind::end_of_medium) break;
        if (it.what == tap::kind::tapemark) {
            items.push_back({tape_item::tapemark, 0, it.offset, it.next});
        } else {
            items.push_back(
                {it.what == tap::kind::error ? tape_item::bad : tape_item::data, it.length, it.offset, it.next});
            if (it.length % 2 != 0) (it.padded ? padded_odd : unpadded_odd) = true;
        }
        at = it.next;
    }
    ::close(fd);
}

// One line of the log's events, as the copy wrote it.
struct log_line {
    enum kind_t { run, tapemark, bad, note, end, finished } kind;
    unsigned count = 0, size = 0;
};

log_line classify(const std::string& t) {
    log_line l{log_line::note};
    unsigned c = 0, s = 0;
    int used = 0;
    unsigned long b = 0;
    if (std::sscanf(t.c_str(), "%u x %u bytes%n", &c, &s, &used) == 2 && std::size_t(used) == t.size())
        return {log_line::run, c, s};
    if (std::sscanf(t.c_str(), "Tapemark hit at block %lu%n", &b, &used) == 1 && std::size_t(used) == t.size())
        return {log_line::tapemark, 1, 0};
    if (t.rfind("Medium error hit at block ", 0) == 0 ||
        (t.rfind("Block at ", 0) == 0 && t.find(" could not be read whole: ") != std::string::npos))
        return {log_line::bad, 1, 0};
    for (const char* done : {"End of data hit at ", "Double tapemark -- stopping.", "Specified copy count met"})
        if (t.rfind(done, 0) == 0) return {log_line::finished};
    for (const char* stop : {"Drive went not-ready.", "Error ", "Interrupted by signal ", "Write error",
                             "Finished reading at "})
        if (t.rfind(stop, 0) == 0) return {log_line::end};
    return l;
}

bool matches(const log_line& l, std::uint64_t at) {
    for (unsigned i = 0; i < l.count; ++i) {
        const tape_item& it = items[at + i];
        if (l.kind == log_line::run && (it.kind != tape_item::data || it.length != l.size)) return false;
        if (l.kind == log_line::tapemark && it.kind != tape_item::tapemark) return false;
        if (l.kind == log_line::bad && it.kind != tape_item::bad) return false;
    }
    return true;
}

// Which lines of the log the image bears out, and the run left open.
void cut_log(const std::string& log, const char* name) {
    static const char kReading[] = "\r\nReading...\r\n\r\n";
    const std::size_t start = log.rfind(kReading);
    if (start == std::string::npos) refuse("%s holds no copy", name);
    std::uint64_t cursor = 0;
    std::size_t kept_end = start + std::strlen(kReading);  // behind the last line the image bears out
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
            end_copy(exit_status::kDone);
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
            if (!matches({l.kind, unsigned(items.size() - cursor), l.size}, cursor))
                refuse("%s does not describe the image beside it", name);
            break;
        }
        if (!matches(l, cursor)) refuse("%s does not describe the image beside it", name);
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
    open_count = open_size = 0;
    if (!notes_after && last_is_run && (extra == 0 || extra_size == last_run.size)) {
        // The last run line was the finish's (or its block's successor is
        // not in the image): the run is open again and told whole later.
        log_keep = run_begin;
        open_count = unsigned(last_run.count + extra);
        open_size = last_run.size;
    } else {
        // Notes stand before the block they concern: kept with it.
        log_keep = notes_after && extra != 0 ? notes_end : kept_end;
        if (extra != 0) {
            open_count = unsigned(extra);
            open_size = extra_size;
        }
    }
    kept = cursor + extra;
    image_keep = kept == 0 ? 0 : items[kept - 1].end;
}

// The command line against what the log's head and the image tell of the
// interrupted copy: going on with other options would join two copies.
void check_options(const std::string& log, const char* log_name, const char* image_name) {
    log_options then{};
    if (!read_head_options(log, then)) refuse("%s has no head with the options of a copy", log_name);
    const log_options now{settings.no_rewind, settings.append_log, settings.double_tapemark, settings.copy_count};
    std::vector<std::string> differences = option_differences(then, now, log_name);
    const odd_records form = padded_odd   ? (unpadded_odd ? odd_records::mixed : odd_records::padded)
                             : unpadded_odd ? odd_records::unpadded
                                            : odd_records::none;
    const std::string pad = pad_difference(form, long_options.pad, image_name);
    if (!pad.empty()) differences.push_back(pad);
    if (!differences.empty()) refuse_lines(differences);
}

bool at_block(int drive, std::uint64_t block) {
    const std::uint32_t p = read_position(drive);
    return read_position_unknown || p == kPositionUnknown || p == block;
}

// The tape moved to `block` (blocks and tapemarks from the beginning):
// LOCATE where the drive has it, else filemarks and then blocks spaced.
bool move_to(int drive, std::uint64_t block) {
    if (block == 0) return true;
    if (locate_block(drive, std::uint32_t(block)) == 0 && at_block(drive, block)) return true;
    rewind_drive(drive);
    std::uint64_t marks = 0, after = 0;
    for (std::uint64_t i = 0; i < block; ++i) {
        if (items[i].kind == tape_item::tapemark) {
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

std::uint32_t resumed_request() {
    std::uint32_t request = kBlockBufferSize;
    for (std::uint64_t i = 0; i < kept; ++i)
        if (items[i].kind == tape_item::data && items[i].length > request) request = items[i].length;
    return request;
}

}  // namespace

void resume_plan(const char* image_name, const char* log_name) {
    // A changer run plans one tape after another.
    items.clear();
    kept = image_keep = log_keep = 0;
    open_count = open_size = 0;
    earlier_truncations = 0;
    std::string log;
    if (!read_file(log_name, log)) refuse("%s is missing; the log is needed to go on", log_name);
    if (::access(image_name, F_OK) != 0) refuse("%s is missing", image_name);
    image_path = image_name;
    walk_image(image_name);
    check_options(log, log_name, image_name);
    cut_log(log, log_name);
    // A block longer than the drive could hand over is kept cut short as a
    // whole data record: only the log tells it.
    for (std::size_t at = 0; (at = log.find("\r\nBlock of ", at)) != std::string::npos && at < log_keep; at += 2) {
        const std::size_t eol = log.find("\r\n", at + 2);
        if (eol != std::string::npos && log.substr(at, eol - at).find(" truncated to ") != std::string::npos)
            ++earlier_truncations;
    }
}

void resume_position(int drive) {
    rewind_drive(drive);
    while (unit_ready(drive) != 0) {
    }
    if (kept != 0) {
        const std::uint64_t last = kept - 1;
        if (!move_to(drive, last))
            refuse("the tape could not be moved to block %s%llu", "", last);
        std::uint32_t request = resumed_request();
        block_buffer buffer{block_buffer_data, block_buffer_size};
        if (request > buffer.size) {
            auto* p = static_cast<std::uint8_t*>(std::realloc(buffer.data, request));
            if (p == nullptr) refuse("no memory for a block of %s%llu bytes", "", request);
            buffer = {p, request};
        }
        std::uint32_t length = 0;
        block_note note{};
        const int outcome = read_whole_block(buffer, request, &length, drive, note);
        block_buffer_data = buffer.data;
        block_buffer_size = buffer.size;
        const tape_item& it = items[last];
        bool same = false;
        if (it.kind == tape_item::tapemark) {
            same = outcome == kOutcomeTapemark;
        } else if (it.kind == tape_item::bad) {
            // An unreadable block may read now or not: neither tells a
            // different tape.
            same = outcome == kOutcomeMediumError || outcome == kOutcomeData;
        } else if (outcome == kOutcomeData && note.what != block_note::incomplete && length == it.length) {
            std::vector<std::uint8_t> recorded(it.length);
            const int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                const off_t size = ::lseek(fd, 0, SEEK_END);
                tap::reader image(size < 0 ? 0 : std::uint64_t(size), tap::file(fd));
                tap::item record;
                tap::problem why;
                std::uint32_t copied = 0;
                same = image.at(it.offset, record, why) == tap::reader::step::item &&
                       image.data(record, it.length, recorded.data(), copied, why) && copied == it.length &&
                       std::memcmp(recorded.data(), buffer.data, it.length) == 0;
                ::close(fd);
            }
        }
        if (!same)
            refuse("block %s%llu of the tape differs from the image's last one (wrong tape, or the tape is "
                   "not where the drive says)",
                   "", last);
        if (!at_block(drive, kept)) refuse("the tape is not behind block %s%llu after reading it", "", last);
    }
    // The image goes on in its own form, which the command line was checked
    // to give (when an odd record tells it, else the command line decides).
    image_set_padded(long_options.pad);
    if (!image_cut(image_keep) || !log_cut(log_keep)) refuse("%s could not be cut back", image_path.c_str());
    recovery.resumed = true;
    recovery.resumed_at = kept;
    report("\nResumed at block %llu: %s already held %llu items\n", static_cast<unsigned long long>(kept),
           image_name(), static_cast<unsigned long long>(kept));
}

void resume_loop_state(std::uint32_t& run_count, std::uint32_t& run_size, std::uint16_t& tapemarks,
                       std::uint32_t& items_read, std::uint32_t& request, std::int32_t& count) {
    if (!recovery.resumed) return;
    if (open_count != 0) {
        run_count = open_count;
        run_size = open_size;
    }
    // Tapemarks since the last data block; an unreadable block does not
    // count as data.
    tapemarks = 0;
    for (std::uint64_t i = kept; i > 0 && items[i - 1].kind != tape_item::data; --i)
        if (items[i - 1].kind == tape_item::tapemark) ++tapemarks;
    items_read = std::uint32_t(kept);
    request = resumed_request();
    // The copy's record counts what the image already holds, so that a
    // loss before the interruption is never lost from it.
    for (std::uint64_t i = 0; i < kept; ++i) {
        const tape_item& it = items[i];
        if (it.kind == tape_item::tapemark) {
            record_tapemark();
        } else if (it.kind == tape_item::bad) {
            record_event("error_record", std::uint32_t(i + 1), static_cast<unsigned long>(i + 1), it.length, 0);
            record_error_record(it.length);
        } else {
            record_data(it.length);
        }
    }
    for (std::uint32_t i = 0; i < earlier_truncations; ++i) record_event("truncated", 0, 0, 0, 0);
    // Every item the interrupted copy kept used up one read.
    const std::uint32_t left = std::uint32_t(count);
    count = count > 0 && std::uint64_t(count) <= kept ? 0 : std::int32_t(left - std::uint32_t(kept));
}
