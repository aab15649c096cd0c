// SPDX-License-Identifier: MIT
// The words a copy's record is made of: how the reading stopped and which
// events it names, with the texts NAME.json spells them in, and the one rule
// that says whether a copy is complete.  Pure.
#pragma once
#include <cstdint>
#include <string>

// How the reading ended.  `none` until the copy's finish says ("" in the
// record).
// `no_progress`: a read left the drive where it stood, so the copy stopped
// rather than record the same item for ever.  `connection_lost`: the
// connection to the drive failed during a read and where the tape stands
// could not be checked.
enum class stop_reason {
    none, end_of_data, double_tapemark, count, not_ready, read_error, signal, write_error, no_progress,
    connection_lost
};
const char* stop_reason_name(stop_reason r);
bool stop_reason_from_name(const std::string& name, stop_reason& out);
// Whether the tape was read to its end (or to the count asked): end of
// data, a double tapemark or the copy count.
bool is_clean_stop(stop_reason r);

// The read outcome that stopped the reading, as the record names it: the
// sense key in words ("not_ready", "medium_error", "hardware_error",
// "illegal_request", "blank_check", "aborted_command", ... for keys 0-15;
// see scsi/block_read.h), "tapemark" for 0x80; nullptr for any other value.
const char* read_outcome_name(int outcome);

// An event the record names beside the counts.  read_on_retry: a block
// that failed and was read on a retry (--retries); recovered: a block the
// drive delivered after recovering it itself (RECOVERED ERROR);
// contradiction: the sense said a tapemark or fewer bytes than arrived, on
// a second read too; reads_differ: a block read again after a short
// transfer came with other bytes.  The last two are kept as error records.
enum class event_kind {
    error_record,
    incomplete,
    truncated,
    reread,
    extended,
    one_byte_block,
    read_on_retry,
    recovered,
    contradiction,
    reads_differ,
    // Fixed-block reading met a block of another length: read again in
    // variable-block mode (whole, no loss), or kept as what arrived of it, an
    // error record.
    read_variable,
    wrong_length
};
const char* event_kind_name(event_kind k);
bool event_kind_from_name(const std::string& name, event_kind& out);
// Whether the image lacks something of the tape there: everything but a
// block read again (reread), read whole into a grown buffer (extended),
// read on a retry, recovered by the drive or read again in variable-block
// mode.
bool is_loss(event_kind k);

// Whether the image is a complete, faithful copy: no loss, a clean stop,
// --verify found no difference, and the stop is not a double tapemark
// that the tape's labels put inside the volume.  The writer and every
// reader of the record decide by this alone.
bool copy_complete(std::uint64_t losses, stop_reason stop, std::uint64_t verify_differences,
                   bool volume_goes_on = false);
