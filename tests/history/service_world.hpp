// The history world with the fake service over loopback HTTP and the API client pointed at it.
#pragma once

#include <memory>

#include "quilta/api/context.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/history/history_world.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"

namespace quilta::history::testing {

// Points the API client at a fake service owned by the fixture. The fake is built with the object,
// before SetUp runs, so its address is ready for the config.
class ServiceWorld : public HistoryWorld {
protected:
    void SetUp() override {
        HistoryWorld::SetUp();
        account = fake::install_account_handlers(*fake);
        api::ApiConfig config;
        // Both base addresses lead to the fake, and the two-second limits keep a stuck request
        // from holding up the test.
        config.api_base_url = fake->base_url();
        config.web_base_url = fake->base_url();
        config.client.request_timeout = std::chrono::seconds(2);
        config.client.connect_timeout = std::chrono::seconds(2);
        api_ctx = std::make_shared<api::ApiContext>(config, std::make_shared<api::testing::JumpClock>());
        api::install_api_context(api_ctx);
    }
    void TearDown() override {
        // The context is uninstalled before the fake goes, so the installed client does not
        // outlive the service it points at.
        api::install_api_context(nullptr);
        api_ctx.reset();
        fake.reset();
        HistoryWorld::TearDown();
    }
    // What the event search pages through.
    void serve(Json events) {
        // The account endpoints carry their own mutex, so the list is swapped while holding it.
        std::lock_guard lock(account->mutex);
        account->events = std::move(events);
    }

    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<api::ApiContext> api_ctx;
};

}  // namespace quilta::history::testing
