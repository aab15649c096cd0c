// SPDX-License-Identifier: MIT
// A write that fails at every item boundary and inside every item (the
// file-size limit of the process, SIGXFSZ left to its default so that the
// program must ignore it itself): the program never says "All Done", ends
// with -3 (253) naming the file, and leaves whole items up to the fault;
// its checksums and the copy's record describe the files as they are left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/exit_status.h"
#include "output/sha256.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

namespace {

using namespace support;

const std::string kAllDone = "All Done";
const std::string kEndOfMedium = std::string(4, '\xFF');

outcome copy_with_limit(const std::string& dir, long limit, const std::vector<std::string>& args) {
    std::vector<std::string> words = args;
    words.push_back("OUT");
    command c = scsi2tap(words, "sim:bus", dir);
    c.file_size_limit = limit;
    return run(c, ".\n");
}

// Limits at each boundary, just behind it, one word in, half-way and one
// byte short of the next boundary.
std::set<std::size_t> limits_around(const std::vector<std::uint64_t>& ends) {
    std::set<std::size_t> out;
    std::size_t start = 0;
    for (std::size_t end : ends) {
        for (std::size_t l : {start, start + 1, start + 4, (start + end) / 2, end - 1})
            if (l < end) out.insert(l);
        start = end;
    }
    return out;
}

// The largest of `ends` (0 included) at or below `limit`.
std::size_t whole_items_below(const std::vector<std::uint64_t>& ends, std::size_t limit) {
    std::size_t best = 0;
    for (std::uint64_t e : ends)
        if (e <= limit) best = std::size_t(e);
    return best;
}

// Each tape file's digest as the copy's record must give it for `image`:
// its records' data in order, an error record as zeros of its length.
std::map<std::uint32_t, std::string> tape_file_digests(const std::string& image) {
    std::map<std::uint32_t, std::string> out;
    std::uint32_t file = 1;
    sha256_state s;
    bool open = false;
    for (const image_item& it : read_image(image).items) {
        if (it.kind == image_item::data || it.kind == image_item::error) {
            if (!open) open = sha256_begin(s);
            const std::string zeros(it.kind == image_item::error ? it.length : 0, '\0');
            sha256_add(s, it.kind == image_item::error ? zeros.data() : image.data() + it.offset + 4, it.length);
        } else if (it.kind == image_item::tapemark || it.kind == image_item::end_of_medium) {
            if (open) out[file] = sha256_finish(s);
            open = false;
            ++file;
        }
    }
    if (open) out[file] = sha256_finish(s);
    return out;
}

// NAME.sha256 holds what sha256sum finds in the files, and the record's
// tape file digests are those of the records the image holds.
void expect_fixity(const std::string& dir) {
    EXPECT_EQ(std::system(("cd '" + dir + "' && sha256sum --strict -c OUT.sha256 >/dev/null 2>&1").c_str()), 0);
    const nlohmann::json j = nlohmann::json::parse(read_file(dir + "/OUT.json"));
    std::map<std::uint32_t, std::string> recorded;
    for (const auto& f : j["files"])
        if (!f["sha256"].get<std::string>().empty()) recorded[f["number"].get<std::uint32_t>()] = f["sha256"];
    EXPECT_EQ(recorded, tape_file_digests(read_file(dir + "/OUT.TAP")));
}

TEST(WriteFault, OfTheImageKeepsEveryWholeItemBeforeIt) {
    temp_dir dir;
    make_tape(dir / "src.tap", "3x4000 tm 2x1001 bad:700 4001 tm");
    write_file(dir / "bus", "tape 0 src.tap\n");
    const outcome full = copy_with_limit(dir.path, -1, {"-c"});
    ASSERT_EQ(full.status, exit_status::seen(exit_status::kDone)) << full.err;
    expect_fixity(dir.path);
    const std::string image = read_file(dir / "OUT.TAP");
    const std::size_t log_size = read_file(dir / "OUT.LOG").size();
    const std::size_t record_size = read_file(dir / "OUT.json").size();
    const std::vector<std::uint64_t> ends = item_ends(image);
    ASSERT_EQ(ends.back(), image.size());
    const std::size_t end_of_medium = ends[ends.size() - 2] - 4;  // the log record follows it

    for (std::size_t limit : limits_around(ends)) {
        // Below this the log or the record would fail first.
        if (limit < log_size + 64 || limit < record_size) continue;
        SCOPED_TRACE("file-size limit " + std::to_string(limit));
        const outcome r = copy_with_limit(dir.path, long(limit), {"-c"});
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kWriteFailed));
        EXPECT_EQ(r.out.find(kAllDone), std::string::npos);
        EXPECT_NE(r.err.find("Error - could not write OUT.TAP: File too large."), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("OUT.LOG"), std::string::npos) << r.err;

