// SPDX-License-Identifier: MIT
// One tape copy as one value: what it was asked to do, the drive, the
// block buffer and the request length, the loop's counters, the file
// names, the comment, the progress line and the resume plan.  A copy alone
// makes one; a changer run makes one per tape.  Nothing of a copy's state
// lives anywhere else in the program.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/console/progress.h"
#include "app/copy/progress_check.h"
#include "app/record/tape_record.h"
#include "app/options/options.h"
#include "app/resume/resume.h"
#include "common/contents.h"
#include "scsi/block_read.h"
#include "scsi/discovery.h"
#include "scsi/fixed_read.h"
#include "scsi/mode.h"

// What one copy is asked for: the command line's tape-file argument and
// count, or a changer run's for one of its tapes.
struct copy_job {
    std::string tape_file;
    std::int32_t count = kCopyAll;
    bool resume = false;
    // A comment given beforehand (a changer run asks once, for every tape):
    // not asked for again but logged as typed.  nullptr: asked.
    const std::string* comment = nullptr;

    static copy_job of(const options& o) {
        return {o.run.tape_file != nullptr ? o.run.tape_file : "", o.run.copy_count, o.extra.resume, nullptr};
    }
};

// The files of one copy, from its tape-file argument.
struct copy_names {
    std::string image, log, checksums, record;
    std::string report;  // written with --report only
    explicit copy_names(const std::string& tape_file);
};

// The reading stopped because the connection to the drive failed and where
// the tape stands could not be checked (no read outcome).
constexpr int kStopConnectionLost = -1;

// The copy loop's counters.
struct loop_state {
    static constexpr std::uint32_t kNoRun = 0xFFFFFFFF;
    // A run: consecutive data blocks of one size.  Counted in 32 bits, so a
    // run longer than 65,535 blocks is still told truthfully.
    std::uint32_t run_count = 0;
    std::uint32_t run_size = kNoRun;
    std::uint16_t tapemarks = 0;  // consecutive, since the last data block
    // Items (blocks and tapemarks) read since the rewind, or since the start
    // of the copy with -r: the position the log names when the drive does
    // not know its own.
    std::uint32_t items_read = 0;
    std::int32_t count_left = kCopyAll;
    // The request grows past the usual one only for a tape whose blocks are longer.
    std::uint32_t request = kUsualRequest;
    std::uint64_t reads = 0;  // the loop's reads in this copy, retries not counted
    progress_check motion;    // whether each read moved the tape
    // The latest position the drive reported knowing it, and the items read
    // then: after a lost connection the tape is put back by it.
    std::uint32_t known_block = kPositionUnknown;
    std::uint32_t known_items = 0;
    // The label groups read so far: whether a double tapemark stands
    // inside a labelled volume (-t, --follow-labels).
    contents::label_tracker labels;
};

// The read that stopped the reading, for the words the copy ends with: its
// sense, the position the log named for it (none for a drive gone not
// ready), and whether it was the copy's first.
struct stop_read {
    std::uint8_t key = 0, asc = 0, ascq = 0;
    bool named = false;
    unsigned long block = 0;
    bool first = false;
};

// The block buffer: the usual request's size, grown only for longer blocks.
struct owned_buffer {
    block_buffer b{nullptr, 0};
    owned_buffer() = default;
    owned_buffer(const owned_buffer&) = delete;
    owned_buffer& operator=(const owned_buffer&) = delete;
    ~owned_buffer() { std::free(b.data); }
    bool allocate(std::uint32_t size) {
        b.data = static_cast<std::uint8_t*>(std::malloc(size));
        b.size = b.data != nullptr ? size : 0;
        return b.data != nullptr;
    }
};

// The drive a run copies from, chosen once a run: the scan that found it,
// its place in the list, its description for the records, and its block
// limits, asked at most once a run (when a long block first needs them).
struct source_drive {
    drive_scan scan;
    int index = -1;
    drive_description described;
    // Also whether the drive answers READ POSITION: once it went unanswered
    // it is not asked again this run (a time-out costs two minutes a line).
    read_limits limits;
    // MODE SENSE as the drive answered it when it was chosen (the block
    // mode another program may have left it in), and READ BLOCK LIMITS whole
    // once fixed-block reading asked it.
    mode_sense_answer mode;
    std::optional<block_limits_answer> whole_limits;
    const drive_entry& bus() const { return scan.drives[std::size_t(index)].bus; }
};

struct copy_context {
    copy_context(const options& o, source_drive& d, copy_job j)
        : opts(o), drive(d), job(std::move(j)), names(job.tape_file) {
        loop.count_left = job.count;
        record.set_command_words(o.words);
        record.set_drive(d.described);
    }
    copy_context(const copy_context&) = delete;
    copy_context& operator=(const copy_context&) = delete;

    const options& opts;
    source_drive& drive;
    const copy_job job;
    const copy_names names;
    owned_buffer buffer;
    loop_state loop;
    // Fixed-block reading (--fixed, --block-size): the blocks of one READ,
    // handed out one by one; inactive in variable-block mode.
    fixed_reader fixed;
    std::string typed_comment;
    bool comment_typed = false;
    progress_line progress;
    tape_record record;  // NAME.json in the making; its recovery counts are what --retries, --resume and --verify did
    std::optional<resume_plan> resume;
    int stop_outcome = 0;  // the read outcome that stopped the reading, 0 none, kStopConnectionLost
    stop_read stopped_by;
    bool stood_still = false;  // the reading stopped because a read left the drive where it stood
    std::string image_hex, log_hex;
    bool sidecars_failed = false;
};
