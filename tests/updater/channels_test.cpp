// Release channels and the channel-aware check against the fake release host.
#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "tests/updater/fixture.hpp"
#include "updater/channels.hpp"
#include "updater/updater_settings.hpp"

namespace quilta::testing {
namespace {

using updater::ReleaseChannel;

// Table-driven checks of how a version text picks a release channel, how a channel endpoint is
// built, and what a check does with the manifests it gets back. The first test calls the helpers
// directly. The ChannelCheck tests publish offers on the fake release host, write the settings
// file, run check_update_on_channels to its end and compare the chosen version, the manifests
// requested and the log lines. The last test covers where the endpoint and key are read from.
// Host, service and settings file are shared within a test, so each table case resets them before
// it runs.
TEST(ReleaseChannels, FollowFromTheVersionText) {
    struct Case {
        const char* version;
        ReleaseChannel channel;
        bool beta_version;
    };
    // Three rows are easy to misread. "1.0.0-rc.1" counts as a beta version yet follows the stable
    // channel, "1.0.0-beta-alpha" goes to alpha because that word wins over beta, and "1.0.0+beta"
    // is a plain stable release because text after a plus sign is build metadata, not a
    // pre-release tag.
    const Case cases[] = {
        {"0.6.1", ReleaseChannel::Stable, false},        {"0.7.0-alpha.2", ReleaseChannel::Alpha, true},
        {"0.7.0-beta.1", ReleaseChannel::Beta, true},    {"1.0.0-rc.1", ReleaseChannel::Stable, true},
        {"1.0.0-beta-alpha", ReleaseChannel::Alpha, true}, {"1.0.0+beta", ReleaseChannel::Stable, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater::detect_release_channel(c.version), c.channel) << c.version;
        EXPECT_EQ(updater::is_on_beta_version(c.version), c.beta_version) << c.version;
    }
    // The {{target}} and {{arch}} placeholders must come through unchanged; the channel name is
    // inserted as a path segment right after /desktop/.
    const std::string stable = "https://releases.example/desktop/{{target}}-{{arch}}.json";
    EXPECT_EQ(updater::channel_endpoint(stable, ReleaseChannel::Beta), "https://releases.example/desktop/beta/{{target}}-{{arch}}.json");
    EXPECT_EQ(updater::channel_endpoint(stable, ReleaseChannel::Alpha), "https://releases.example/desktop/alpha/{{target}}-{{arch}}.json");
    // Without a /desktop/ segment there is nowhere to put the channel, so the result is an error
    // that quotes the endpoint, not the stable address handed back unchanged.
    auto odd = updater::channel_endpoint("https://releases.example/x.json", ReleaseChannel::Beta);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "Failed to parse update endpoint https://releases.example/x.json: it has no /desktop/ segment");
}

class ChannelCheck : public UpdaterFixture {};

TEST_F(ChannelCheck, AsksTheManifestsThatFitAndPicksOneOffer) {
    struct Case {
        std::string name;
        std::string running;
        nlohmann::json beta_setting;  // null: not stored
        std::map<std::string, std::string> offers;  // channel -> version; "500" fails that manifest
        // Empty together with an empty error means that the check succeeds and offers nothing.
        std::optional<std::string> chosen;
        // When this is set the whole check must fail with exactly this text, and chosen is not
        // compared.
        std::string error;
        std::vector<std::string> asked;     // channels whose manifest was requested
        std::vector<std::string> messages;  // log lines, in order
    };
    // Versions decide between two offers: 0.7.0 beats 0.7.0-beta.3 because a release ranks above
    // its own pre-releases, 0.7.0-beta.1 beats 0.6.2, and a tie goes to stable. With beta updates
    // on, a failing manifest is only logged, and even two failures give no offer instead of an
    // error; with them off, the stable failure is returned. The text "true" is not a boolean and
    // counts as off, and an alpha build ignores 0.8.0 on stable.
    const Case cases[] = {
        {"alpha build", "0.7.0-alpha.2", true, {{"alpha", "0.7.0-alpha.3"}, {"stable", "0.8.0"}, {"beta", "0.8.0-beta.1"}},
         "0.7.0-alpha.3", "", {"alpha"},
         {"Alpha build — checking the alpha endpoint only", "Alpha endpoint returned update"}},
        {"release above its pre-releases", "0.6.1", true, {{"stable", "0.7.0"}, {"beta", "0.7.0-beta.3"}}, "0.7.0", "",
         {"stable", "beta"},
         {"Checking for updates", "Beta updates enabled, checking both stable and beta endpoints", "Stable endpoint returned update",
          "Beta endpoint returned update", "Selecting stable update"}},
        {"newer beta", "0.6.1", true, {{"stable", "0.6.2"}, {"beta", "0.7.0-beta.1"}}, "0.7.0-beta.1", "", {"stable", "beta"},
         {"Checking for updates", "Beta updates enabled, checking both stable and beta endpoints", "Stable endpoint returned update",
          "Beta endpoint returned update", "Selecting beta update (newer than stable)"}},
        {"equal versions", "0.6.1", true, {{"stable", "0.7.0"}, {"beta", "0.7.0"}}, "0.7.0", "", {"stable", "beta"},
         {"Checking for updates", "Beta updates enabled, checking both stable and beta endpoints", "Stable endpoint returned update",
          "Beta endpoint returned update", "Selecting stable update"}},
        {"failing stable, beta on", "0.6.1", true, {{"stable", "500"}, {"beta", "0.7.0-beta.1"}}, "0.7.0-beta.1", "", {"stable", "beta"},
         {"Checking for updates", "Beta updates enabled, checking both stable and beta endpoints", "Stable endpoint check failed",
          "Beta endpoint returned update"}},
        {"both failing", "0.6.1", true, {{"stable", "500"}, {"beta", "500"}}, std::nullopt, "", {"stable", "beta"},
         {"Checking for updates", "Beta updates enabled, checking both stable and beta endpoints", "Stable endpoint check failed",
          "Beta endpoint check failed"}},
        {"failing stable, beta off", "0.6.1", false, {{"stable", "500"}, {"beta", "0.7.0-beta.1"}}, std::nullopt,
         "Failed to read update manifest: the release host answered 500", {"stable"},
         {"Checking for updates", "Checking stable endpoint only", "Stable endpoint check failed"}},
        {"beta_updates as text", "0.6.1", "true", {{"stable", "0.6.2"}, {"beta", "0.7.0-beta.1"}}, "0.6.2", "", {"stable"},
         {"Checking for updates", "Checking stable endpoint only", "Stable endpoint returned update"}},
        {"beta build, nothing new", "0.7.0-beta.1", nullptr, {{"stable", "0.6.2"}}, std::nullopt, "", {"stable"},
         {"Checking for updates", "Checking stable endpoint only", "Stable endpoint returned no update"}},
    };
    for (const auto& c : cases) {
        // Left-over scripts would make a later case fail its manifests, and left-over requests
        // would be counted into its asked list.
        service.clear_scripts();
        service.clear_requests();
        // Each channel starts without an offer, so a version published by an earlier case cannot
        // be picked in this one.
        for (const char* ch : {"stable", "beta", "alpha"}) host.set_no_update(ch);
        for (const auto& [channel, version] : c.offers) {
            if (version == "500") service.script(fake::FakeReleaseHost::manifest_path(channel), fake::Script::status(500).repeat(-1));
            else publish(channel, version);
        }
        // For a null setting the file gets an empty object, so the key is absent and not stored as
        // null.
        write_settings(c.beta_setting.is_null() ? nlohmann::json::object() : nlohmann::json{{"beta_updates", c.beta_setting}});
        make_install(install, c.running);

        // Capturing begins after the set-up, so the exact comparison of messages below sees the
        // lines of the check alone.
        log::Capture capture(log::Level::Info);
        auto checked = rt::block_on(updater::check_update_on_channels(settings(c.running)));
        if (!c.error.empty()) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message, c.error) << c.name;
        } else {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
            // This must stop the test on a mismatch, because the version is read through the inner
            // optional just below.
            ASSERT_EQ(checked->has_value(), c.chosen.has_value()) << c.name;
            if (c.chosen) {
                EXPECT_EQ((*checked)->version, *c.chosen) << c.name;
            }
        }
        // The list is built in the fixed order stable, beta, alpha, whatever order the requests
        // arrived in, so the asked column of a new case has to follow that order too.
        std::vector<std::string> asked;
        for (const char* ch : {"stable", "beta", "alpha"})
            if (service.count(fake::FakeReleaseHost::manifest_path(ch)) > 0) asked.push_back(ch);
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_EQ(capture.messages(), c.messages) << c.name;
    }
}

