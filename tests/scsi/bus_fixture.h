// SPDX-License-Identifier: MIT
// An emulated bus for the drive operations, described by a bus file, with
// the manager's trace of every request that reached it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"

class bus_test : public ::testing::Test {
protected:
    support::temp_dir dir;
    void TearDown() override;
    // Installs the bus; the images named in it are made first from
    // `images`: (name, mktap description).  The trace goes to dir/trace.txt.
    void bus(const std::string& lines, const std::vector<std::pair<std::string, std::string>>& images = {});
    // The trace lines so far that contain `what` (all when empty).
    std::vector<std::string> trace(const std::string& what = "");
    // Forgets the trace so far.
    void clear_trace();
};
