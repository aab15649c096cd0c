// SPDX-License-Identifier: MIT
// The pure rules of a changer run (--changer): which slots, what each
// tape's files are called, how each tape ended and what the run's exit
// status is.
#pragma once
#include <string>
#include <vector>

#include "app/record/tape_outcome.h"

// "--slots 1-4,7": slot numbers from 1, ranges and single numbers joined by
// commas.  `out` sorted, each once.  false with `error` naming the part.
bool parse_slot_list(const char* text, std::vector<unsigned>& out, std::string& error);

// The part of a tape's file names its barcode gives: letters, digits, "-"
// and "_" as they are, any other byte "_" (a barcode is the changer's text
// and must never reach another directory or change the suffix); without a
// barcode "SLOT" and the slot's number in three digits or more.
std::string tape_label(const std::string& barcode, unsigned slot);

// The tape's outcome from its copy's exit status and whether its record
// says complete.  Statuses from before the copy began mean failed.
tape_outcome outcome_of_copy(int status, bool complete);

// The run's exit status: 0 when every tape is complete (empty slots aside),
// the signal's status when the run was interrupted, else kShelfIncomplete.
int shelf_status(const std::vector<tape_outcome>& outcomes, int sig);