TEST_F(ChannelCheck, LogLinesCarryTheirFields) {
    publish("stable", "0.6.2");
    publish("beta", "0.7.0-beta.1");
    write_settings({{"beta_updates", true}});
    log::Capture capture(log::Level::Info);
    ASSERT_TRUE(rt::block_on(updater::check_update_on_channels(settings())));
    auto lines = capture.lines();
    // Returns the first captured line with that message, or a null value. Indexing null yields
    // null again, so a missing line shows up as a failed comparison below and not as an exception.
    auto line_of = [&](std::string_view message) {
        for (const auto& l : lines)
            if (nlohmann::json::parse(l)["fields"]["message"] == message) return nlohmann::json::parse(l);
        return nlohmann::json();
    };
    EXPECT_EQ(line_of("Checking for updates")["fields"]["beta_enabled"], true);
    // The logged endpoint is still the template with its placeholders, not the address after they
    // were filled in.
    EXPECT_EQ(line_of("Beta updates enabled, checking both stable and beta endpoints")["fields"]["beta_endpoint"],
              service.base_url() + "desktop/beta/{{target}}-{{arch}}.json");
    EXPECT_EQ(line_of("Selecting beta update (newer than stable)")["fields"]["version"], "0.7.0-beta.1");
    EXPECT_EQ(line_of("Stable endpoint returned update")["fields"]["version"], "0.6.2");
}

