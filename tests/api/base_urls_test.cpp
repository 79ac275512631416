// The service's addresses as start-up reads them: the environment before the settings store
// before the defaults, each invalid value logged with its reason and passed over.
#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "quilta/api/base_urls.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::api {
namespace {

TEST(BaseUrls, OnlyAbsoluteHttpUrlsEndingWithASlashAreBases) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.quilta.com/", nullptr},
        {"http://127.0.0.1:8080/", nullptr},
        {"HTTPS://staging.example/api/v2/", nullptr},
        {"http://[::1]:9000/", nullptr},
        {"http://localhost:8787/", nullptr},
        {"http://127.3.2.1/", nullptr},
        {"http://api.quilta.com/", "it uses plain http for a host other than this machine"},
        {"http://127.0.0.1.evil.test/", "it uses plain http for a host other than this machine"},
        {"http://127.0.0.256/", "it uses plain http for a host other than this machine"},
        {"http://10.0.0.1:8080/", "it uses plain http for a host other than this machine"},
        {"http://127.0.0.1@evil.test/", "it uses plain http for a host other than this machine"},
        {"http://[::2]/", "it uses plain http for a host other than this machine"},
        {"https://api.quilta.com", "it does not end with \"/\""},
        {"https://api.quilta.com/v1", "it does not end with \"/\""},
        {"ftp://api.quilta.com/", "it is not an absolute http or https URL"},
        {"api.quilta.com/", "it is not an absolute http or https URL"},
        {"/v1.0/", "it is not an absolute http or https URL"},
        {"", "it is not an absolute http or https URL"},
        {"https:///", "it has no host"},
        {"https://:443/", "it has no host"},
        {"https://host:port/", "its port is not a number"},
        {"https://api.quilta.com/?x=1/", "it has a query or a fragment"},
        {"https://api.quilta.com/#top/", "it has a query or a fragment"},
        {"https://api.quilta.com /", "it holds white space, a control character or a byte outside ASCII"},
        {"https://api.quilt\xc3\xa4.com/", "it holds white space, a control character or a byte outside ASCII"},
    };
    // A null pointer must not reach std::string's constructor, hence the choice here; the URL
    // names the failing row.
    for (const auto& [url, problem] : cases)
        EXPECT_EQ(base_url_problem(url), problem ? std::optional<std::string>(problem) : std::nullopt) << url;
}

TEST(BaseUrls, EnvironmentThenSettingThenDefault) {
    test::TempHome home;
    test::ScopedEnv env;
    const ApiConfig defaults;
    // Sets all four inputs, then reads the configuration anew, so no call depends on the one
    // before it. The result is the API address first, the web address second.
    const auto resolve = [&](std::optional<std::string> api_env, std::optional<nlohmann::json> api_setting,
                             std::optional<std::string> web_env, std::optional<nlohmann::json> web_setting) {
        env.set(std::string(kApiBaseUrlEnv), api_env);
        env.set(std::string(kWebBaseUrlEnv), web_env);
        for (auto [key, value] : {std::pair{base::settings_keys::kApiBaseUrl, api_setting},
                                  std::pair{base::settings_keys::kWebBaseUrl, web_setting}}) {
            auto store = base::open_settings_store();
            EXPECT_TRUE(store);
            // An absent setting is removed, or the value an earlier call stored would still count.
            if (value) (*store)->set(std::string(key), *value);
            else (*store)->remove(std::string(key));
        }
        auto config = configured_api_config();
        return std::pair{config.api_base_url, config.web_base_url};
    };

    // Compared with a fresh ApiConfig, so the test does not restate the default addresses.
    EXPECT_EQ(resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
              std::pair(defaults.api_base_url, defaults.web_base_url));
    EXPECT_EQ(resolve(std::nullopt, "https://staging-api.example/", std::nullopt, "https://staging.example/"),
              std::pair(std::string("https://staging-api.example/"), std::string("https://staging.example/")));
    // The API variable wins over a valid setting; the web variable needs no setting beside it.
    EXPECT_EQ(resolve("http://127.0.0.1:1/", "https://staging-api.example/", "http://127.0.0.1:2/", std::nullopt),
              std::pair(std::string("http://127.0.0.1:1/"), std::string("http://127.0.0.1:2/")));
    // An empty variable is no value at all.
    EXPECT_EQ(resolve("", "https://staging-api.example/", std::nullopt, std::nullopt).first, "https://staging-api.example/");

    // Starts here so that the events counted below come from the next call alone.
    log::Capture capture;
    // Both addresses fall back by one step: the API variable lacks its final slash, so the setting
    // is used, and the web setting is a number, so the default is.
    EXPECT_EQ(resolve("http://127.0.0.1:1", "https://staging-api.example/", std::nullopt, 42),
              std::pair(std::string("https://staging-api.example/"), defaults.web_base_url));
    // Inside quilta::api the name `testing` finds the fixture's namespace before GoogleTest's.
    auto ignored = testing::events(capture, "Ignoring unusable start-up setting");
    ASSERT_EQ(ignored.size(), 2u);
    // The event for the API address comes first. The source is the variable's name for one, the
    // settings key for the other.
    EXPECT_EQ(ignored[0].fields["setting"], "api_base_url");
    EXPECT_EQ(ignored[0].fields["source"], "QUILTA_API_BASE_URL");
    EXPECT_EQ(ignored[0].fields["value"], "http://127.0.0.1:1");
    EXPECT_EQ(ignored[0].fields["reason"], "it does not end with \"/\"");
    EXPECT_EQ(ignored[1].fields["setting"], "web_base_url");
    EXPECT_EQ(ignored[1].fields["source"], "settings.json web_base_url");
    EXPECT_EQ(ignored[1].fields["reason"], "it is not a text");
}

}  // namespace
}  // namespace quilta::api
