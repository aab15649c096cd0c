// SPDX-License-Identifier: MIT
// A tape file's contents as JSON, one shape for tapcheck --json and the
// copy's record: {"kind", "label_name", "labels": [{"id", "charset",
// "group", "fields": {NAME: VALUE}}]}.  The label texts are ASCII (the
// recogniser decodes EBCDIC and replaces what is not printable by '?').
#pragma once
#include <nlohmann/json.hpp>

#include "common/contents.h"

namespace contents {

// "header", "trailer", "volume_end" or "none".
const char* group_name(label_group g);

nlohmann::ordered_json label_json(const label& l);
// The keys above, label_name null when the labels name no file.
nlohmann::ordered_json contents_json(const file_survey& f);

}  // namespace contents
