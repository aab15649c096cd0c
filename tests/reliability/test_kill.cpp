// SPDX-License-Identifier: MIT
// kill -9 at random instants of a large copy: whatever the instant, the
// image on disk is the tape's first items byte for byte (closed by the
// end-of-medium word only when the copy had finished) and the log is the
// full copy's log up to where it stopped, in whole lines but its last.  The
// log goes to the kernel at the image's pace, so it may end up to a second
// of lines before the instant of the kill; what it holds is still a prefix.
//
// One tear the program cannot prevent: Linux ends a write() to a file early,
// at a page boundary, when the writer is killed during it, so the item being
// handed over at that instant may be cut short.  Everything before it is
// whole; tapcheck names the offset where the torn item starts.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

namespace {

using namespace support;

using steady = std::chrono::steady_clock;

// Records of many sizes, so that the image buffer is handed over often and
// every hand-over ends in a different place; the latency spreads the copy
// over several of the image's once-a-second flushes.
const char kTape[] = "1000xrand:100-40000 tm 300xrand:1-300 tm";
const char kBus[] = "tape 0 src.tap\nlatency read 0.0005\n";

bool reading(const std::string& dir) {
    return readable_log(read_file(dir + "/OUT.LOG")).find("\nReading...\n") != std::string::npos;
}

TEST(Killed, AtAnyInstantLeavesTheTapesFirstItemsAndTheLogsFirstLines) {
    temp_dir dir;
    const std::string tape = read_file(make_tape(dir / "src.tap", kTape, false, 7));
    write_file(dir / "bus", kBus);

    // A copy left alone: how long its reading takes, and what it writes.
    double copy_seconds = 0;
    std::string full_log;
    {
        child p(scsi2tap({"OUT"}, "sim:bus", dir.path));
        p.send(".\n");
        ASSERT_TRUE(p.wait_until([&] { return reading(dir.path); }, 60));
        const auto start = steady::now();
        const outcome r = p.finish(300);
        copy_seconds = std::chrono::duration<double>(steady::now() - start).count();
        ASSERT_EQ(r.status, exit_status::seen(exit_status::kDone)) << r.err;
        ASSERT_TRUE(same_bytes(read_file(dir / "OUT.TAP"), tape + std::string("\xFF\xFF\xFF\xFF", 4)));
        full_log = readable_log(read_file(dir / "OUT.LOG"));
    }
    const std::vector<std::uint64_t> items = item_ends(tape);
    int torn = 0;

    std::mt19937 rng(20240229);
    std::uniform_real_distribution<double> instant(0, copy_seconds);
    for (int run = 0; run < 16; ++run) {
        const double at = instant(rng);
        SCOPED_TRACE("killed " + std::to_string(at) + " s into a copy of " + std::to_string(copy_seconds) + " s");
        child p(scsi2tap({"OUT"}, "sim:bus", dir.path));
        p.send(".\n");
        ASSERT_TRUE(p.wait_until([&] { return reading(dir.path); }, 60));
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        p.signal(SIGKILL);
        const outcome r = p.finish();
        EXPECT_TRUE(r.signalled || r.status == exit_status::seen(exit_status::kDone));

        const std::string image = read_file(dir / "OUT.TAP");
        const bool finished = image.size() >= 4 && image.compare(image.size() - 4, 4, "\xFF\xFF\xFF\xFF") == 0;
        const std::string records = finished ? image.substr(0, image.size() - 4) : image;
        EXPECT_TRUE(same_bytes(records, tape.substr(0, records.size())));
        const bool whole = records.empty() || std::binary_search(items.begin(), items.end(), records.size());
        EXPECT_TRUE(whole || !finished);
        EXPECT_EQ(run_tapcheck(dir / "OUT.TAP", {"-q", "-u"}),
                  whole ? tapcheck_status::kSound : tapcheck_status::kDamaged);
        torn += !whole;

        // Whole lines of the full copy's log, perhaps a piece of the next.
        std::string log = readable_log(read_file(dir / "OUT.LOG"));
        if (!log.empty() && log.back() == '\r') log.pop_back();  // torn inside a line end
        const std::size_t last = log.rfind('\n') + 1;  // 0 when no line is whole
        EXPECT_EQ(full_log.compare(0, last, log, 0, last), 0) << log;
        const std::size_t line_end = full_log.find('\n', last);
        EXPECT_EQ(full_log.compare(last, log.size() - last, log, last), 0) << log;
        EXPECT_LT(log.size(), line_end == std::string::npos ? full_log.size() + 1 : line_end + 1);
    }
    if (torn) std::printf("%d of the killed copies ended inside a write, with a torn last record\n", torn);
}

}  // namespace
