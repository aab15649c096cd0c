// SPDX-License-Identifier: MIT
// The SCSIMGR configuration text: host adapter entries separated by ';',
// each naming its back-end by its prefix.  Parsing is pure: what each entry
// asks for, and how it may be shown in a message (entries can carry iSCSI
// credentials, and typing mistakes put them anywhere).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace scsimgr {

struct config_entry {
    enum class kind { sim, sg, iscsi, empty, unknown };
    kind what;
    std::string argument;  // sim: the text behind "sim:"; sg: the text behind "sg" ("" or ":PATH,...");
                           // iscsi: the whole URL; else empty
    std::string shown;     // the entry as a message may echo it
};

std::vector<config_entry> parse_config(std::string_view text);

// `entry` with anything that looks like credentials ("USER:PASSWORD@",
// "USER%PASSWORD@") replaced by "***@", control characters as \xHH.
std::string redact_entry(std::string_view entry);

// Control characters (and DEL) as \xHH: a message shows the text, never acts on it.
std::string escape_controls(std::string_view text);

}  // namespace scsimgr
