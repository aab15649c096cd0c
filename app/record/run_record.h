// SPDX-License-Identifier: MIT
// A changer run's record, NAME.json (kind "changer_run"): the changer, the
// drive, each slot's tape and how it ended, the totals per outcome, why the
// run stopped and its exit status.  Written (atomically) before each tape
// and at the end, so that a run killed half-way leaves a record --resume
// goes on from; and read back for that.  Plain values in; nothing here
// asks the changer or writes to the console.
#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/record/record_text.h"
#include "app/record/tape_outcome.h"

struct changer_description {
    int number = 0;  // in the changer list, from 1
    unsigned adapter = 0;
    unsigned target = 0;
    std::string vendor, product;  // the INQUIRY fields as sent; the record trims them
    std::string unit_serial;      // "" when the changer has none (null)
    std::uint16_t transport_element = 0;
};

// The drive the run copies with.
struct run_drive {
    int number = 0;  // in the drive list, from 1
    unsigned adapter = 0;
    unsigned target = 0;
    std::uint16_t element = 0;    // its data-transfer element in the changer
    std::string vendor, product;  // the INQUIRY fields as sent; the record trims them
};

struct run_slot {
    unsigned number = 0;  // from 1, in element address order
    std::uint16_t element = 0;
    std::string barcode;  // "" when none (null)
    // VOL1's volume serial, from the tape's copy's record; "" when none
    // (null).  The record says whether it agrees with the barcode.
    std::string volume_serial;
    tape_outcome outcome = tape_outcome::not_reached;
    std::string reason;  // "" when none (null)
    // NAME of the tape's files (NAME.TAP, .LOG, .sha256, .json), once it
    // has them; "" while it has none (null).  The record names them
    // without the directory.
    std::string files_base;
    std::string image_sha256;               // "" when not known (null)
    std::optional<int> copy_exit_status;    // as the system saw it, when copied in this run
    bool resumed = false;
    bool operator==(const run_slot&) const = default;
};

struct run_record {
    std::time_t started = 0;
    std::vector<std::string> command_words;
    std::optional<std::string> comment;  // none until the operator gave it (null)
    changer_description changer;
    run_drive drive;
    std::vector<run_slot> slots;  // the slots the run copies, in order
    std::string stop_text;        // why the run could not go on; "" when it could (null)

    // NAME.json's text.  `sig` the signal that interrupted the run (0 none);
    // `end` and `exit_status` only for the final record (null before).
    std::string json_text(int sig, std::optional<std::time_t> end, std::optional<int> exit_status) const;
    // Writes it to `path`: the final record, ended now, when `exit_status`
    // is given.  false with errno.
    bool write(const std::string& path, int sig, std::optional<int> exit_status) const;

private:
    // The text, as it is made, into `out`.
    void write_to(record_sink& out, int sig, std::optional<std::time_t> end, std::optional<int> exit_status) const;
    // Each slot's entry as last written, with the slot it was made of: the
    // record is written again after every tape, and only the slots that
    // changed are made again (a library of a thousand slots would make a
    // million entries).  Kept by a run that writes the same record_run
    // value again.
    mutable std::vector<std::pair<run_slot, std::string>> written_;
};

// What --resume takes from the interrupted run's record.
struct earlier_slot {
    std::string barcode;
    tape_outcome outcome = tape_outcome::not_reached;
    std::string image_sha256;
    std::string reason;
};
struct earlier_run {
    std::optional<std::string> comment;
    std::map<unsigned, earlier_slot> slots;  // by slot number
};
// false with `error` the words for the operator: "--resume needs PATH, the
// record of the interrupted run: CAUSE" or "PATH cannot be read as a
// changer run's record: CAUSE".
bool read_earlier_run(const std::string& path, earlier_run& out, std::string& error);
