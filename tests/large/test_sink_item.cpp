// SPDX-License-Identifier: MIT
// One item whose middle part comes from a file, appended through a sink whose
// buffer may be smaller than the item: the file receives exactly the whole
// items before it and head, data and tail; a failure leaves the file ending
// with the last whole item before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "output/file_sink.h"
#include "tests/support/files.h"
#include "tests/support/names.h"

namespace {

using support::read_file;
using support::temp_dir;
using support::write_file;

const std::string kHead = "HEAD", kTail = "TAIL";

std::string data_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23 + (i / 23) % 3);
    return s;
}

// Whatever was written is whole: the test's items are never cut by it.
std::size_t all_whole(const std::uint8_t*, std::size_t n) { return n; }

struct fixture {
    temp_dir dir;
    int source = -1;
    file_sink sink;
    std::string before;

    // `before` bytes in front, as one item already given to the sink.
    fixture(std::size_t capacity, std::size_t before_size, const std::string& source_bytes) {
        write_file(dir / "source", source_bytes);
        source = ::open((dir / "source").c_str(), O_RDONLY);
        EXPECT_GE(source, 0);
        EXPECT_TRUE(sink_create(sink, (dir / "out").c_str(), capacity, false, all_whole));
        before = std::string(before_size, 'B');
        if (before_size > 0) sink_item(sink, before.data(), before.size());
    }
    ~fixture() { ::close(source); }
    void append(std::uint64_t n) { sink_item_from_file(sink, kHead.data(), 4, source, n, kTail.data(), 4); }
    std::string out() { return read_file(dir / "out"); }
};

struct piece_case {
    const char* name;
    std::size_t capacity, before, data;
};

void PrintTo(const piece_case& c, std::ostream* os) { *os << c.name; }

class SinkItemFromFile : public ::testing::TestWithParam<piece_case> {};

TEST_P(SinkItemFromFile, WritesHeadDataAndTailBehindTheEarlierItems) {
    const piece_case& c = GetParam();
    const std::string data = data_of(c.data);
    fixture f(c.capacity, c.before, data + "not part of the item");
    f.append(c.data);
    ASSERT_TRUE(sink_close(f.sink)) << sink_reason(f.sink);
    const std::string want = f.before + kHead + data + kTail;
    const std::string got = f.out();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(f.sink.committed, want.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SinkItemFromFile,
    ::testing::Values(piece_case{"no_data", 64, 0, 0}, piece_case{"fits_the_buffer", 64, 0, 40},
                      piece_case{"fits_behind_buffered_items", 64, 20, 30},
                      piece_case{"buffered_items_go_out_first", 64, 30, 40},
                      piece_case{"exactly_the_buffer", 64, 0, 56},
                      piece_case{"one_byte_more_than_the_buffer", 64, 0, 57},
                      piece_case{"tail_alone_in_the_last_piece", 64, 0, 124},
                      piece_case{"many_pieces_behind_buffered_items", 64, 10, 1000}),
    support::case_name());

// The source holds fewer bytes than the item claims: nothing of the item
// remains, the items before it do.
TEST(SinkItemFromFileFailure, ShortSourceLeavesTheEarlierItemsOnly) {
    for (std::size_t data : {std::size_t(20), std::size_t(500)}) {
        SCOPED_TRACE("data " + std::to_string(data));
        fixture f(64, 12, data_of(data - 1));
        f.append(data);
        EXPECT_NE(f.sink.error, 0);
        EXPECT_FALSE(sink_close(f.sink));
        EXPECT_EQ(f.out(), f.before);
    }
}

// The file-size limit stops the writes at every kind of place inside a
// streamed item: the file is cut back to the items before it.
TEST(SinkItemFromFileFailure, WriteFailureInsideAStreamedItemCutsItOff) {
    const std::size_t before = 10, data = 300, capacity = 64;
    // Offsets into the item: its first byte, inside the head, inside the
    // first piece, at its end, inside a later piece, inside the tail.
    for (std::size_t limit_in_item : {std::size_t(0), std::size_t(2), std::size_t(54), std::size_t(64),
                                      std::size_t(200), std::size_t(4 + data + 1)}) {
        SCOPED_TRACE("limit " + std::to_string(limit_in_item) + " bytes into the item");
        fixture f(capacity, before, data_of(data));
        ASSERT_TRUE(sink_flush(f.sink));
        struct rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = old;
        lim.rlim_cur = before + limit_in_item;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        f.append(data);
        const int error = f.sink.error;
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(error, EFBIG);
        EXPECT_FALSE(sink_close(f.sink));
        EXPECT_EQ(f.out(), f.before);
    }
}

// A write that fails partway whose torn item cannot be cut off again (the
// descriptor cannot be truncated): the sink says the file ends in a damaged
// item instead of pretending it is whole.
TEST(SinkTornItem, IsSaidWhenItCannotBeCutBack) {
    temp_dir dir;
    file_sink sink;
    ASSERT_TRUE(sink_create(sink, (dir / "out").c_str(), 1 << 20, false,
                            [](const std::uint8_t*, std::size_t) { return std::size_t(0); }));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    ::close(sink.fd);
    sink.fd = p[1];  // takes a pipe's worth, then fails; a pipe cannot be truncated
    const std::string item(300000, 'x');
    sink_item(sink, item.data(), item.size());
    EXPECT_FALSE(sink_flush(sink));
    EXPECT_EQ(sink.error, EAGAIN);
    EXPECT_TRUE(sink.torn);
    ::close(p[0]);
    sink_close(sink);
}

}  // namespace
