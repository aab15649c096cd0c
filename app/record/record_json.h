// SPDX-License-Identifier: MIT
// The JSON pieces both records share (this folder's own; not published):
// the head every record starts with, the command line, a device's place on
// the bus.
#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/record/record_text.h"

using record_json = nlohmann::ordered_json;

// A copy's record's version: 2 since the stop's outcome is a name, texts
// keep bytes that are no UTF-8 beside them (KEY_bytes), a copy's record
// lists its resumptions and its unrecovered blocks are its error records;
// 3 since its events are ranges of blocks.
constexpr int kRecordVersion = 3;
// A changer run's record's version: 2, as the copy's was when it began.
constexpr int kRunRecordVersion = 2;
// "record_version", "program", "version": the first keys of every record.
void record_json_head(record_json& j, int version = kRecordVersion);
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

// A record's text made in memory.
class record_string_sink final : public record_sink {
public:
    void put(std::string_view piece) override { text.append(piece); }
    std::string text;
};

// An entry of an array that may hold millions (a tape file, a range of
// events), its fields written straight into its text as they are added,
// laid out as record_json_text lays an array's entry out, or on one line
// (compact, as dump() gives it).  Keys are the program's own names: no
// escaping.
class record_fields {
public:
    explicit record_fields(bool one_line) : one_line_(one_line) { text_ = "{"; }
    record_fields& number(std::string_view key, std::uint64_t v);
    record_fields& flag(std::string_view key, bool v);
    // A text of the program's own (a kind's name, hex): no escaping.
    record_fields& name(std::string_view key, std::string_view v);
    // A text of any bytes, by record_json_put_text's rule (KEY_bytes
    // beside it when it is no UTF-8); null when empty with `or_null`.
    record_fields& text(std::string_view key, const std::string& bytes, bool or_null = false);
    // Any other value.
    record_fields& value(std::string_view key, const record_json& v);
    // The entry's text, closed.
    const std::string& done();

private:
    void key(std::string_view k);
    bool one_line_;
    bool any_ = false;
    bool closed_ = false;
    std::string text_;
};

// An array member of a record written entry by entry (record_json_write):
// a top-level member's entries stand 4 spaces in, those of an object's
// member 6 (record_fields lays entries out for the top level only).
class record_array_out {
public:
    explicit record_array_out(record_sink& out, std::size_t indent = 4) : out_(out), indent_(indent) {}
    // An entry indented as record_json_text indents it.
    void entry(const record_json& e);
    // An entry made field by field (record_fields: indented, or a line of
    // its own, where a long table such as the events' ranges stays small
    // and reads a line per entry).
    void entry(record_fields& e);
    // An entry's text as record_fields made it before.
    void entry_text(std::string_view text);
    bool any() const { return any_; }

private:
    void next();
    record_sink& out_;
    std::size_t indent_;
    bool any_ = false;
};
// Writes an array's entries; false (errno) when its source fails.
using record_array_writer = std::function<bool(record_array_out&)>;
using record_streamed = std::vector<std::pair<std::string, record_array_writer>>;
// Reads a record from `in`, the entries of each top-level array that
// `each` names ("KEY/MEMBER": an array member of the object KEY) handed to
// its function one at a time (none: dropped) and not kept: a record of a
// tape with hundreds of thousands of files or ranges is read in the memory
// of one entry.  Those arrays stay, empty.
// Throws as nlohmann's parse does.
using record_entry_reader = std::function<void(const record_json& entry)>;
record_json record_json_parse(std::istream& in,
                              const std::vector<std::pair<std::string, record_entry_reader>>& each);
// Writes the object `j` as record_json_text would, each member that
// `streamed` names (present in `j`, which keeps its place) as the array
// its writer makes; "KEY/MEMBER" names a member of the object member KEY.
// false when a writer fails.
bool record_json_write(record_sink& out, const record_json& j, const record_streamed& streamed);
