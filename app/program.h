// SPDX-License-Identifier: MIT
// The program's entry: name, command line, banner, copy preparation, copy.
#pragma once

[[noreturn]] void program_main(int argc, char** argv);
