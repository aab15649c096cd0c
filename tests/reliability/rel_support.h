// Copies on the emulated bus, run through the real program, and what the
// reliability tests look at afterwards: the image item by item, the log as
// text, the manager's command trace, the virtual time the copy took.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"

namespace rel {

std::string program();                  // the scsi2tap under test
std::string tool(const std::string& name);  // a program built beside it

// Makes dir/NAME with mktap from a description ("3x512 tm ..."); returns the bytes.
std::string make_tape(const std::string& dir, const std::string& name, const std::string& description,
                      unsigned seed = 1);

// The program started in `dir` with SCSIMGR=sim:BUS (BUS relative to dir),
// the base name OUT and `args` before it.
spawn_options copy_options(const std::string& dir, const std::string& bus, const std::vector<std::string>& args = {});

// tapcheck's exit status for a file, with `flags` ("-q", "-u").
int tapcheck(const std::string& path, const std::vector<std::string>& flags = {"-q"});

// Where each item of an unpadded image ends (a tapemark or the end-of-medium
// word is an item of 4 bytes); stops at the first item that does not fit.
std::vector<std::size_t> item_ends(const std::string& image);
// The first `items` items of a tape image, then the end-of-medium word.
std::string first_items(const std::string& tape, std::size_t items);
// The largest item boundary (0 included) at or below `limit`.
std::size_t whole_items_below(const std::string& image, std::size_t limit);

// The log with CR LF turned into "\n"; "bare LF at byte N" when a line end
// is not CR LF.  Time texts masked as <TIME> with `mask`.
std::string log_text(const std::string& bytes, bool mask = true);
// Virtual (or real) seconds from the log header's time to the finish line's;
// -1 when either is missing.
long log_seconds(const std::string& log_bytes);

// The trace lines of executed commands ("exec cdb=..."), in order.
std::vector<std::string> exec_lines(const std::string& trace);
// How many lines hold `piece`.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& piece);
std::size_t count_in(const std::string& text, const std::string& piece);

bool exists(const std::string& path);

// Equal bytes; otherwise the sizes and the first differing offset.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

}  // namespace rel
