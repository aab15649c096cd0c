// SPDX-License-Identifier: MIT
#include "record_json.h"

#include "app/record/record_text.h"
#include "scsi2tap_version.h"

void record_json_head(record_json& j) {
    j["record_version"] = 1;
    j["program"] = "scsi2tap";
    j["version"] = SCSI2TAP_VERSION;
}

record_json record_json_words(const std::vector<std::string>& words) {
    record_json args = record_json::array();
    for (const std::string& a : words) args.push_back(record_utf8(a));
    return args;
}

record_json record_json_device(int number, unsigned adapter, unsigned target) {
    return {{"number", number}, {"adapter", adapter}, {"target", target}};
}

record_json record_json_text_or_null(const std::string& text) {
    return text.empty() ? record_json(nullptr) : record_json(record_utf8(text));
}

std::string record_json_text(const record_json& j) { return j.dump(2) + "\n"; }
