// SPDX-License-Identifier: MIT
// The SCSIMGR configuration text: entries split at ';', each shown in
// messages without anything that looks like credentials and without
// control characters.
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "manager/config.h"

FUZZ_TARGET(config) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = scsimgr::parse_config(text);
    std::size_t separators = 0;
    for (char c : text) separators += c == ';';
    FUZZ_CHECK(entries.size() == separators + 1);
    for (const auto& e : entries) {
        for (unsigned char c : e.shown) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        // Whatever stands before the last '@' of an echoed entry that is
        // not a path (an emulated bus's files, SCSI generic devices) is no
        // longer there.
        if (e.what != scsimgr::config_entry::kind::sim && e.what != scsimgr::config_entry::kind::sg) {
            const std::size_t at = e.shown.rfind('@');
            if (at != std::string::npos) {
                const std::size_t slashes = e.shown.rfind("//", at);
                const std::size_t start = slashes == std::string::npos ? 1 : slashes + 2;
                const std::string user = e.shown.substr(start, at - start);
                FUZZ_CHECK(user == "***" || user.find_first_of(":%") == std::string::npos);
            }
        }
    }
    const std::string shown = scsimgr::redact_entry(text);
    for (unsigned char c : shown) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    return 0;
}
