/*
 * Tests the rules for names used as single path components and the places where the program keeps
 * its data. Name checks return a reason with each refusal, and the tests compare the exact
 * wording. The location tests replace the home and the XDG variables for their own duration, so
 * results do not depend on who runs them. Base folders come from an absolute XDG variable, then
 * from HOME, then from the password database.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::base {
namespace {

namespace fs = std::filesystem;

TEST(ValidateNameComponent, AcceptsNamesAndExplainsRefusals) {
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    // Only "." and ".." are special, so "..." passes, as does a single space. A backslash is an
    // ordinary character, and where one appears together with '/', the slash is reported whichever
    // comes first. The NUL case gives its length, because a string built from the bare literal
    // would end at the NUL and become "..", which is refused for another reason.
    const std::vector<Case> cases = {
        {"...", ""},
        {" ", ""},
        {"a.b", ""},
        {"user-42", ""},
        {"caf\xC3\xA9", ""},
        {"", "the name is empty"},
        {".", "\".\" is not a name \u2014 it refers to a directory relative to this one"},
        {"..", "\"..\" is not a name \u2014 it refers to a directory relative to this one"},
        {"a/b", "it contains '/', which separates directories rather than naming one"},
        {"/", "it contains '/', which separates directories rather than naming one"},
        {"a\\b", ""},  // an ordinary character here
        {"x\\y/z", "it contains '/', which separates directories rather than naming one"},
        {"y/z\\x", "it contains '/', which separates directories rather than naming one"},
        {std::string("..\0x", 4), "it contains a NUL character, which no file name may hold"},
    };
    for (const auto& c : cases) {
        auto r = validate_name_component(c.name);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not read
            // from a successful result.
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(EqualsAnyIgnoreAsciiCase, ComparesLettersWithoutCaseOnly) {
    EXPECT_TRUE(equals_any_ignore_ascii_case("con", {"CON", "PRN"}));
    EXPECT_TRUE(equals_any_ignore_ascii_case("pRn", {"CON", "PRN"}));
    // The whole text must match; neither a longer text nor a prefix such as "CO" counts.
    EXPECT_FALSE(equals_any_ignore_ascii_case("con.txt", {"CON"}));
    EXPECT_FALSE(equals_any_ignore_ascii_case("CO", {"CON"}));
    // These are the UTF-8 bytes of É and é. Their last bytes, 0x89 and 0xA9, differ by 0x20, the
    // same gap as between ASCII capitals and small letters, so folding case by that bit alone
    // would wrongly make them equal.
    EXPECT_FALSE(equals_any_ignore_ascii_case("\xC3\x89", {"\xC3\xA9"}));  // non-ASCII stays exact
    EXPECT_FALSE(equals_any_ignore_ascii_case("x", {}));
    // The candidates may also come as a vector, not just as a braced list.
    EXPECT_TRUE(equals_any_ignore_ascii_case("lpt1", std::vector<std::string_view>{"COM1", "LPT1"}));
}

TEST(ContainerType, ParsesTheStoredTextsExactly) {
    ASSERT_EQ(parse_container_type("workspace"), ContainerType::Workspace);
    ASSERT_EQ(parse_container_type("share"), ContainerType::Share);
    for (std::string_view bad : {"Workspace", "SHARE", "", "shares"}) {
        auto r = parse_container_type(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "Unknown container type: " + std::string(bad));
    }
    // Both values survive the trip to text and back, so what is stored can be read again.
    for (auto t : {ContainerType::Workspace, ContainerType::Share}) EXPECT_EQ(parse_container_type(container_type_text(t)), t);
}

TEST(Paths, DefaultsLieUnderHome) {
    test::TempHome home;
    const fs::path h = home.path();
    EXPECT_EQ(default_sync_root_path(), h / "Quilta");
    EXPECT_EQ(resolve_app_data_path(), h / ".config/com.quilta.desk");
    // Each element becomes a path component of its own; the next check passes the same kind of
    // list as a vector.
    EXPECT_EQ(resolve_app_data_path({"vfs", "user-1", "sync_v1.db"}), h / ".config/com.quilta.desk/vfs/user-1/sync_v1.db");
    EXPECT_EQ(resolve_app_data_path(std::vector<std::string>{"user-1", "sync_root_path"}),
              h / ".config/com.quilta.desk/user-1/sync_root_path");
    EXPECT_EQ(resolve_local_data_path("uploads"), h / ".local/share/com.quilta.desk/uploads");
    EXPECT_EQ(resolve_log_directory(), h / ".local/state/com.quilta.desk/logs");
}

// Each variable moves one base: config for app data, data for local data, state for logs. The sync
// root follows none of them and stays under the home.
TEST(Paths, XdgVariablesWinWhenAbsolute) {
    test::TempHome home;
    home.env.set("XDG_CONFIG_HOME", "/srv/cfg");
    home.env.set("XDG_DATA_HOME", "/srv/data");
    home.env.set("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ(resolve_app_data_path({"icons"}), fs::path("/srv/cfg/com.quilta.desk/icons"));
    EXPECT_EQ(resolve_local_data_path("cloud_filter_downloads"), fs::path("/srv/data/com.quilta.desk/cloud_filter_downloads"));
    EXPECT_EQ(resolve_log_directory(), fs::path("/srv/state/com.quilta.desk/logs"));
    EXPECT_EQ(default_sync_root_path(), home.path() / "Quilta");

    // Relative or empty values are not base directories.
    home.env.set("XDG_CONFIG_HOME", "relative/cfg");
    // An empty value counts as unset. Taken literally, it would turn the log folder into a
    // relative path.
    home.env.set("XDG_STATE_HOME", "");
    EXPECT_EQ(resolve_app_data_path(), home.path() / ".config/com.quilta.desk");
    EXPECT_EQ(resolve_log_directory(), home.path() / ".local/state/com.quilta.desk/logs");
}

TEST(Paths, WithoutHomeThePasswordDatabaseDecides) {
    test::TempHome home;
    home.env.set("HOME", std::nullopt);
    // The entry of the real user id. It lies in storage that a later getpwuid call may overwrite,
    // so it should not be kept for long.
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(default_sync_root_path(), fs::path(pw->pw_dir) / "Quilta");
    EXPECT_EQ(resolve_app_data_path(), fs::path(pw->pw_dir) / ".config/com.quilta.desk");
}

}  // namespace
}  // namespace quilta::base
