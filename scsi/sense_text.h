// SPDX-License-Identifier: MIT
// Sense data in words, for the operator: the sense key's name and the
// additional sense codes a changer and its drive give in a library's daily
// work.  Pure.
#pragma once
#include <cstdint>
#include <string>

#include "scsi/aspi.h"

// "MEDIUM ERROR" for key 3; only the key bits of `key` count.
const char* sense_key_name(std::uint8_t key);

// The meaning of an additional sense code, "" for one not named here.
const char* additional_sense_meaning(std::uint8_t asc, std::uint8_t ascq);

// "ILLEGAL REQUEST, additional sense 3B/0E (medium source element empty)";
// without the parenthesis for a code not named here.
std::string sense_text(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// What a command's result means: "no failure" when its code() is 0,
// "failed without sense data" when it is -1, else its sense_text.
std::string failure_text(const command_result& result);
