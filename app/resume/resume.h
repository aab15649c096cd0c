// SPDX-License-Identifier: MIT
// Resuming an interrupted copy (--resume) into the same image and log.
//
// The image is read item by item: a partial last item, the end-of-medium
// word and a log record behind it are cut off.  The log is cut back to the
// lines the image bears out, so that its last run stays open and is told
// whole when the copy goes on.  The tape is then moved back to the image's
// last data records, they and every item behind them are read again and
// compared with the image (resume_check.h), and only then are the files cut
// and the copy goes on behind them, in the image's own form.  Anything that
// does not fit ends the copy with a message before a byte is written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/resume/resume_check.h"
#include "output/log.h"
#include "scsi/block_read.h"
#include "scsi/discovery.h"

// The plan, from the two files as they were found.
struct resume_plan {
    std::vector<resumed_item> items;  // the whole items the copy keeps, then any it cuts
    std::uint64_t kept = 0;           // items kept
    std::uint64_t image_keep = 0;     // bytes of the image kept
    std::uint64_t log_keep = 0;       // bytes of the log kept
    std::uint32_t open_count = 0, open_size = 0;  // the run left open
    std::string image_path;
    std::uint32_t earlier_truncations = 0;  // blocks the kept part of the log says were cut short
    std::uint32_t earlier_reads_on_retry = 0;  // blocks the kept part of the log says were read on a retry
    std::optional<std::int64_t> log_started;   // the log head's time, when it can be read
    std::string found_log_sha256;              // the log's SHA-256 as found, before it is cut
    bool padded_odd = false, unpadded_odd = false;  // odd records with a pad byte, without one
};

// Says on standard error that the command line is not the interrupted
// copy's, one line for each difference; the caller ends with kResumeRefused.
void refuse_other_options(const std::vector<std::string>& lines);

// Where the copy goes on: the loop's state as the interrupted copy left it.
struct resume_point {
    std::uint32_t run_count = 0, run_size = 0;  // the open run, count 0 when none
    std::uint16_t tapemarks = 0;                // since the last data block
    std::uint32_t items_read = 0;
    std::uint32_t request = 0;                  // the request length its longest block asks for
};

// Reads both files (nothing is written).  An exit status when the copy
// ends here: kResumeRefused (said why on standard error) when they are no
// interrupted copy, or when the command line's -r, -n, -t, -c (`now`) or
// --pad is not what the log's head and the image's odd records tell of it;
// kDone when that copy had already finished.
std::optional<int> plan_resume(const char* image_name, const char* log_name, const log_options& now, bool pad,
                               resume_plan& plan);

// With both files open: rewinds, moves to the items checked_items names,
// reads them again and compares them with the image, cuts the files and
// reports where the copy goes on.  An exit status when it cannot:
// kResumeRefused, with the block and what differs, for a tape that is not
// the image's.  An image that holds no data record yet cannot tell the tape:
// that is said on standard error, and the copy goes on.  With
// `fixed_length` the items are read again in fixed-block mode, one block a
// READ, as the positioning counts blocks either way.
std::optional<int> resume_position(const drive_entry& drive, read_limits& limits, const resume_plan& plan,
                                   block_buffer& buffer, bool pad, std::uint32_t fixed_length = 0);

// The loop's state behind the kept items.
resume_point resume_point_of(const resume_plan& plan);
