// SPDX-License-Identifier: MIT
// The recovery options' words: --retries N (also --retries=N), --resume,
// --verify.
#pragma once

struct long_settings;

// The number of words at words[i] taken as a recovery option (0: none of
// them; -1: one of them with a bad argument).
int take_recovery_option(char** words, int i, int n, long_settings& s);

// The longest --retries accepted.
constexpr unsigned kMostRetries = 100;

// Refuses (usage status) what the recovery options cannot do: both --resume
// and --verify count blocks from the beginning of the tape, so -r is out.
void check_recovery_options(bool no_rewind);
