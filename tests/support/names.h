// SPDX-License-Identifier: MIT
// Parameterised cases named after their `name` member, the fourth argument
// of INSTANTIATE_TEST_SUITE_P: test names that read as the case and stay
// the same from build to build.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace support {

// `text` with everything but letters and digits made '_', as GoogleTest
// wants its names.
std::string test_name(const std::string& text);

struct case_name {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return test_name(info.param.name);
    }
};

}  // namespace support
