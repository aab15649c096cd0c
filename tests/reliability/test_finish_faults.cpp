// SPDX-License-Identifier: MIT
// A write fault at each point of a copy and its finish, injected by the
// preloaded write_fault library: a data write of the image, its
// end-of-medium word, the log record of -c and the log's reading back for
// it, the log's last write, the sync and the close of each file, the
// checksums file and the record's temporary file.  The copy's exit status,
// its record's `complete` and `exit_status`, the log's lines and tapcheck's
// verdict on the image must all tell what happened, and standard error the
// file and the cause.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/exit_status.h"
#include "common/log_lines.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"

namespace {

using namespace support;

// Larger than the image writer's buffer: the first records reach the file
// while the copy still reads.
const char kTape[] = "30x10240 tm 3x512 tm";

enum class record_left { incomplete, complete, none };
enum class image_left { sound, unfinished };

struct fault_case {
    const char* name;
    const char* call;  // write, fsync, close, pread, rename
    const char* file;
    // The call that fails, counted from 1; 0: the last one a sound copy makes.
    long nth;
    bool onwards;  // that call and every later one (a full disk)
    bool append_log;
    int status;
    record_left record;
    image_left image;
    const char* err;  // what standard error must say
};

const char kFull[] = "No space left on device";

const fault_case kCases[] = {
    {"first_image_write_on_a_full_disk", "write", "OUT.TAP", 1, true, false, exit_status::kWriteFailed,
     record_left::incomplete, image_left::unfinished, "Error - could not write OUT.TAP: No space left on device."},
    {"first_image_write_once", "write", "OUT.TAP", 1, false, false, exit_status::kWriteFailed,
     record_left::incomplete, image_left::sound, "Error - could not write OUT.TAP: No space left on device."},
    {"a_later_image_write_on_a_full_disk", "write", "OUT.TAP", 2, true, false, exit_status::kWriteFailed,
     record_left::incomplete, image_left::unfinished, "Error - could not write OUT.TAP: No space left on device."},
    {"end_of_medium_word_on_a_full_disk", "write", "OUT.TAP", 0, true, false, exit_status::kWriteFailed,
     record_left::incomplete, image_left::unfinished, "Error - could not write OUT.TAP: No space left on device."},
    {"end_of_medium_word_once", "write", "OUT.TAP", 0, false, false, exit_status::kWriteFailed,
     record_left::incomplete, image_left::sound, "Error - could not write OUT.TAP: No space left on device."},
    {"log_record", "write", "OUT.TAP", 0, true, true, exit_status::kWriteFailed, record_left::incomplete,
     image_left::sound, "Error - could not write OUT.TAP: No space left on device."},
    {"log_read_back_for_its_record", "pread", "OUT.LOG", 1, true, true, exit_status::kWriteFailed,
     record_left::incomplete, image_left::sound,
     "Error - could not read OUT.LOG back for its record in OUT.TAP: Input/output error."},
    {"last_log_write", "write", "OUT.LOG", 0, true, false, exit_status::kWriteFailed, record_left::incomplete,
     image_left::sound, "Error - could not write OUT.LOG: No space left on device."},
    {"image_sync", "fsync", "OUT.TAP", 1, false, false, exit_status::kWriteFailed, record_left::incomplete,
     image_left::sound, "Error - could not write OUT.TAP: Input/output error."},
    {"log_sync", "fsync", "OUT.LOG", 1, false, false, exit_status::kWriteFailed, record_left::incomplete,
     image_left::sound, "Error - could not write OUT.LOG: Input/output error."},
    {"image_close", "close", "OUT.TAP", 0, false, false, exit_status::kWriteFailed, record_left::incomplete,
     image_left::sound, "Error - could not write OUT.TAP: Input/output error."},
    {"log_close", "close", "OUT.LOG", 0, false, false, exit_status::kWriteFailed, record_left::incomplete,
     image_left::sound, "Error - could not write OUT.LOG: Input/output error."},
    {"checksums_file", "write", "OUT.sha256.tmp", 1, true, false, exit_status::kRecordFailed,
     record_left::complete, image_left::sound, "Error - could not write OUT.sha256: No space left on device."},
    {"record_temporary_file", "write", "OUT.json.tmp", 1, true, false, exit_status::kRecordFailed,
     record_left::none, image_left::sound,
     "Error - could not write OUT.json: No space left on device; no record tells how the copy ended (exit status "
     "6), and the earlier copy's was removed."},
    {"record_temporary_file_close", "close", "OUT.json.tmp", 1, false, false, exit_status::kRecordFailed,
     record_left::none, image_left::sound, "Error - could not write OUT.json: Input/output error; no record"},
    {"record_rename", "rename", "OUT.json", 1, false, false, exit_status::kRecordFailed, record_left::none,
     image_left::sound, "Error - could not write OUT.json: Input/output error; no record"},
};

void PrintTo(const fault_case& f, std::ostream* os) { *os << f.name; }

std::string fault_library() { return std::string(S2T_BINARY_DIR) + "/tests/support/write_fault.so"; }

command faulted_copy(const temp_dir& dir, const fault_case& f, long nth) {
    std::vector<std::string> args;
    if (f.append_log) args.push_back("-c");
    args.push_back("OUT");
    command c = scsi2tap(args, "sim:bus", dir.path);
    const std::string fault = std::string(f.call) + ":" + f.file + ":" + std::to_string(nth) + (f.onwards && nth != 0 ? "+" : "");
    c.env.push_back({"LD_PRELOAD", fault_library()});
    c.env.push_back({"S2T_WRITE_FAULT", fault});
    c.env.push_back({"S2T_WRITE_FAULT_COUNT", dir / "calls"});
    // A sanitizer's runtime need not come first for this one library.
    c.env.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
    return c;
}

// The items the log's lines tell of: each run's blocks, each tapemark and
// each error record.
std::uint64_t items_logged(const std::string& log) {
    std::uint64_t n = 0;
    for (std::size_t at = 0, eol; (eol = log.find("\r\n", at)) != std::string::npos; at = eol + 2) {
        const log_lines::line l = log_lines::parse(std::string_view(log).substr(at, eol - at));
        switch (log_lines::role_of(l.what)) {
        case log_lines::role::run:
            n += l.count;
            break;
        case log_lines::role::tapemark:
        case log_lines::role::bad:
            ++n;
            break;
        default:
            break;
        }
    }
    return n;
}

std::uint64_t items_held(const std::string& image) {
    std::uint64_t n = 0;
    for (const image_item& it : read_image(image).items)
        if (it.kind == image_item::data || it.kind == image_item::error || it.kind == image_item::tapemark) ++n;
    return n;
}

class FinishFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(FinishFault, IsToldByTheStatusTheRecordTheLogAndTheImage) {
    const fault_case& f = GetParam();
    temp_dir dir;
    make_tape(dir / "src.tap", kTape);
    write_file(dir / "bus", "tape 0 src.tap\n");
    // A sound copy first: it counts the calls, and leaves a record that the
    // faulted copy must not leave standing as its own.
    const outcome sound = run(faulted_copy(dir, f, 0), ".\n");
    ASSERT_EQ(sound.status, exit_status::seen(exit_status::kDone)) << sound.err;
    ASSERT_TRUE(exists(dir / "OUT.json"));
    const long calls = std::stol(read_file(dir / "calls"));
    ASSERT_GE(calls, f.nth) << "fewer such calls than the case needs";
    const long nth = f.nth != 0 ? f.nth : calls;
    SCOPED_TRACE(std::string(f.call) + " " + f.file + " call " + std::to_string(nth) + " of " + std::to_string(calls));