// The order of precedence is tested one layer at a time: stored values are ignored, the
// environment beats the configuration, and an unusable environment value gives way to the
// configured one.
TEST_F(ChannelCheck, EndpointAndKeyComeFromTheEnvironmentThenTheConfigurationNeverFromTheStore) {
    fake::TestSigner other("\x01\x01\x01\x01\x01\x01\x01\x01");
    const nlohmann::json configured = {{"endpoints", {"https://configured.example/desktop/{{target}}-{{arch}}.json"}},
                                       {"pubkey", signer.public_key_setting()}};
    // Settings are read anew at each call, so every change to the environment is seen by the next
    // read.
    auto read = [&] { return updater::read_updater_settings(configured, "0.6.1", install, nullptr); };
    // Both variables are cleared first; a value already in the environment would hide whether the
    // configuration or the store was used.
    unsetenv("QUILTA_UPDATE_URL");
    unsetenv("QUILTA_UPDATE_PUBKEY");
    // What script in the page could have saved: a host and a key of its own.
    write_settings({{"update_endpoint", "https://stored.example/desktop/{{target}}-{{arch}}.json"},
                    {"update_pubkey", other.public_key_setting()}});
    EXPECT_EQ(read().endpoint, configured["endpoints"][0]);
    EXPECT_EQ(read().pubkey, signer.public_key_setting());

    setenv("QUILTA_UPDATE_URL", host.endpoint().c_str(), 1);
    setenv("QUILTA_UPDATE_PUBKEY", other.public_key_setting().c_str(), 1);
    EXPECT_EQ(read().endpoint, host.endpoint());
    EXPECT_EQ(read().pubkey, other.public_key_setting());

    log::Capture capture(log::Level::Warn);
    // A file address and a text that is no key are each rejected on their own, and each setting
    // falls back to its configured value with a warning in the log.
    setenv("QUILTA_UPDATE_URL", "file:///etc/passwd", 1);
    setenv("QUILTA_UPDATE_PUBKEY", "not a key", 1);
    EXPECT_EQ(read().endpoint, configured["endpoints"][0]) << "an unusable value falls through";
    EXPECT_EQ(read().pubkey, signer.public_key_setting());
    EXPECT_TRUE(capture.contains("Ignoring unusable start-up setting"));
    // The environment belongs to the whole process, so values left here would reach tests that run
    // later.
    unsetenv("QUILTA_UPDATE_URL");
    unsetenv("QUILTA_UPDATE_PUBKEY");
}

}  // namespace
}  // namespace quilta::testing
