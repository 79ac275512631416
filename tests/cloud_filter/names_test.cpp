/*
 * Checks which names can stand as one path component on a Linux file system, and which reason is
 * given for a refusal. A nullopt means the name is accepted; otherwise the first rule that fails
 * supplies the text.
 */
#include "cloud_filter/names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quilta::cloud_filter {
namespace {

const std::string kTooLong = "it is longer than the 255 bytes a Linux file name may hold";

TEST(CheckWindowsName, AppliesTheRulesOfALinuxFileSystemInOrder) {
    struct Case {
        std::string name;
        std::optional<std::string> reason;
    };
    std::string cjk;  // 85 three-byte characters: 255 bytes
    // The limit counts bytes, not characters: 85 times 3 is 255 and passes, while one more x makes
    // 256 and is refused at only 86 characters.
    for (int i = 0; i < 85; ++i) cjk += "\xE6\x96\x87";
    // Some rows break two rules to fix their order: "a/\tb" reports the slash, not the tab, and
    // 300 letters with a newline report the newline, not the length. The name with a zero byte
    // needs its explicit length 3, or the string would end after "a".
    const std::vector<Case> cases = {
        // What only the other platform refuses can be a name here.
        {"a:b.txt", std::nullopt},
        {"what?.txt", std::nullopt},
        {"<angle>.txt", std::nullopt},
        {"pipe|name.txt", std::nullopt},
        {"say \"hi\"", std::nullopt},
        {"a*b", std::nullopt},
        {"back\\slash.txt", std::nullopt},
        {"CON.txt", std::nullopt},
        {"nul", std::nullopt},
        {"trailing dot.", std::nullopt},
        {"trailing space ", std::nullopt},
        {"...", std::nullopt},
        {".hidden", std::nullopt},
        {"a\x7F", std::nullopt},
        {"caf\xC3\xA9.txt", std::nullopt},
        // Each Linux rule, the first failing one giving the reason.
        {"", "the name is empty"},
        {".", "\".\" is not a name \u2014 it refers to a directory relative to this one"},
        {"..", "\"..\" is not a name \u2014 it refers to a directory relative to this one"},
        {"a/b", "it contains '/', which separates directories rather than naming one"},
        {"a/\tb", "it contains '/', which separates directories rather than naming one"},
        {"a\tb", "it contains the control character U+0009"},
        {std::string("a\0b", 3), "it contains the control character U+0000"},
        {"a\x1F", "it contains the control character U+001F"},
        {std::string(300, 'a') + "\n", "it contains the control character U+000A"},
        {std::string(255, 'a'), std::nullopt},
        {std::string(256, 'a'), kTooLong},
        {cjk, std::nullopt},
        {cjk + "x", kTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(check_windows_name(c.name), c.reason);
    }
}

}  // namespace
}  // namespace quilta::cloud_filter
