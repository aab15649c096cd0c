// SPDX-License-Identifier: MIT
#include "record_json.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <stdexcept>

#include "app/record/record_text.h"
#include "scsi2tap_version.h"

// Builds, writes and reads back the copy's JSON record without holding its long arrays in memory.
// Small members go into a JSON object; for a long array, that object holds only the key, and a
// writer callback supplies the entries while the object is written to the sink. Entries are laid
// out by hand to match the indentation of dump(2). Reading mirrors this: the parser passes each
// entry of a named array to its reader and then drops it. Text that is not valid UTF-8 travels
// twice, as readable text and as hex under a "_bytes" key.
void record_json_head(record_json& j, int version) {
    j["record_version"] = version;
    j["program"] = "scsi2tap";
    j["version"] = SCSI2TAP_VERSION;
}

void record_json_put_text(record_json& obj, const std::string& key, const std::string& bytes) {
    obj[key] = record_utf8(bytes);
    if (!record_is_utf8(bytes)) obj[key + "_bytes"] = record_hex(bytes);
}

void record_json_put_text_or_null(record_json& obj, const std::string& key, const std::string& bytes) {
    if (bytes.empty()) obj[key] = nullptr;
    else record_json_put_text(obj, key, bytes);
}

// The hex array runs parallel to the words, with null for a valid one, so an index means the same
// word in both. For one valid and one invalid word it is [null, hex]; when all are valid it is
// left out.
void record_json_put_words(record_json& obj, const std::string& key, const std::vector<std::string>& words) {
    record_json texts = record_json::array(), hex = record_json::array();
    bool any = false;
    for (const std::string& w : words) {
        texts.push_back(record_utf8(w));
        const bool valid = record_is_utf8(w);
        hex.push_back(valid ? record_json(nullptr) : record_json(record_hex(w)));
        any = any || !valid;
    }
    obj[key] = texts;
    if (any) obj[key + "_bytes"] = hex;
}

// The hex form wins when present, since it holds the exact bytes and the text beside it is only a
// rendering. A null gives an empty string; a missing key throws.
std::string record_json_get_bytes(const record_json& obj, const std::string& key) {
    const auto raw = obj.find(key + "_bytes");
    if (raw != obj.end()) {
        std::string bytes;
        if (!record_from_hex(raw->get<std::string>(), bytes)) throw std::runtime_error(key + "_bytes is no hex");
        return bytes;
    }
    const record_json& text = obj.at(key);
    return text.is_null() ? std::string() : text.get<std::string>();
}

record_json record_json_device(int number, unsigned adapter, unsigned target) {
    return {{"number", number}, {"adapter", adapter}, {"target", target}};
}

std::string record_json_text(const record_json& j) { return j.dump(2) + "\n"; }

namespace {

// `text` as dump(2) gives it, moved right by `indent` spaces: JSON texts
// hold no raw line end, so every one is the layout's.
std::string indented(const std::string& text, std::size_t indent) {
    std::string out;
    out.reserve(text.size() + indent * 8);
    for (char ch : text) {
        out += ch;
        if (ch == '\n') out.append(indent, ' ');
    }
    return out;
}

}  // namespace

// The separator goes before an entry, so the last one needs no special case and no comma trails.
void record_array_out::next() {
    out_.put(any_ ? ",\n" : "\n");
    out_.put(std::string(indent_, ' '));
    any_ = true;
}

void record_array_out::entry(const record_json& e) {
    next();
    out_.put(indented(e.dump(2), indent_));
}

void record_array_out::entry(record_fields& e) { entry_text(e.done()); }

// The text goes out unchanged, so its later lines must already carry their indentation.
void record_array_out::entry_text(std::string_view text) {
    next();
    out_.put(text);
}

// The fixed six spaces fit an entry that starts four in, as in an array directly in the record.
// number("n", 7) as first field gives a new line, six spaces and "n": 7, or just "n":7 in one-line
// form. The key is not escaped.
void record_fields::key(std::string_view k) {
    text_ += any_ ? (one_line_ ? "," : ",\n      ") : (one_line_ ? "" : "\n      ");
    any_ = true;
    text_ += '"';
    text_ += k;
    text_ += one_line_ ? "\":" : "\": ";
}

record_fields& record_fields::number(std::string_view k, std::uint64_t v) {
    key(k);
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room; it adds no
    // terminator, hence the explicit length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    text_.append(digits, std::size_t(end - digits));
    return *this;
}

record_fields& record_fields::flag(std::string_view k, bool v) {
    key(k);
    text_ += v ? "true" : "false";
    return *this;
}

// `v` is copied between the quotes without escaping, so it must hold no quote, backslash or
// control character; other strings go through text().
record_fields& record_fields::name(std::string_view k, std::string_view v) {
    key(k);
    text_ += '"';
    text_ += v;
    text_ += '"';
    return *this;
}

