// Shared helpers of the record tests: tables of (input, expected failure text).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"

namespace quilta::records::testing {

struct ErrorCase {
    std::string input;
    std::string error;
};

// Decodes each input with decode_fn and checks the failure text.
template <class Fn>
void expect_errors(Fn decode_fn, const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        auto r = decode_fn(json::Json::parse(c.input));
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, c.error) << c.input;
    }
}

}  // namespace quilta::records::testing
