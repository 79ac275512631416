// A start with a stored login whose access token has expired (in a real window under Xvfb, the
// service faked on loopback): the token is refreshed at the service before the session is
// installed, and the window stays hidden. Quitting ends every task the program started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>

#include "app/app_run.hpp"
#include "base/paths.hpp"
#include "authorization/stored_auth.hpp"
#include "platform/credentials/memory_store.hpp"
#include "platform/shell/shell.hpp"
#include "quilta/api/context.hpp"
#include "state/app_state.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"

namespace quilta {
namespace {

using namespace std::chrono_literals;

TEST(StartUp, ExpiredStoredLoginIsRefreshedAndTheWindowStaysHidden) {
    auto home = testing::make_temp_home("quilta-expired-e2e-");

    fake::FakeService service;
    auto account = fake::install_account_handlers(service);
    testing::use_fake_service(service);

    credentials::MemoryCredentialStore unused;
    authorization::AuthStorage storage{unused, base::resolve_app_data_path()};
    authorization::StoredAuth expired{"access-0", UtcTime::from(std::chrono::system_clock::now() - 1h), "u1",
                                      "ada@example.com", "refresh-0"};
    ASSERT_TRUE(authorization::persist_auth_to_file_store(storage, expired));

    shell::Shell* window_shell = nullptr;
    bool visible_after_start = true;
    std::optional<state::AuthSession> session;
    app::RunHooks hooks;
    hooks.ready = [&](shell::Shell& s, ipc::Dispatcher&) { window_shell = &s; };
    hooks.started = [&](const app::Application& app, ipc::ManagedState&) {
        visible_after_start = window_shell->main_window_visible();
        if (app.state) session = app.state->get_auth_session();
        window_shell->exit(0);
    };
    char arg0[] = "quilta_desktop";
    char* argv[] = {arg0, nullptr};
    int code = app::run_application(1, argv, hooks);

    EXPECT_EQ(code, 0);
    // The login's timers and the start-up's side tasks all ended before the program returned.
    EXPECT_EQ(rt::wait_for_detached_tasks(0ms), std::vector<std::string>{});
    EXPECT_EQ(service.count("v1.0/oauth/token"), 1u);
    EXPECT_FALSE(visible_after_start);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->access_token, "access-1");
    EXPECT_EQ(session->user_id, "u1");
    auto reread = authorization::load_stored_auth(storage);
    ASSERT_TRUE(reread && *reread);
    EXPECT_EQ((*reread)->auth_token, "access-1");
    api::install_api_context(nullptr);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quilta
