// The recovery options' words: --retries N (also --retries=N), --resume,
// --verify.
#pragma once

struct long_settings;

// The number of words at words[i] taken as a recovery option (0: none of
// them; -1: one of them with a bad argument).
int take_recovery_option(char** words, int i, int n, long_settings& s);

// The longest --retries accepted.
constexpr unsigned kMostRetries = 100;
