// The mount and download-concurrency commands through the dispatcher.
#include "commands/downloads.hpp"
#include "commands/mount.hpp"
#include "commands/settings_table.hpp"

#include "cloud_filter/mount.hpp"
#include "state/app_state.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/ipc/fakes.hpp"
#include "tests/ipc/memory_settings.hpp"

namespace quilta::cloud_filter {
namespace {

using ipc::testing::Harness;
using nlohmann::json;

using commands::testing::MemoryTable;

// Calls the download-concurrency and mount commands by name through a dispatcher and compares the
// JSON text that comes back. Each fixture registers its commands in SetUp and puts the state they
// need into the harness, so that a call in the test body finds both. The download tests read and
// write an in-memory settings table, which a flag can withdraw to act as a missing database. The
// mount tests run on a temp home, with an app state that starts logged out and a connect that
// hands back a bare provider handle.
class DownloadCommands : public ::testing::Test {
protected:
    void SetUp() override {
        commands::register_download_commands(h.dispatcher);
        // The lambda is asked again by later calls, so a test can clear `logged_in` after set up
        // and the next command finds no table.
        h.state.manage(std::make_shared<commands::UserSettings>(commands::UserSettings{
            [this]() -> std::shared_ptr<commands::SettingsTable> { return logged_in ? table : nullptr; }}));
    }
    Harness h;
    std::shared_ptr<MemoryTable> table = std::make_shared<MemoryTable>();
    bool logged_in = true;
    log::Capture capture{log::Level::Info};
};

TEST_F(DownloadCommands, GetReadsTheStoredSettingClamped) {
    // Numbers outside 1 to 8 are pulled to the nearest bound: "12" gives 8 and "0" gives 1. "-3"
    // is not pulled up to 1; it gets the default 5, as "abc" and a missing row do.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"12", "8"}, {"0", "1"}, {"+3", "3"}, {"-3", "5"}, {"abc", "5"}, {std::nullopt, "5"}, {"8", "8"},
    };
    for (const auto& [stored, answer] : cases) {
        // Without this the nullopt case would still read the "abc" row of the case before it.
        table->rows.clear();
        if (stored) table->rows["max_concurrent_downloads"] = *stored;
        auto a = h.call("get_max_concurrent_downloads");
        ASSERT_TRUE(a && a->ok) << stored.value_or("<none>");
        EXPECT_EQ(a->json, answer) << stored.value_or("<none>");
    }
}

TEST_F(DownloadCommands, SetStoresOnlyValuesWithinTheBounds) {
    // 0 and 9 are the nearest values on either side of the allowed range.
    for (std::uint32_t value : {0u, 9u}) {
        auto a = h.call("set_max_concurrent_downloads", {{"value", value}});
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->json, R"("Concurrency must be between 1 and 8")") << value;
    }
    // A refused value is not clamped and stored, unlike an out-of-range value found on reading.
    EXPECT_TRUE(table->rows.empty());

    auto a = h.call("set_max_concurrent_downloads", {{"value", 8}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, "null");
    EXPECT_EQ(table->rows["max_concurrent_downloads"], "8");
    auto seen = testing::events(capture);
    // The capture has run since the test began, so a count of one also shows that the two refused
    // calls logged nothing at Info or above.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "Download concurrency changed");
    EXPECT_EQ(seen[0].fields, (json{{"max_concurrent", 8}, {"large_files", 2}}));
    a = h.call("get_max_concurrent_downloads");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, "8");

    table->fail_writes = true;
    a = h.call("set_max_concurrent_downloads", {{"value", 3}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, R"("Failed to save download concurrency: database is locked")");
    // The row still holds the 8 written earlier, so a failed save leaves the old setting in force.
    EXPECT_EQ(table->rows["max_concurrent_downloads"], "8");

    // Without a database that is the answer, whatever the value.
    logged_in = false;
    // 0 is out of range and 4 is within it. The same answer for both shows that the table is
    // looked up before the range is checked.
    for (std::uint32_t value : {0u, 4u}) {
        a = h.call("set_max_concurrent_downloads", {{"value", value}});
        ASSERT_TRUE(a);
        EXPECT_EQ(a->json, R"("No database connection")") << value;
    }
}

class MountCommands : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        commands::register_mount_preference_commands(h.dispatcher);
        auto services = std::make_shared<MountServices>();
        services->app = app;
        services->icons = icons();
        services->connect = [] { return Result<std::unique_ptr<state::ProviderHandle>>(std::make_unique<state::ProviderHandle>()); };
        h.state.manage(std::make_shared<commands::MountControl>(commands::mount_control(services)));
    }
    // Uses EXPECT because ASSERT cannot return from a function with a value; hence the explicit
    // return before `a` is dereferenced.
    std::string answer(const char* command, bool ok = true) {
        auto a = h.call(command);
        EXPECT_TRUE(a) << command;
        if (!a) return {};
        EXPECT_EQ(a->ok, ok) << command << ": " << a->json;
        return a->json;
    }
    Harness h;
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
};

TEST_F(MountCommands, FixedAnswersOfThisPlatform) {
    // The rows run in order on one fixture with nobody logged in. Mount and reset need a session
    // and fail, while unmount succeeds with nothing mounted.
    const std::tuple<const char*, bool, std::string> cases[] = {
        {"select_mount_path", false, R"("Mount path is managed by Windows Cloud Files and cannot be changed")"},
        {"clear_mount_path_preference", true, "null"},
        {"get_domain_rebuild_progress", true, "null"},
        {"get_file_provider_health", true, R"("Unsupported")"},
        {"get_file_provider_fault", true, "null"},
        {"get_mount_path_preference", true, json(root().string()).dump()},
        {"get_mount_state", true, R"("Unmounted")"},
        {"mount_filesystem", false, R"("Not logged in")"},
        {"reset_file_provider_domain", false, R"("Not logged in")"},
        {"unmount_filesystem", true, "null"},
    };
    // Inside the loop `json` is the expected text and hides the alias for the JSON type, which is
    // visible again after it.
    for (const auto& [command, ok, json] : cases) EXPECT_EQ(answer(command, ok), json) << command;
    // Asking to choose changes nothing.
    EXPECT_EQ(answer("get_mount_path_preference"), json(root().string()).dump());
}

TEST_F(MountCommands, MountThenReadTheStateThenUnmount) {
    state::AuthSession s;
    s.user_id = "user-1";
    s.user_email = "ada@example.test";
    ASSERT_TRUE(app->replace_auth_session_if_unchanged(std::nullopt, s));
    EXPECT_EQ(answer("mount_filesystem"), "null");
    // A mounted state is an object keyed "Mounted" and is parsed, while "Unmounted" is a bare
    // string. Only the path is compared, as no manual clock fixes the mount time here.
    auto state = json::parse(answer("get_mount_state"));
    EXPECT_EQ(state["Mounted"]["mount_path"], root().string());
    EXPECT_TRUE(app->is_provider_connected());
    EXPECT_EQ(answer("unmount_filesystem"), "null");
    EXPECT_EQ(answer("get_mount_state"), R"("Unmounted")");
}

}  // namespace
}  // namespace quilta::cloud_filter
