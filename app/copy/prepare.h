// SPDX-License-Identifier: MIT
// Before the reading: the scan and the choice of the drive (once a run),
// and for each tape its wait, the block buffer, both files, the log's head
// and the operator's comment, the rewind and the announcement.  Nothing
// here ends the program: every failure is said and returned as the exit
// status it stands for.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/copy/context.h"
#include "app/options/options.h"
#include "scsi/mode.h"

// The scan and the drive chosen in `d`, or the exit status the run ends
// with (no manager, no drive, the operator quit, --drive out of range,
// input ended at the prompt).
std::optional<int> choose_source_drive(const options& opts, source_drive& d);

// The tape in the chosen drive: its wait, files, log head and comment,
// rewind.  The exit status when the copy ends before the reading.  The
// files found are cut only at its end, as the reading begins (a resumed
// copy's behind the items it keeps); a signal before that ends the copy
// with the signal's status and nothing written.
std::optional<int> prepare_tape(copy_context& c);

// Whether any of `written` (files a run writes, each with its temporary
// file PATH.tmp) is a file the run reads (a tape image, the bus file) or the
// manager writes (its trace); the first one found is said with both names.
// Asked before anything is written.
bool is_shared_output(const std::vector<std::string>& written);

// The --list line of a drive's block mode and medium: "density 0x05
// (QIC-24), fixed-block mode, 512 bytes a block, not write-protected,
// buffered mode 1, medium type 0x00; block limits 512 to 512 bytes".  Pure.
std::string drive_mode_text(const mode_sense_answer& mode, const block_limits_answer& limits);

// --list: scans (into `scan`) without the classic listing, prints every
// drive with its INQUIRY texts and unit serial number page (one INQUIRY
// EVPD each), and below each its mode line (one MODE SENSE and one READ
// BLOCK LIMITS each); 0, or the scan's own statuses 1 and 2.
int list_drives(drive_scan& scan);
