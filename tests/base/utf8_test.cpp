#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace quilta::base {
namespace {

TEST(Utf8, IllFormedSubpartsBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain/é/😀", "plain/é/😀"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                       // truncated three-byte sequence: one subpart
        {"\xE2\x82x", r + "x"},
        {"\xFF\xC3", r + r},
        {"\xED\xA0\x80", r + r + r},           // a surrogate is three subparts
        {"\xF0\x9F\x98", r},                   // truncated four-byte sequence
        {"\xC0\xAF", r + r},                   // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},   // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

}  // namespace
}  // namespace quilta::base