        // Whole items up to the fault, then the end-of-medium word once
        // more where the limit leaves room for it.
        const std::size_t whole = whole_items_below(ends, limit);
        const bool ended = whole > end_of_medium || whole + 4 <= limit;
        const std::string kept = image.substr(0, whole) + (whole > end_of_medium || !ended ? "" : kEndOfMedium);
        EXPECT_TRUE(same_bytes(read_file(dir / "OUT.TAP"), kept));
        EXPECT_EQ(run_tapcheck(dir / "OUT.TAP", {"-q"}), ended ? tapcheck_status::kSound : tapcheck_status::kUnfinished);
        expect_fixity(dir.path);

        // The log is complete, and says so when the records themselves
        // did not all reach the disk.
        const std::string log = readable_log(read_file(dir / "OUT.LOG"));
        EXPECT_NE(log.find("\nFinished reading at <TIME>\n\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("\nWrite error -- stopping.\n") != std::string::npos, limit < end_of_medium) << log;
    }
}

TEST(WriteFault, OfTheLogKeepsEveryWholeLineBeforeIt) {
    temp_dir dir;
    // Many short log lines and a tiny image: the log reaches the limit first.
    make_tape(dir / "src.tap", "20xtm");
    write_file(dir / "bus", "tape 0 src.tap\n");
    const outcome full = copy_with_limit(dir.path, -1, {});
    ASSERT_EQ(full.status, exit_status::seen(exit_status::kDone)) << full.err;
    const std::string log = read_file(dir / "OUT.LOG");
    const std::size_t image_size = read_file(dir / "OUT.TAP").size();
    std::vector<std::uint64_t> lines;
    for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) lines.push_back(at + 2);
    ASSERT_EQ(lines.back(), log.size());

    for (std::size_t limit : limits_around(lines)) {
        if (limit < image_size + 64) continue;
        SCOPED_TRACE("file-size limit " + std::to_string(limit));
        const outcome r = copy_with_limit(dir.path, long(limit), {});
        EXPECT_EQ(r.status, exit_status::seen(exit_status::kWriteFailed));
        EXPECT_EQ(r.out.find(kAllDone), std::string::npos);
        EXPECT_NE(r.err.find("Error - could not write OUT.LOG: File too large."), std::string::npos) << r.err;
        // The image is named only as the earlier copy's, replaced: never as failed.
        EXPECT_EQ(r.err.find("could not write OUT.TAP"), std::string::npos) << r.err;

        std::size_t whole = 0;
        for (std::size_t l : lines)
            if (l <= limit) whole = l;
        const std::string got = read_file(dir / "OUT.LOG");
        EXPECT_EQ(got.size(), whole);
        EXPECT_EQ(readable_log(got), readable_log(log.substr(0, whole)));
        // The image did not fail: it is finished with its end-of-medium word.
        EXPECT_EQ(run_tapcheck(dir / "OUT.TAP"), tapcheck_status::kSound);
    }
}

}  // namespace
