// SPDX-License-Identifier: MIT
// The recogniser over the fuzzer's bytes: as one tape file's records (cut
// into records of the lengths the first bytes choose) and as an image
// surveyed whole.  Besides crashes, a few promises: labels decode to
// printable ASCII, the survey's files add up to the walk's records.
#include <string>
#include <vector>

#include "common/contents.h"
#include "fuzz_target.h"
#include "tools/tapcheck/tap_walk.h"

FUZZ_TARGET(contents) {
    // Records: each led by one byte choosing its length (80 when even, so
    // that labels come up often).
    std::vector<contents::sample_record> records;
    std::vector<contents::size_run> runs;
    contents::label_tracker tracker;
    for (std::size_t at = 0; at < size && records.size() < contents::kSampleRecords + 2;) {
        const std::size_t want = data[at] % 2 == 0 ? 80 : data[at] * 7u;
        ++at;
        const std::size_t n = std::min(want, size - at);
        contents::sample_record r;
        r.head.assign(data + at, data + at + std::min(n, contents::kSampleBytes));
        r.length = std::uint32_t(n);
        r.error = n % 13 == 12;
        contents::label l;
        if (contents::decode_label(r.head.data(), r.head.size(), r.length, l)) {
            FUZZ_CHECK(l.id.size() == 4 && r.length == 80);
            FUZZ_CHECK(contents::group_of(r.head.data(), r.head.size(), r.length) == l.group);
            for (const contents::label_field& f : l.fields) {
                FUZZ_CHECK(!f.value.empty() && f.value.front() != ' ' && f.value.back() != ' ');
                for (const char c : f.value) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
            }
        }
        tracker.record(r.head.data(), r.head.size(), r.length);
        if (n % 5 == 4) tracker.tapemark();
        records.push_back(std::move(r));
        at += n;
    }
    const contents::recognition r = contents::recognise(records, runs);
    FUZZ_CHECK(records.empty() == (r.what == contents::kind::empty));
    FUZZ_CHECK(r.labels.empty() || r.what == contents::kind::ansi_labels || r.what == contents::kind::ibm_labels);

    // The same bytes as an image: the survey sees what the walk sees.
    tap::reader from(size, tap::memory(data, size));
    const contents::image_survey s = contents::survey_image(from);
    const tapcheck::walk_result w = tapcheck::walk_bytes(data, size);
    std::uint64_t recs = 0, errors = 0;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        FUZZ_CHECK(s.files[i].number == i + 1);
        recs += s.files[i].records;
        errors += s.files[i].error_records;
        FUZZ_CHECK(s.files[i].runs.size() <= contents::kMostRuns);
        FUZZ_CHECK(!contents::runs_text(s.files[i]).empty());
    }
    // The walk stops also at odd records stored both ways, which the reader
    // alone takes: the survey holds at least what the walk counted.
    FUZZ_CHECK(recs >= w.data_records + w.error_records && errors >= w.error_records);
    if (w.status == tapcheck::walk_result::sound || w.status == tapcheck::walk_result::unfinished) {
        FUZZ_CHECK(recs == w.data_records + w.error_records && s.tapemarks == w.tapemarks);
        FUZZ_CHECK(!s.damaged);
    }
    return 0;
}
