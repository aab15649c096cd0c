// SPDX-License-Identifier: MIT
// How one tape's copy ends.  Alone, the end of the copy is the program's:
// its status is the exit status.  In a changer run the run goes on behind
// it: end_copy throws copy_ended with the status to the run, which puts the
// tape back and takes the next one.
#pragma once

struct copy_ended {
    int status;
};

// On: end_copy throws; off (the default): it exits.
void copy_end_returns(bool on);

[[noreturn]] void end_copy(int status);
