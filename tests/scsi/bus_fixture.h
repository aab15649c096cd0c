// An emulated bus for the drive operations, described by a bus file, with
// the manager's trace of every request that reached it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

class bus_test : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override;
    void TearDown() override;
    // Installs the bus; images named in it are made from `images`
    // (name, bytes) first.  The trace goes to dir/trace.txt.
    void bus(const std::string& lines, const std::vector<std::pair<std::string, std::string>>& images = {});
    // The trace lines so far that contain `what` (all when empty).
    std::vector<std::string> trace(const std::string& what = "");
    // Forgets the trace so far.
    void clear_trace();
};

// An image of `n` data blocks of `length` bytes, then `marks` tapemarks and
// the end-of-medium word.
std::string image(unsigned n, unsigned length, unsigned marks = 0);
std::string image_items(const std::vector<int>& items);  // >0 data length, 0 tapemark, <0 bad record of -n bytes
