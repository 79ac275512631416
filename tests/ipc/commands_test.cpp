/*
 * Exercises the commands mostly as the front end reaches them: by name with JSON arguments through
 * the harness's dispatcher, checking the ok flag and the exact JSON text of the answer. Web links,
 * downloads, the mount path and quitting need little or no stored state, while the content policy
 * runs against a real database file. The shared state has to be registered before a command that
 * uses it is called, otherwise the call is refused. Parsing and rounding rules are also checked
 * directly on the plain functions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <unistd.h>

#include "commands/content_policy.hpp"
#include "commands/downloads.hpp"
#include "commands/mount.hpp"
#include "commands/settings_table.hpp"
#include "commands/utility.hpp"
#include "commands/web_links.hpp"
#include "db/database.hpp"
#include "db/helpers/settings.hpp"
#include "state/app_state.hpp"
#include "tests/ipc/fakes.hpp"
#include "tests/ipc/memory_settings.hpp"

namespace quilta::commands {
namespace {

using ipc::testing::Harness;
using nlohmann::json;

// The domain becomes part of a host name, so only letters, digits and hyphens up to 63 characters
// are accepted, with case kept. Anything else, including dots, slashes, ports and non-ASCII
// letters, falls back to the home page instead of giving an error.
TEST(WebLinks, OrgSettingsUrlAcceptsOnlyOneDnsLabel) {
    WebAddresses web{"app.example.test", "example.test"};
    EXPECT_EQ(home_url(web), "https://app.example.test/");
    const std::string home = "https://app.example.test/";
    struct Case {
        std::string domain, url;
    };
    const Case cases[] = {
        {"acme", "https://acme.example.test/settings/organization"},
        {"Acme-Corp-2", "https://Acme-Corp-2.example.test/settings/organization"},
        {std::string(63, 'a'), "https://" + std::string(63, 'a') + ".example.test/settings/organization"},
        {std::string(64, 'a'), home},
        {"", home},
        {"evil.com/", home},
        {"evil.com#", home},
        {"a.b", home},
        {"user@evil", home},
        {"acme:8080", home},
        {"ac me", home},
        {"acmé", home},
    };
    for (const auto& c : cases) EXPECT_EQ(org_settings_url(web, c.domain), c.url) << c.domain;
}

TEST(WebLinks, CommandsAnswerThroughTheDispatcher) {
    Harness h;
    register_web_link_commands(h.dispatcher, WebAddresses{"app.example.test", "example.test"});
    auto a = h.call("get_org_settings_url", {{"domain", "acme"}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"("https://acme.example.test/settings/organization")");
    // Leaving out the required argument is an error answer, unlike an invalid domain, which still
    // gets the home page.
    a = h.call("get_org_settings_url", json::object());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    a = h.call("get_home_url");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"("https://app.example.test/")");
}

TEST(Downloads, StoredSettingParsesAndClamps) {
    struct Case {
        std::optional<std::string> stored;
        std::uint32_t value;
    };
    // Text that is not a whole number gives the default 5; a number is then clamped to 1..8, so
    // "0" becomes 1 and "12" becomes 8. The largest unsigned 64-bit value still parses and clamps
    // to 8, while a larger one fails to parse and gives 5. A leading plus is accepted, a leading
    // space is not.
    const Case cases[] = {
        {std::nullopt, 5}, {"", 5}, {"-3", 5}, {"+", 5}, {"abc", 5}, {"4x", 5}, {" 4", 5}, {"3.0", 5},
        {"99999999999999999999", 5},  // beyond 64 bits
        {"0", 1}, {"12", 8}, {"+7", 7}, {"18446744073709551615", 8}, {"1", 1}, {"8", 8},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_download_concurrency(c.stored), c.value) << c.stored.value_or("<none>");
}

TEST(Downloads, EffectRoundsTheLargeQueueUpAndKeepsOneSlot) {
    // The large queue is a fifth of the value, rounded up and at least 1: 6 / 5 gives 2, 11 / 5
    // gives 3, and 0 still gives 1. The value itself is not clamped, so 10 and 11 pass through as
    // the small-file count.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {5, 1}, {6, 2}, {10, 2}, {11, 3}, {8, 2}};
    for (auto [value, large] : cases) {
        auto e = download_concurrency_effect(value);
        EXPECT_EQ(e.small_files, value);
        EXPECT_EQ(e.large_files, large) << value;
    }
    auto b = download_concurrency_bounds();
    EXPECT_EQ(ipc::encode(b).dump(), R"({"min":1,"max":8,"default":5})");
}

using testing::MemoryTable;

// Backs the download commands with an in-memory settings table. The provider is asked at call
// time, so a test can change the rows or log out after SetUp and the next call sees it.
struct PolicyFixture : ::testing::Test {
    Harness h;
    std::shared_ptr<MemoryTable> table = std::make_shared<MemoryTable>();
    bool logged_in = true;
    void SetUp() override {
        register_download_commands(h.dispatcher);
        h.state.manage(std::make_shared<UserSettings>(UserSettings{[this]() -> std::shared_ptr<SettingsTable> {
            return logged_in ? table : nullptr;
        }}));
    }
};

// A signed-in user's real database behind the shared state.
struct UserDatabase : ::testing::Test {
    Harness h;
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quilta-ipc-db-" + std::to_string(::getpid()));

    void SetUp() override {
        register_content_policy_commands(h.dispatcher);
        std::filesystem::create_directories(dir);
        db::PoolConfig config;
        config.connection_timeout = std::chrono::milliseconds(2000);
        config.maintenance_interval = std::chrono::hours(1);
        auto pool = db::init_database(dir / "sync_v1.db", config);
        ASSERT_TRUE(pool) << pool.error().message;
        app->set_db_pool(std::move(*pool));
        h.state.manage(app);
    }
    // The pool is dropped before the directory is removed, so the database is let go before its
    // files disappear.
    void TearDown() override {
        app->clear_db_pool();
        std::filesystem::remove_all(dir);
    }
    // Reads the row directly, without the command, so a test sees what was really stored and not
    // the lenient reading of it.
    std::optional<std::string> stored() {
        auto conn = app->get_db_connection();
        return db::load_setting_value(*conn, "default_content_policy");
    }
    // Bypasses the command's validation, which is the only way to get texts such as "garbage" into
    // the row.
    void store(const std::string& value) {
        auto conn = app->get_db_connection();
        ASSERT_TRUE(db::store_setting_value(*conn, "default_content_policy", value));
    }
};

TEST_F(UserDatabase, ContentPolicyReadsLeniently) {
    auto a = h.call("get_default_content_policy");  // a fresh database has no row
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"("on_demand")");
    // Matching is exact and case-sensitive: "Keep_Files" is as unknown as "garbage", and both read
    // as on_demand rather than as an error.
    const std::pair<std::string, const char*> cases[] = {
        {"on_demand", R"("on_demand")"}, {"keep_files", R"("keep_files")"}, {"sync_everything", R"("sync_everything")"},
        {"Keep_Files", R"("on_demand")"}, {"garbage", R"("on_demand")"}, {"", R"("on_demand")"},
    };
    for (const auto& [row, answer] : cases) {
        store(row);
        a = h.call("get_default_content_policy");
        ASSERT_TRUE(a && a->ok);
        EXPECT_EQ(a->json, answer) << row;
    }
}

TEST_F(UserDatabase, ContentPolicyWritesOnlyValidTexts) {
    auto a = h.call("set_default_content_policy", {{"policy", "keep_files"}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, "null");
    EXPECT_EQ(stored(), "keep_files");
    a = h.call("get_default_content_policy");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"("keep_files")");

    // Writing is strict where reading is lenient: wrong case, a number and null are all refused,
    // and the earlier keep_files must survive each attempt.
    for (const json& bad : {json("KEEP_FILES"), json(1), json(nullptr)}) {
        a = h.call("set_default_content_policy", {{"policy", bad}});
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok) << bad;
        EXPECT_EQ(stored(), "keep_files") << bad;  // nothing stored
    }

    // A failed write answers the storage error's text.
    ASSERT_TRUE(app->get_db_connection()->exec("DROP TABLE settings"));
    // The argument is valid this time, so the failure can only come from the dropped table.
    a = h.call("set_default_content_policy", {{"policy", "on_demand"}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_NE(a->json.find("no such table: settings"), std::string::npos) << a->json;
}

TEST_F(UserDatabase, LoggedOutAnswersNoDatabaseConnection) {
    // Logging out removes the pool but leaves the shared state registered, so the commands run and
    // report the missing connection themselves.
    app->clear_db_pool();
    for (auto [command, args] : std::vector<std::pair<const char*, json>>{
             {"get_default_content_policy", json::object()}, {"set_default_content_policy", {{"policy", "on_demand"}}}}) {
        auto a = h.call(command, args);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->json, R"("No database connection")") << command;
    }
}

// Nothing is registered as shared state here, which is a different failure from being logged out
// and has its own message naming the command.
TEST(SharedState, ContentPolicyBeforeItIsRegisteredIsRefused) {
    Harness h;
    register_content_policy_commands(h.dispatcher);
    auto a = h.call("get_default_content_policy");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, json(ipc::state_not_managed_message("get_default_content_policy")).dump());
}

TEST_F(PolicyFixture, DownloadsLoggedOutAnswersNoDatabaseConnection) {
    logged_in = false;
    auto a = h.call("get_max_concurrent_downloads");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, R"("No database connection")");
    // The bounds need no database.
    a = h.call("get_max_concurrent_downloads_bounds");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"({"min":1,"max":8,"default":5})");
}

TEST_F(PolicyFixture, MaxConcurrentDownloadsReadsTheStoredSetting) {
    // Stored with a plus sign, so the answer 7 shows that the command goes through the same parser
    // as the direct test above.
    table->rows["max_concurrent_downloads"] = "+7";
    auto a = h.call("get_max_concurrent_downloads");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, "7");
    // 11 is above the maximum of 8 and is still answered as given, since this command previews a
    // value and does not read the stored one.
    a = h.call("get_download_concurrency_effect", {{"value", 11}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"({"small_files":11,"large_files":3})");
}

TEST(MountPreference, AnswersTheDefaultSyncRoot) {
    Harness h;
    register_mount_preference_commands(h.dispatcher);
    const char* old = std::getenv("HOME");
    // Copied because the pointer from getenv may no longer hold the old value once HOME is set.
    std::string saved = old ? old : "";
    setenv("HOME", "/home/someone", 1);
    auto a = h.call("get_mount_path_preference");
    // Restored before the assertions, since a failing ASSERT leaves the function at once and would
    // carry the changed HOME into later tests.
    if (old) setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"("/home/someone/Quilta")");
}

TEST(QuitApp, CancelsTimersThenExitsZero) {
    Harness h;
    register_utility_commands(h.dispatcher);
    std::vector<std::string> order;
    // The hook notes whether an exit had already been recorded when it ran, so the order of the
    // two actions can be checked and not just that both happened.
    h.state.manage(std::make_shared<LifecycleHooks>(LifecycleHooks{[&] {
        order.push_back(h.app.exits.empty() ? "timers" : "timers-after-exit");
    }}));
    auto a = h.call("quit_app");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, "null");
    EXPECT_EQ(order, std::vector<std::string>{"timers"});
    // Exactly one exit, with code 0.
    EXPECT_EQ(h.app.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace quilta::commands