    const outcome r = run(faulted_copy(dir, f, nth), ".\n");
    EXPECT_EQ(r.status, exit_status::seen(f.status)) << r.err;
    EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("All Done") == std::string::npos, f.status == exit_status::kWriteFailed) << r.out;

    const std::string image = read_file(dir / "OUT.TAP");
    EXPECT_EQ(run_tapcheck(dir / "OUT.TAP"),
              f.image == image_left::sound ? tapcheck_status::kSound : tapcheck_status::kUnfinished);
    // Unless the log itself failed, its lines tell of the items the image holds.
    if (std::string(f.file) != "OUT.LOG" || std::string(f.call) == "pread") {
        EXPECT_EQ(items_logged(read_file(dir / "OUT.LOG")), items_held(image)) << read_file(dir / "OUT.LOG");
    }

    if (f.record == record_left::none) {
        EXPECT_FALSE(exists(dir / "OUT.json"));
        return;
    }
    const nlohmann::json j = nlohmann::json::parse(read_file(dir / "OUT.json"));
    EXPECT_EQ(j["complete"], f.record == record_left::complete);
    EXPECT_EQ(j["exit_status"], exit_status::seen(f.status));
    if (f.status == exit_status::kWriteFailed) {
        EXPECT_EQ(j["stop"]["reason"], "write_error");
    }
    EXPECT_EQ(j["totals"]["blocks"].get<std::uint64_t>() + j["totals"]["tapemarks"].get<std::uint64_t>(),
              items_held(image));
}

INSTANTIATE_TEST_SUITE_P(AtEachPoint, FinishFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
