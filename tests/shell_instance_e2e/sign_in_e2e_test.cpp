// The real sign-in in the program's own window under Xvfb, with a temporary HOME and the service
// faked on loopback. The HOME's default http handler is a stand-in browser (a desktop entry over a
// script): it fetches the sign-in page without following its redirect and starts the built
// program with the callback link, as a browser handing the link to the system would. Pressing
// "Sign-In" on the login page therefore ends on the dashboard; after Logout, a second sign-in
// whose browser only writes the link down is completed by pasting it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <gtk/gtk.h>

#include "app/app_run.hpp"
#include "app/tray_handlers.hpp"
#include "platform/shell/shell.hpp"
#include "quilta/api/context.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/shell_instance_e2e/window_driver.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_oauth.hpp"

namespace quilta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::PageProbe;
using testing::WindowDriver;

TEST(SignIn, ThroughTheBrowserAndByPastingTheLinkInTheWindow) {
    auto home = testing::make_temp_home("quilta-sign-in-e2e-");
    testing::install_stand_in_browser(home);

    fake::FakeService service;
    auto account = fake::install_account_handlers(service);
    fake::install_oauth_pages(service);
    testing::use_fake_service(service);
    const auto email = service.with_account([](fake::FakeAccount& a) { return a.email; });

    PageProbe probe;
    shell::Shell* window_shell = nullptr;
    std::optional<app::Application> app;
    std::thread driver_thread;
    struct Steps {
        bool login_page = false, signed_in_by_browser = false, logged_out = false, waiting = false,
             link_written = false, signed_in_by_paste = false;
        std::string link;
    } steps;

    app::RunHooks hooks;
    hooks.ready = [&](shell::Shell& s, ipc::Dispatcher& dispatcher) {
        window_shell = &s;
        testing::install_probe(s, dispatcher, probe);
    };
    hooks.started = [&](const app::Application& started, ipc::ManagedState&) {
        app = started;
        g_timeout_add_seconds(240, +[](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, window_shell);
        driver_thread = std::thread([&] {
            WindowDriver window(*window_shell, probe);
            auto quit = [&] { shell::post_to_main([&] { app::handle_tray_menu_event(*app, "quit"); }); };
            if (!(steps.login_page = window.wait_for_page("/login", {"Sign in to Quilta", "Sign-In"}))) return quit();
            window.screenshot("login");
            if (!(steps.signed_in_by_browser = testing::sign_in_through_browser(window, email))) return quit();
            window.screenshot("dashboard");

            window.run_script(testing::click_script("Logout"));
            if (!(steps.logged_out = window.wait_for_page("/login", {"Sign-In"}))) return quit();
            testing::write_file(home / "browser-writes-only", "");
            window.run_script(testing::click_script("Sign-In"));
            if (!(steps.waiting = window.wait_for_page("/login", {"Waiting for browser authentication..."}))) return quit();
            testing::wait_until([&] { return fs::exists(home / "callback-link"); });
            steps.link = testing::read_file(home / "callback-link");
            if (!(steps.link_written = steps.link.rfind("quilta://callback", 0) == 0)) return quit();
            window.run_script(testing::fill_script("Paste authorization code", steps.link));
            window.screenshot("login-pasted");
            window.run_script(testing::click_script("Complete Login"));
            steps.signed_in_by_paste = window.wait_for_page("/dashboard", {"Logged in", email});
            quit();
        });
    };
    char arg0[] = "quilta_desktop";
    char* argv[] = {arg0, nullptr};
    int code = app::run_application(1, argv, hooks);
    if (driver_thread.joinable()) driver_thread.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(steps.login_page);
    EXPECT_TRUE(steps.signed_in_by_browser);
    EXPECT_TRUE(steps.logged_out);
    EXPECT_TRUE(steps.waiting);
    EXPECT_TRUE(steps.link_written) << steps.link;
    EXPECT_TRUE(steps.signed_in_by_paste);
    EXPECT_EQ(service.count("v1.0/oauth/token"), 2u);
    api::install_api_context(nullptr);
    fs::remove_all(home);
}

}  // namespace
}  // namespace quilta
