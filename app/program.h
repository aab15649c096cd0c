// SPDX-License-Identifier: MIT
// The program's entry: name, command line, banner, then the run the command
// line asks for (a copy, a changer run, the drive list, a text).  Returns
// the exit status; only here and in the changer run do statuses become the
// program's end.
#pragma once

int program_main(int argc, char** argv);
