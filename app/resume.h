// SPDX-License-Identifier: MIT
// Resuming an interrupted copy (--resume) into the same image and log.
//
// The image is read item by item: a partial last item, the end-of-medium
// word and a log record behind it are cut off.  The log is cut back to the
// lines the image bears out, so that its last run stays open and is told
// whole when the copy goes on.  The tape is then moved to the last item the
// image holds, that item is read again and compared with the image, and only
// then are the files cut and the copy goes on behind it, in the image's own
// form.  Anything that does not fit ends the program with a message before a
// byte is written.
#pragma once
#include <cstdint>

// Reads both files (nothing is written); exits with kResumeRefused when
// they are no interrupted copy, or when the command line's -r, -n, -t, -c or
// --pad is not what the log's head and the image's odd records tell of it.
void resume_plan(const char* image_name, const char* log_name);

// With both files open: rewinds, moves to the copy's end, checks the last
// item there, cuts the files and reports where the copy goes on.
void resume_position(int drive);

// The loop's state as the interrupted copy left it; unchanged unless
// resuming.
void resume_loop_state(std::uint32_t& run_count, std::uint32_t& run_size, std::uint16_t& tapemarks,
                       std::uint32_t& items_read, std::uint32_t& request, std::int32_t& count);
