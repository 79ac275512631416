#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/logging.hpp"
#include "base/settings.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::base {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

fs::path settings_file(const test::TempHome& home) { return home.path() / ".config/com.quilta.desk/settings.json"; }

// Each case gets a fresh home holding `stored` as settings.json (none: no file) and reads once.
template <class T>
struct ReadCase {
    std::optional<std::string> stored;
    T expected;
};

template <class T, class Reader>
void check_reader(const std::vector<ReadCase<T>>& cases, Reader read) {
    for (const auto& c : cases) {
        test::TempHome home;
        if (c.stored) test::write_text(settings_file(home), *c.stored);
        EXPECT_EQ(read(), c.expected) << c.stored.value_or("(no file)");
    }
    test::TempHome home;  // the store cannot be opened: the default
    fs::create_directories(settings_file(home));
    EXPECT_EQ(read(), cases.front().expected) << "(unopenable store)";
}

TEST(SettingsReaders, MaxConcurrentUploads) {
    check_reader<std::uint32_t>({{std::nullopt, 4},
                                 {R"({"max_concurrent_uploads":0})", 1},
                                 {R"({"max_concurrent_uploads":1})", 1},
                                 {R"({"max_concurrent_uploads":9})", 9},
                                 {R"({"max_concurrent_uploads":16})", 16},
                                 {R"({"max_concurrent_uploads":40})", 16},
                                 {R"({"max_concurrent_uploads":18446744073709551615})", 16},
                                 {R"({"max_concurrent_uploads":"8"})", 4},
                                 {R"({"max_concurrent_uploads":8.5})", 4},
                                 {R"({"max_concurrent_uploads":-3})", 4},
                                 {R"({"max_concurrent_uploads":null})", 4}},
                                read_max_concurrent_uploads);
}

TEST(SettingsReaders, LogRetentionDays) {
    check_reader<std::uint32_t>({{std::nullopt, 3},
                                 {R"({"log_retention_days":14})", 14},
                                 {R"({"log_retention_days":30})", 30},
                                 {R"({"log_retention_days":7})", 7},
                                 {R"({"log_retention_days":10})", 3},
                                 {R"({"log_retention_days":7.0})", 3},
                                 {R"({"log_retention_days":"7"})", 3},
                                 {R"({"log_retention_days":-1})", 3},
                                 {R"({"log_retention_days":0})", 3}},
                                read_log_retention_days);
}

TEST(SettingsReaders, UpdateCheckIntervalSecs) {
    check_reader<std::uint64_t>({{std::nullopt, 14400},
                                 {R"({"update_check_interval_secs":3600})", 3600},
                                 {R"({"update_check_interval_secs":86400})", 86400},
                                 {R"({"update_check_interval_secs":43200})", 43200},
                                 {R"({"update_check_interval_secs":7200})", 14400},
                                 {R"({"update_check_interval_secs":3600.0})", 14400},
                                 {R"({"update_check_interval_secs":"3600"})", 14400}},
                                read_update_check_interval_secs);
}

TEST(SettingsReaders, BetaUpdates) {
    check_reader<bool>({{std::nullopt, false},
                        {R"({"beta_updates":true})", true},
                        {R"({"beta_updates":false})", false},
                        {R"({"beta_updates":"true"})", false},
                        {R"({"beta_updates":1})", false}},
                       read_beta_updates_enabled);
}

TEST(SettingsReaders, AutostartInitializedIsPresenceOnly) {
    check_reader<Result<bool>>({{std::nullopt, false},
                                {R"({"autostart_initialized":true})", true},
                                {R"({"autostart_initialized":false})", true},
                                {R"({"autostart_initialized":null})", true}},
                               [] { return read_autostart_initialized().value_or(false); });
    test::TempHome home;
    fs::create_directories(settings_file(home));
    EXPECT_FALSE(read_autostart_initialized());  // the step must know it could not look
}

TEST(SettingsWriters, ValidateBeforeStoringAnything) {
    struct Case {
        std::function<VoidResult()> write;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[] { return write_max_concurrent_uploads(0); }, "Concurrency must be between 1 and 16"},
        {[] { return write_max_concurrent_uploads(17); }, "Concurrency must be between 1 and 16"},
        {[] { return write_update_check_interval_secs(7200); }, "Unsupported update check interval: 7200s"},
        {[] { return write_update_check_interval_secs(0); }, "Unsupported update check interval: 0s"},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        auto r = c.write();
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_FALSE(fs::exists(settings_file(home)));
    }
}

