#include "cloud_filter/names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quilta::cloud_filter {
namespace {

const std::string kReserved = "which Windows reserves; rename the item on the server to make it visible here";
const std::string kTrailing = "it ends with a space or a period, which Windows strips from the stored name";

std::string device(std::string_view stem) {
    return "\"" + std::string(stem) + "\" is a reserved Windows device name and cannot be used as a file name";
}

TEST(CheckWindowsName, GivesTheFirstFailingReason) {
    struct Case {
        std::string name;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        // The single-component check comes first, its text unchanged.
        {"", "the name is empty"},
        {".", "\".\" is not a name \u2014 it refers to a directory relative to this one"},
        {"..", "\"..\" is not a name \u2014 it refers to a directory relative to this one"},
        {"a/b", "it contains '/', which separates directories rather than naming one"},
        {"a\\b", "it contains '\\\\', which separates directories rather than naming one"},
        {std::string("a\0b", 3), "it contains a NUL character, which no file name may hold"},
        {std::string("a?\0b", 4), "it contains a NUL character, which no file name may hold"},
        // Reserved characters, scanned before control characters wherever each stands.
        {"a<b", "it contains '<', " + kReserved},
        {"a>b", "it contains '>', " + kReserved},
        {"a:b", "it contains ':', " + kReserved},
        {"say \"hi\"", "it contains '\"', " + kReserved},
        {"a|b", "it contains '|', " + kReserved},
        {"a*b", "it contains '*', " + kReserved},
        {"x\ty?", "it contains '?', " + kReserved},
        {"?x\ty", "it contains '?', " + kReserved},
        {"a*b?", "it contains '*', " + kReserved},
        // Control characters.
        {"a\tb", "it contains the control character U+0009"},
        {"a\x01\x1F", "it contains the control character U+0001"},
        {"a\x1F", "it contains the control character U+001F"},
        {"a\x7F", std::nullopt},
        // Trailing space or period.
        {"name.", kTrailing},
        {"name ", kTrailing},
        {"...", kTrailing},
        {"con.", kTrailing},
        {".hidden", std::nullopt},
        // Device-name stems, cased as given.
        {"con.txt", device("con")},
        {"LPT9.log.bak", device("LPT9")},
        {"Aux", device("Aux")},
        {"nUl.x", device("nUl")},
        {"COM1", device("COM1")},
        {"CONSOLE", std::nullopt},
        {"COM10", std::nullopt},
        {"COM0", std::nullopt},
        {" CON", std::nullopt},
        {"x.con", std::nullopt},
        // The local length limit, in bytes.
        {std::string(255, 'a'), std::nullopt},
        {std::string(256, 'a'), "it is 256 bytes long, longer than the 255 bytes a file name may have"},
        {"\xC3\xA9t\xC3\xA9 report.pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(check_windows_name(c.name), c.reason);
    }
}

TEST(CheckWindowsName, MultiByteNamesCountBytes) {
    // 128 two-byte characters: 256 bytes.
    std::string name;
    for (int i = 0; i < 128; ++i) name += "\xC3\xA9";
    EXPECT_EQ(check_windows_name(name), "it is 256 bytes long, longer than the 255 bytes a file name may have");
    name.resize(254);
    EXPECT_EQ(check_windows_name(name), std::nullopt);
}

}  // namespace
}  // namespace quilta::cloud_filter
