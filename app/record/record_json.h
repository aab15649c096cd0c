// SPDX-License-Identifier: MIT
// The JSON pieces both records share (this folder's own; not published):
// the head every record starts with, the command line, a device's place on
// the bus.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using record_json = nlohmann::ordered_json;

// "record_version", "program", "version": the first keys of every record.
void record_json_head(record_json& j);
// The command line's words as the records keep them.
record_json record_json_words(const std::vector<std::string>& words);
// "number", "adapter", "target": how a device object begins.
record_json record_json_device(int number, unsigned adapter, unsigned target);
// A text, or null when it is empty.
record_json record_json_text_or_null(const std::string& text);
// The record's text as written: two-space indents and a closing newline.
std::string record_json_text(const record_json& j);