record_fields& record_fields::value(std::string_view k, const record_json& v) {
    key(k);
    text_ += one_line_ ? v.dump() : indented(v.dump(2), 6);
    return *this;
}

record_fields& record_fields::text(std::string_view k, const std::string& bytes, bool or_null) {
    if (or_null && bytes.empty()) return value(k, nullptr);
    value(k, record_utf8(bytes));
    if (!record_is_utf8(bytes)) value(std::string(k) + "_bytes", record_hex(bytes));
    return *this;
}

const std::string& record_fields::done() {
    // The closing brace is added once, so a repeated call returns the same text. Fields must be
    // added before the first call.
    if (!closed_) text_ += one_line_ || !any_ ? "}" : "\n    }";
    closed_ = true;
    return text_;
}

namespace {

// The object `j`, `depth` levels in (1: a member of the record), as
// record_json_text lays it out; the members `streamed` names under `path`
// ("" for the record, "KEY/" for its member KEY) written by their writers.
bool write_object(record_sink& out, const record_json& j, const record_streamed& streamed, const std::string& path,
                  std::size_t depth) {
    const std::string in(2 * depth, ' ');
    out.put("{");
    bool first = true;
    for (const auto& item : j.items()) {
        // Named, not bound: a structured binding cannot be captured by
        // every compiler the fuzzers are built with.
        const std::string& key = item.key();
        const record_json& value = item.value();
        out.put(first ? "\n  " : ",\n  ");
        out.put(in);
        first = false;
        out.put(record_json(key).dump());
        out.put(": ");
        const std::string name = path + key;
        const auto writer = std::find_if(streamed.begin(), streamed.end(),
                                         [&name](const auto& s) { return s.first == name; });
        // A streamed member appears only if its key exists in `j`; the value stored there is
        // ignored.
        if (writer != streamed.end()) {
            out.put("[");
            // Entries sit two levels below the object's own indentation: 4 spaces for a member of
            // the record, 6 for one inside a member object.
            record_array_out array(out, 2 * depth + 4);
            if (!writer->second(array)) {
                // The writer must leave errno set to its reason, which the sink keeps as its own
                // failure.
                out.fail(errno);
                return false;
            }
            // An array without entries stays "[]" on one line, as dump(2) writes it.
            if (array.any()) {
                out.put("\n  ");
                out.put(in);
            }
            out.put("]");
            continue;
        }
        // Only an object with a streamed member below it is taken apart; the rest are dumped
        // whole. The slash in the comparison keeps "ab/c" from matching member "a".
        const bool holds_streamed = value.is_object() && std::any_of(streamed.begin(), streamed.end(), [&](const auto& s) {
                                        return s.first.compare(0, name.size() + 1, name + "/") == 0;
                                    });
        if (holds_streamed) {
            if (!write_object(out, value, streamed, name + "/", depth + 1)) return false;
            continue;
        }
        out.put(indented(value.dump(2), 2 * depth + 2));
    }
    if (!first) {
        out.put("\n");
        out.put(in);
    }
    out.put("}");
    return !out.failed();
}

}  // namespace

bool record_json_write(record_sink& out, const record_json& j, const record_streamed& streamed) {
    if (!write_object(out, j, streamed, "", 0)) return false;
    out.put("\n");
    return !out.failed();
}

// The callback sees values as they are completed, and returning false drops one from the result. A
// named array therefore ends up empty in the returned record, its entries having gone to their
// reader.
record_json record_json_parse(std::istream& in,
                              const std::vector<std::pair<std::string, record_entry_reader>>& each) {
    const std::pair<std::string, record_entry_reader>* member = nullptr;  // the array being read
    int entries_at = 0;   // the depth of its entries
    std::string top;      // the record's member being read
    auto named = [&](const std::string& name) {
        const auto at = std::find_if(each.begin(), each.end(), [&name](const auto& e) { return e.first == name; });
        return at == each.end() ? nullptr : &*at;
    };
    return record_json::parse(in, [&](int depth, record_json::parse_event_t event, record_json& parsed) {
        // A member of the record (depth 1), or of one of its objects (2).
        if ((depth == 1 || depth == 2) && event == record_json::parse_event_t::key) {
            if (depth == 1) top = parsed.get<std::string>();
            member = named(depth == 1 ? top : top + "/" + parsed.get<std::string>());
            // An array under a depth 1 key has its entries at depth 2, one under a depth 2 key at
            // depth 3. Keys inside those entries lie deeper still, so they do not change `member`.
            entries_at = depth + 1;
            return true;
        }
        const bool entry_read = event == record_json::parse_event_t::object_end ||
                                event == record_json::parse_event_t::array_end ||
                                event == record_json::parse_event_t::value;
        // Parts nested inside an entry are deeper than entries_at and are kept, so the reader gets
        // the entry complete.
        if (member == nullptr || depth != entries_at || !entry_read) return true;
        if (member->second) member->second(parsed);
        return false;
    });
}
