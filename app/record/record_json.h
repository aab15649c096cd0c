// SPDX-License-Identifier: MIT
// The JSON pieces both records share (this folder's own; not published):
// the head every record starts with, the command line, a device's place on
// the bus.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using record_json = nlohmann::ordered_json;

// The records' version: 2 since the stop's outcome is a name, texts keep
// bytes that are no UTF-8 beside them (KEY_bytes), a copy's record lists
// its resumptions and its unrecovered blocks are its error records.
constexpr int kRecordVersion = 2;
// "record_version", "program", "version": the first keys of every record.
void record_json_head(record_json& j);
// obj[key] the text of `bytes` (record_utf8), and obj[key + "_bytes"] their
// hex when they are no valid UTF-8 (record_text.h's rule).
void record_json_put_text(record_json& obj, const std::string& key, const std::string& bytes);
// The same, but null when `bytes` is empty.
void record_json_put_text_or_null(record_json& obj, const std::string& key, const std::string& bytes);
// obj[key] the words as texts, and obj[key + "_bytes"], when any word is no
// valid UTF-8, the same number of entries: that word's hex, or null.
void record_json_put_words(record_json& obj, const std::string& key, const std::vector<std::string>& words);
// The bytes of a text field as put: from KEY_bytes when the field has it;
// "" for null.  Throws (nlohmann's exceptions, std::runtime_error) for a
// field that is missing or no text.
std::string record_json_get_bytes(const record_json& obj, const std::string& key);
// "number", "adapter", "target": how a device object begins.
record_json record_json_device(int number, unsigned adapter, unsigned target);
// The record's text as written: two-space indents and a closing newline.
std::string record_json_text(const record_json& j);
