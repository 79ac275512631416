// The real sign-in in the program's own window under Xvfb, with a temporary HOME and the service
// faked on loopback. The HOME's default http handler is a stand-in browser (a desktop entry over a
// script): it fetches the sign-in page without following its redirect and starts the built
// program with the callback link, as a browser handing the link to the system would. Pressing
// "Sign-In" on the login page therefore ends on the dashboard; after Logout, a second sign-in
// whose browser only writes the link down is completed by pasting it.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tray_handlers.hpp"
#include "tests/shell_instance_e2e/window_driver.hpp"

namespace quilta {
namespace {

namespace fs = std::filesystem;

TEST(SignIn, ThroughTheBrowserAndByPastingTheLinkInTheWindow) {
    testing::WindowRun run("quilta-sign-in-e2e-");
    struct Steps {
        bool login_page = false, signed_in_by_browser = false, logged_out = false, waiting = false,
             link_written = false, signed_in_by_paste = false;
        std::string link;
    } steps;

    int code = run.run([&](testing::WindowDriver& window, const app::Application& app) {
        auto quit = [&] { shell::post_to_main([&] { app::handle_tray_menu_event(app, "quit"); }); };
        if (!(steps.login_page = window.wait_for_page("/login", {"Sign in to Quilta", "Sign-In"}))) return quit();
        window.screenshot("login");
        if (!(steps.signed_in_by_browser = testing::sign_in_through_browser(window, run.email))) return quit();
        window.screenshot("dashboard");

        // The logout asks first, saying what stays on this computer.
        window.run_script(testing::click_script("Logout"));
        if (!(steps.logged_out = window.wait_for_page("/dashboard", {"Log out of Quilta?", "~/.config/com.quilta.desk/vfs"})))
            return quit();
        window.screenshot("logout-dialog");
        window.run_script(testing::click_selector_script("[data-testid=logout-dialog] button", "Logout"));
        if (!(steps.logged_out = window.wait_for_page("/login", {"Sign-In"}))) return quit();
        testing::write_file(run.home / "browser-writes-only", "");
        window.run_script(testing::click_script("Sign-In"));
        if (!(steps.waiting = window.wait_for_page("/login", {"Waiting for browser authentication..."}))) return quit();
        testing::wait_until([&] { return fs::exists(run.home / "callback-link"); });
        steps.link = testing::read_file(run.home / "callback-link");
        if (!(steps.link_written = steps.link.rfind("quilta://callback", 0) == 0)) return quit();
        window.run_script(testing::fill_script("Paste authorization code", steps.link));
        window.screenshot("login-pasted");
        window.run_script(testing::click_script("Complete Login"));
        steps.signed_in_by_paste = window.wait_for_page("/dashboard", {"Logged in", run.email});
        quit();
    });

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(steps.login_page);
    EXPECT_TRUE(steps.signed_in_by_browser);
    EXPECT_TRUE(steps.logged_out);
    EXPECT_TRUE(steps.waiting);
    EXPECT_TRUE(steps.link_written) << steps.link;
    EXPECT_TRUE(steps.signed_in_by_paste);
    EXPECT_EQ(run.service.count("v1.0/oauth/token"), 2u);
}

}  // namespace
}  // namespace quilta