TEST(SettingsWriters, StoredValuesReadBackAndSurviveTogether) {
    test::TempHome home;
    // A value the front end set lands in the same file as the program's own.
    test::write_text(settings_file(home), R"({"theme":"dark","unknown_key":[1,2]})");
    ASSERT_TRUE(write_max_concurrent_uploads(16));
    ASSERT_TRUE(write_update_check_interval_secs(43200));
    ASSERT_TRUE(write_beta_updates_enabled(true));
    ASSERT_TRUE(write_autostart_initialized());
    EXPECT_EQ(read_max_concurrent_uploads(), 16u);
    EXPECT_EQ(read_update_check_interval_secs(), 43200u);
    EXPECT_TRUE(read_beta_updates_enabled());
    EXPECT_EQ(json::parse(test::read_text(settings_file(home))),
              json::parse(R"({"theme":"dark","unknown_key":[1,2],"max_concurrent_uploads":16,
                              "update_check_interval_secs":43200,"beta_updates":true,"autostart_initialized":true})"));
}

TEST(SettingsWriters, OpenAndSaveFailuresAreReportedWithTheirPrefix) {
    {
        test::TempHome home;
        fs::create_directories(settings_file(home));
        auto r = write_beta_updates_enabled(true);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, HasSubstr("Failed to open store: "));
    }
    {
        test::TempHome home;
        auto store = open_settings_store();
        ASSERT_TRUE(store);
        // The folder vanishes and a file takes its place: the save cannot land.
        fs::remove_all(home.path() / ".config");
        test::write_text(home.path() / ".config", "blocker");
        auto r = write_beta_updates_enabled(true);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, HasSubstr("Failed to save store: "));
        EXPECT_TRUE(read_beta_updates_enabled());  // set in memory all the same
    }
}

TEST(SettingsStore, OneObjectPerFileSharedByEveryOpener) {
    test::TempDir dir;
    auto a = open_store(dir.path() / "settings.json");
    auto b = open_store(dir.path() / "sub/../settings.json");
    auto other = open_store(dir.path() / "auth.json");
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_NE(a->get(), other->get());

    (*a)->set("theme", "light");
    EXPECT_EQ((*b)->get("theme"), json("light"));  // visible before any save
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
    EXPECT_TRUE((*b)->remove("theme"));
    EXPECT_FALSE((*a)->has("theme"));
    EXPECT_FALSE((*a)->remove("theme"));
}

TEST(SettingsStore, SaveReplacesTheFileWholeAndLeavesNoTemporaryFiles) {
    test::TempDir dir;
    const fs::path file = dir.path() / "nested" / "settings.json";
    auto store = open_store(file);
    ASSERT_TRUE(store);
    (*store)->set("a", 1);
    ASSERT_TRUE((*store)->save());
    (*store)->set("b", json::array({"x"}));
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(json::parse(test::read_text(file)), json::parse(R"({"a":1,"b":["x"]})"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre("settings.json"));
}

TEST(SettingsStore, ConcurrentSetsAndSavesKeepEveryValue) {
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    auto store = *open_store(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                store->set("k" + std::to_string(t) + "_" + std::to_string(i), i);
                ASSERT_TRUE(store->save());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(json::parse(test::read_text(file)).size(), 100u);
}

TEST(SettingsStore, UnparsableFileIsKeptAsBakAndTheStoreStartsEmpty) {
    struct Case {
        std::string text;
        bool backed_up;
    };
    for (const auto& c : std::vector<Case>{{"{\"theme\": \"dark\",", true},
                                           {"[1, 2]", true},
                                           {"\"just text\"", true},
                                           {"", false},
                                           {"  \n", false}}) {
        test::TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        test::write_text(file, c.text);
        log::Capture capture;
        auto store = open_store(file);
        ASSERT_TRUE(store) << c.text;
        EXPECT_TRUE((*store)->keys().empty());
        EXPECT_EQ(fs::exists(dir.path() / "settings.json.bak"), c.backed_up) << c.text;
        if (c.backed_up) {
            EXPECT_EQ(test::read_text(dir.path() / "settings.json.bak"), c.text);
            EXPECT_THAT(capture.messages(), ElementsAre("Settings file could not be parsed; kept a copy and started empty"));
        } else {
            EXPECT_TRUE(capture.messages().empty()) << c.text;
        }
        EXPECT_EQ(test::read_text(file), c.text);  // untouched until the next save
    }
}

TEST(SettingsStore, UnreadableFileFailsToOpenAndIsRetriedLater) {
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    fs::create_directories(file);
    EXPECT_FALSE(open_store(file));
    fs::remove(file);
    test::write_text(file, R"({"theme":"dark"})");
    auto store = open_store(file);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("theme"), json("dark"));
}

}  // namespace
}  // namespace quilta::base
