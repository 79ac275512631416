// The one reader of start-up settings: the environment, then settings.json for what is not a
// trust anchor, then the build's value; each unusable value logged and passed over.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/startup_settings.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::base {
namespace {

const auto https_only = [](std::string_view v) -> std::optional<std::string> {
    if (v.starts_with("https://")) return std::nullopt;
    return "not https";
};

std::vector<StartupSettingSpec> specs() {
    return {{"service", "QUILTA_TEST_SERVICE", "service", "https://built.example/", https_only, Shown::Url},
            {"anchor", "QUILTA_TEST_ANCHOR", {}, "https://anchor.example/", https_only, Shown::Url},
            {"secret", "QUILTA_TEST_SECRET", {}, "built-secret", nullptr, Shown::Secret}};
}

void set_file(const std::optional<nlohmann::json>& service, const std::optional<nlohmann::json>& anchor) {
    auto store = open_settings_store();
    ASSERT_TRUE(store);
    for (auto [key, value] : {std::pair{"service", service}, std::pair{"anchor", anchor}}) {
        if (value) (*store)->set(key, *value);
        else (*store)->remove(key);
    }
}

TEST(StartupSettings, EnvironmentThenTheSettingsFileForAllButTrustAnchorsThenTheBuild) {
    test::TempHome home;
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<nlohmann::json> file;
        std::string value, source;
    };
    const Case service[] = {
        {"nothing set", std::nullopt, std::nullopt, "https://built.example/", "build"},
        {"the file", std::nullopt, "https://file.example/", "https://file.example/", "settings.json service"},
        {"the environment first", "https://env.example/", "https://file.example/", "https://env.example/", "QUILTA_TEST_SERVICE"},
        {"an empty variable is none", "", "https://file.example/", "https://file.example/", "settings.json service"},
        {"an unusable variable", "http://env.example/", "https://file.example/", "https://file.example/", "settings.json service"},
        {"a file value that is no text", std::nullopt, 42, "https://built.example/", "build"},
        {"both unusable", "ftp://x/", "http://y/", "https://built.example/", "build"},
    };
    for (const auto& c : service) {
        home.env.set("QUILTA_TEST_SERVICE", c.env);
        set_file(c.file, std::nullopt);
        auto read = read_startup_settings(specs());
        EXPECT_EQ(read["service"].value, c.value) << c.name;
        EXPECT_EQ(read["service"].source, c.source) << c.name;
    }
    home.env.set("QUILTA_TEST_SERVICE", std::nullopt);
    // A trust anchor: what the page could have written into the file is never taken.
    const Case anchor[] = {
        {"the file is not read", std::nullopt, "https://page.example/", "https://anchor.example/", "build"},
        {"the environment is", "https://env.example/", "https://page.example/", "https://env.example/", "QUILTA_TEST_ANCHOR"},
        {"an unusable variable gives the build's", "http://env.example/", "https://page.example/", "https://anchor.example/", "build"},
    };
    for (const auto& c : anchor) {
        home.env.set("QUILTA_TEST_ANCHOR", c.env);
        set_file(std::nullopt, c.file);
        auto read = read_startup_settings(specs());
        EXPECT_EQ(read["anchor"].value, c.value) << c.name;
        EXPECT_EQ(read["anchor"].source, c.source) << c.name;
    }
}

TEST(StartupSettings, OneLineSaysWhatIsInForceAndNoSecretIsLogged) {
    test::TempHome home;
    home.env.set("QUILTA_TEST_SERVICE", "ftp://unusable.example/");
    home.env.set("QUILTA_TEST_ANCHOR", std::nullopt);
    home.env.set("QUILTA_TEST_SECRET", "env-secret-value");
    set_file("https://file.example/", std::nullopt);
    log::Capture capture;
    auto read = read_startup_settings(specs());
    EXPECT_EQ(read["secret"].value, "env-secret-value");
    std::vector<nlohmann::json> in_force, ignored;
    for (const auto& line : capture.lines()) {
        auto fields = nlohmann::json::parse(line)["fields"];
        if (fields["message"] == "Start-up settings") in_force.push_back(fields);
        if (fields["message"] == "Ignoring unusable start-up setting") ignored.push_back(fields);
        EXPECT_EQ(line.find("env-secret-value"), std::string::npos) << line;
    }
    ASSERT_EQ(in_force.size(), 1u);
    EXPECT_EQ(in_force[0]["service"], "https://file.example/ (settings.json service)");
    EXPECT_EQ(in_force[0]["anchor"], "https://anchor.example/ (build)");
    EXPECT_EQ(in_force[0]["secret"], "(set) (QUILTA_TEST_SECRET)");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0]["setting"], "service");
    EXPECT_EQ(ignored[0]["source"], "QUILTA_TEST_SERVICE");
    EXPECT_EQ(ignored[0]["reason"], "not https");
    EXPECT_EQ(ignored[0]["value"], "ftp://unusable.example/");
}

TEST(StartupSettings, UrlsAreLoggedWithoutTheirUserNameAndPassword) {
    test::TempHome home;
    home.env.set("QUILTA_TEST_SERVICE", "https://ada:hunter2@staging.example/");
    home.env.set("QUILTA_TEST_ANCHOR", "http://ada:hunter2@anchor.example:8080/");
    home.env.set("QUILTA_TEST_SECRET", std::nullopt);
    set_file(std::nullopt, std::nullopt);
    log::Capture capture;
    auto read = read_startup_settings(specs());
    EXPECT_EQ(read["service"].value, "https://ada:hunter2@staging.example/") << "the value in force keeps them";
    std::map<std::string, nlohmann::json> by_message;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("ada"), std::string::npos) << line;
        auto fields = nlohmann::json::parse(line)["fields"];
        by_message[fields["message"]] = fields;
    }
    EXPECT_EQ(by_message["Start-up settings"]["service"], "https://staging.example/ (QUILTA_TEST_SERVICE)");
    EXPECT_EQ(by_message["Ignoring unusable start-up setting"]["value"], "http://anchor.example:8080/");
}

}  // namespace
}  // namespace quilta::base
