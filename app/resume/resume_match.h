// SPDX-License-Identifier: MIT
// Whether the command line of --resume is the one the interrupted copy was
// started with: the options its log's head records, and the form of the odd
// records in its image.  A copy that went on with other options would make
// one image of two copies.  Pure: texts in, texts out.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "output/log.h"

// The options the log's head records: "Options are as follows:" and the
// lines log_head writes behind it, with CR LF line ends.  False when the log
// has no such head or a line of it is none that log_head writes.
bool read_head_options(std::string_view log, log_options& out);

// One line for each option that the command line (`now`) gives otherwise
// than the log named `log_name` records (`then`), naming the option, the
// log, and both sides in the head's words; none when they agree.
std::vector<std::string> option_differences(const log_options& then, const log_options& now, const char* log_name);

// How an image's odd records stand: only an odd record tells whether the
// image was written with --pad.
enum class odd_records { none, padded, unpadded, mixed };

// The line saying why the image named `image_name` cannot go on with --pad
// given (`pad`) or not; "" when it can.
std::string pad_difference(odd_records form, bool pad, const char* image_name);
