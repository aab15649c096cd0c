// SPDX-License-Identifier: MIT
// The map and the report over the fuzzer's bytes: as an image, and as the
// copy's record.  Whatever the bytes, the values add up, every mark stays
// inside its segment, and the text made holds no byte that is no UTF-8
// and no markup that came from the bytes.
#include <algorithm>
#include <string>

#include "fuzz_target.h"
#include "report/tape_facts.h"
#include "report/tape_map.h"
#include "report/tape_report.h"

namespace {

// The text without markup characters reads the same escaped: it is
// UTF-8 throughout and holds nothing escape would replace.
bool clean(std::string text) {
    std::erase_if(text, [](char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; });
    return tape_map::escape(text) == text;
}

bool inside(const tape_map::box& mark, const tape_map::box& body) {
    return mark.x >= body.x && mark.x + mark.w <= body.x + body.w;
}

}  // namespace

FUZZ_TARGET(tape_map) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const tape_report::record_facts record = tape_facts::record_from_json(bytes, bytes.substr(0, 16));
    FUZZ_CHECK(record.present || !record.problem.empty());

    tape_map::tape t;
    std::string problem;
    FUZZ_CHECK(tape_facts::fill_tape_map(size, tap::memory(data, size), bytes.substr(0, 16), record, t, problem));
    std::uint64_t records = 0, errors = 0, bytes_total = 0;
    for (tape_map::file& f : t.files) {
        records += f.records;
        errors += f.error_records;
        bytes_total += f.bytes;
        FUZZ_CHECK(f.records != 0 && f.error_records <= f.records && f.smallest <= f.largest);
        FUZZ_CHECK(f.errors.size() == std::min<std::uint64_t>(f.error_records, tape_map::kMostMarks));
        // What a recogniser would name, from the bytes too.
        f.kind = bytes.substr(0, 8);
        f.label_names = {bytes.substr(8, 4)};
    }
    FUZZ_CHECK(records == t.records && errors == t.error_records && bytes_total == t.bytes);

    const tape_map::layout l = tape_map::lay_out(t);
    FUZZ_CHECK(l.segments.size() == t.files.size());
    for (const auto& s : l.segments) {
        FUZZ_CHECK(s.body.w >= tape_map::kMinimumSegment && s.body.x + s.body.w <= l.width);
        for (const auto* marks : {&s.errors, &s.recovered, &s.size_changes})
            for (const tape_map::box& m : *marks) FUZZ_CHECK(inside(m, s.body));
    }
    const std::string svg = tape_map::svg_document(t);
    FUZZ_CHECK(svg == tape_map::svg_document(t));
    FUZZ_CHECK(clean(svg));
    const std::string page = tape_report::html_page(t, record, "fuzz");
    FUZZ_CHECK(clean(page));
    FUZZ_CHECK(page.find("<script") == std::string::npos);
    return 0;
}
