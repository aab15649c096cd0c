// SPDX-License-Identifier: MIT
#include "common/contents_json.h"

namespace contents {

// Turns the survey of a tape file into ordered JSON: contents_json walks the labels, label_json
// lays out one of them and group_name gives its group word. The ordered type keeps the keys in the
// order they are put in.
const char* group_name(label_group g) {
    switch (g) {
    case label_group::header:
        return "header";
    case label_group::trailer:
        return "trailer";
    case label_group::volume_end:
        return "volume_end";
    case label_group::none:
        break;
    }
    return "none";
}

nlohmann::ordered_json label_json(const label& l) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    // A name that comes twice keeps its first place and takes the later value.
    for (const label_field& f : l.fields) fields[f.name] = f.value;
    return {{"id", l.id}, {"charset", l.ebcdic ? "ebcdic" : "ascii"}, {"group", group_name(l.group)},
            {"fields", fields}};
}

nlohmann::ordered_json contents_json(const file_survey& f) {
    nlohmann::ordered_json labels = nlohmann::ordered_json::array();
    for (const label& l : f.contents.labels) labels.push_back(label_json(l));
    return {{"kind", kind_name(f.contents.what)},
            {"label_name", f.label_name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(f.label_name)},
            {"labels", labels}};
}

}  // namespace contents
