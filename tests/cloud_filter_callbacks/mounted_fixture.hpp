// The callbacks fixture with its root as the default sync root of a temporary home, for the tests
// that mount it with FUSE and run real programs on it. Skipped where /dev/fuse is missing.
#pragma once

#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "quilta/api/context.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace quilta::cloud_filter::testing {

class MountedRootTest : public CallbacksTest {
protected:
    // A derived SetUp returns at once when this one skipped or failed.
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
        CallbacksTest::SetUp();
        // The root of the layer's fixture is <tmp>/Quilta, which is the default sync root of this home.
        for (auto& [name, value] : std::vector<std::pair<const char*, std::filesystem::path>>{
                 {"HOME", tmp.path()}, {"XDG_DATA_HOME", tmp.path() / "xdg"}, {"XDG_CONFIG_HOME", tmp.path() / "config"}})
            env.emplace_back(name, value.string());
        ASSERT_EQ(base::default_sync_root_path(), root);
        // Every wait on the provider is bounded, so a fault fails the test instead of hanging it.
        layer->set_ticket_timeout(std::chrono::seconds(30));
    }

    // The fake service behind the API, a signed-in session and a first full sync done: what the
    // provider needs before it hydrates anything.
    std::shared_ptr<fake::StorageEndpoints> sign_in_to(fake::FakeService& service) {
        auto storage = fake::install_storage_handlers(service);
        api::ApiConfig config;
        config.api_base_url = service.base_url();
        config.web_base_url = service.base_url();
        api::install_api_context(std::make_shared<api::ApiContext>(config, rt::Clock::system()));
        state::AuthSession session;
        session.access_token = "tok";
        session.user_id = "u1";
        session.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
        app_state->replace_auth_session_if_unchanged(std::nullopt, session);
        sql("INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1')");
        return storage;
    }

    std::deque<EnvVar> env;
};

}  // namespace quilta::cloud_filter::testing
