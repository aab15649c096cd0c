// SPDX-License-Identifier: MIT
// The image's digests as the writer's threads compute them, against the
// records written: items placed so that the files' walk meets a chunk's
// end inside a length word, right behind an odd record's padded closing
// word, and inside records longer than a chunk, padded and not.  The survey
// of the tape files that the same walk makes must be the one a reader of
// the finished file makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/contents.h"
#include "common/contents_json.h"
#include "common/tap_reader.h"
#include "output/image.h"
#include "output/sha256.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tape_labels.h"

namespace {

using support::temp_dir;

struct tape_item {
    char what;  // 'd' data, 'e' error record, 't' tapemark
    std::uint32_t length;
    std::string bytes = "";  // a data record's bytes; "": made up from its number
};

struct digest_case {
    const char* name;
    bool padded;
    std::vector<tape_item> items;
};

std::vector<std::uint8_t> record_of(std::uint32_t length, std::uint32_t seed) {
    std::vector<std::uint8_t> r(length);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : r) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 16);
    return r;
}

// A tape of varying sizes, long enough for the threads to follow the writer.
std::vector<tape_item> many_sizes() {
    std::vector<tape_item> items;
    std::uint32_t x = 7;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        const std::uint32_t length = 1 + (x >> 8) % 20000;
        items.push_back({i % 97 == 50 ? 'e' : 'd', length});
        if (i % 500 == 499) items.push_back({'t', 0});
    }
    return items;
}

// Label groups around files, so that the survey has names and labels to
// find: the first record of each behind the first chunk's end too.
std::vector<tape_item> labelled() {
    std::vector<tape_item> items;
    auto labels = [&](const std::string& group) {
        for (std::size_t at = 0; at + 80 <= group.size(); at += 80) items.push_back({'d', 80, group.substr(at, 80)});
        items.push_back({'t', 0});
    };
    for (int f = 1; f <= 3; ++f) {
        const std::string name = "FILE" + std::to_string(f);
        labels(labels::ansi_header(f == 1 ? "VOL001" : "", name, f));
        for (int i = 0; i < 120; ++i) items.push_back({'d', 2048 + std::uint32_t(f)});
        items.push_back({'t', 0});
        labels(labels::ansi_trailer(name, f, 120));
    }
    items.push_back({'t', 0});
    return items;
}

// Every field of a survey, for comparing two.
std::string survey_text(const contents::image_survey& s) {
    std::string t = "tapemarks " + std::to_string(s.tapemarks) + " eom " + std::to_string(s.end_of_medium) +
                    " damaged " + std::to_string(s.damaged) + " volume '" + s.volume_serial + "'\n";
    for (const contents::file_survey& f : s.files) {
        t += std::to_string(f.number) + " @" + std::to_string(f.first_block) + " " + std::to_string(f.records) + "/" +
             std::to_string(f.error_records) + " " + std::to_string(f.bytes) + " [" + std::to_string(f.smallest) +
             "," + std::to_string(f.largest) + "] " + contents::runs_text(f) + " closed " + std::to_string(f.closed) +
             " name '" + f.label_name + "' " + contents::contents_json(f).dump() + "\n";
    }
    return t;
}

contents::image_survey survey_of_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    tap::reader from(std::uint64_t(st.st_size), tap::file(fd));
    contents::image_survey s = contents::survey_image(from);
    ::close(fd);
    return s;
}

// The first chunk the files' walk reads is the image's first 256 KiB.
const std::vector<tape_item> kOddRecordEndsChunk = {{'d', 261126}, {'d', 1001}, {'t', 0}, {'d', 77}, {'t', 0}, {'d', 5}};
const std::vector<tape_item> kWordAcrossChunk = {{'d', 262134}, {'d', 100}, {'t', 0}, {'d', 3}};
const std::vector<tape_item> kLongRecords = {{'d', 300001}, {'e', 262145}, {'t', 0}, {'d', 3000001}, {'t', 0}, {'d', 1}};

class image_digest : public ::testing::TestWithParam<digest_case> {};

TEST_P(image_digest, are_those_of_the_records_written) {
    const digest_case& c = GetParam();
    temp_dir dir;
    const std::string path = dir / "T.TAP";
    ASSERT_TRUE(image_create(path.c_str()));
    image_set_padded(c.padded);
    std::map<std::uint32_t, std::string> expected;
    std::uint32_t file = 1;
    sha256_state s;
    bool open = false;
    std::uint32_t seed = 0;
    for (const tape_item& it : c.items) {
        if (it.what == 't') {
            write_tapemark();
            if (open) expected[file] = sha256_finish(s);
            open = false;
            ++file;
            continue;
        }
        const std::vector<std::uint8_t> r =
            it.bytes.empty() ? record_of(it.length, ++seed) : std::vector<std::uint8_t>(it.bytes.begin(), it.bytes.end());
        write_record(r.data(), it.length, it.what == 'e');
        if (!open) open = sha256_begin(s);
        const std::vector<std::uint8_t> zeros(it.length);
        sha256_add(s, it.what == 'e' ? zeros.data() : r.data(), it.length);
    }
    if (open) expected[file] = sha256_finish(s);
    write_end_of_medium();
    std::string hex, whole;
    ASSERT_TRUE(image_sha256(hex));
    std::map<std::uint32_t, std::string> got;
    for (const auto& [number, digest] : image_file_digests()) got[number] = digest;
    contents::image_survey walked;
    ASSERT_TRUE(image_survey_contents(walked));
    ASSERT_TRUE(image_close());
    ASSERT_TRUE(sha256_of_file(path.c_str(), whole));
    EXPECT_EQ(hex, whole);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(survey_text(walked), survey_text(survey_of_file(path)));
    image_set_padded(false);
}

INSTANTIATE_TEST_SUITE_P(large, image_digest,
                         ::testing::Values(digest_case{"odd_record_ends_chunk_padded", true, kOddRecordEndsChunk},
                                           digest_case{"odd_record_ends_chunk_unpadded", false, kOddRecordEndsChunk},
                                           digest_case{"length_word_across_chunk", false, kWordAcrossChunk},
                                           digest_case{"records_longer_than_a_chunk_padded", true, kLongRecords},
                                           digest_case{"records_longer_than_a_chunk_unpadded", false, kLongRecords},
                                           digest_case{"many_sizes_padded", true, many_sizes()},
                                           digest_case{"many_sizes_unpadded", false, many_sizes()},
                                           digest_case{"labelled_files", false, labelled()}),
                         support::case_name());

}  // namespace
