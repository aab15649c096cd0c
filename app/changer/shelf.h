// SPDX-License-Identifier: MIT
// A changer run (--changer): every full slot's tape (or those --slots
// names) moved into the chosen drive, copied as NAME-LABEL (see
// tape_label), rewound, unloaded and moved back, one tape after another; a
// record of the run in NAME.json and a summary on standard error.  A tape
// that fails to move, load or copy is recorded and the run goes on; a
// signal ends the tape's copy as usual, puts the tape back and ends the
// run.  Returns the run's exit status.
#pragma once

#include <vector>

#include "app/options/options.h"
#include "scsi/discovery.h"

int copy_shelf(const options& opts);

// --list's part: the changers the scan found, with their element counts.
void list_changers(const std::vector<changer_entry>& changers);
