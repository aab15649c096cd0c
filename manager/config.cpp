// SPDX-License-Identifier: MIT
#include "manager/config.h"

#include <cstdio>

#include "platform/driver_note.h"

namespace scsimgr {

// Splits the configuration text at semicolons into entries, each with a kind, the argument cut
// from it and a form fit for display. parse_config picks the kind by prefix; the display forms
// that repeat the entry pass through escape_controls, so control bytes show as \x0A and the like.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string redact_entry(std::string_view entry) { return escape_controls(platform::redact_credentials(entry)); }

std::vector<config_entry> parse_config(std::string_view text) {
    std::vector<config_entry> entries;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(';', start);
        // The last entry has no semicolon behind it and takes the rest of the text. Empty text
        // gives one empty entry, and "sg;" gives two, the second empty.
        const std::string_view entry = text.substr(start, end == std::string_view::npos ? end : end - start);
        config_entry e{config_entry::kind::unknown, "", ""};
        if (entry.substr(0, 4) == "sim:") {
            // An image or bus file path, no secret: shown as given.
            e.what = config_entry::kind::sim;
            e.argument = entry.substr(4);
            e.shown = "\"" + escape_controls(entry) + "\"";
        } else if (entry == "sg" || entry.substr(0, 3) == "sg:") {
            // Device paths, no secret: shown as given.
            e.what = config_entry::kind::sg;
            // The colon stays in the argument: "sg:/dev/sg0" gives ":/dev/sg0", and plain "sg"
            // gives "".
            e.argument = entry.substr(2);
            e.shown = "\"" + escape_controls(entry) + "\"";
        } else if (entry.substr(0, 8) == "iscsi://") {
            e.what = config_entry::kind::iscsi;
            e.argument = entry;
            e.shown = "iscsi";  // never echoed: credentials may stand anywhere in it
        } else if (entry.empty()) {
            e.what = config_entry::kind::empty;
            e.shown = "\"\"";
        } else {
            // The kind stays unknown and the argument empty; the text is redacted before it is
            // escaped.
            e.shown = "\"" + redact_entry(entry) + "\"";
        }
        entries.push_back(std::move(e));
        if (end == std::string_view::npos) return entries;
        start = end + 1;
    }
}

}  // namespace scsimgr
