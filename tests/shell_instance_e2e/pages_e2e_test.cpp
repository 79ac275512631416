// The dashboard, settings and troubleshooting pages in the program's own window under Xvfb, with
// a temporary HOME and the service faked on loopback, signed in through the stand-in browser as
// an account of long names: its e-mail address, organisation and workspace, and a file whose name
// no Linux file system can hold. The dashboard's update check tells why this copy cannot update
// itself; troubleshooting names the file that cannot be placed; neither page runs past the
// window's edge, wide or narrow.
// Each choice on the settings page is read back from the files the program keeps; the
// troubleshooting page shows the real log folder and coverage, and its Quit ends the program.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "base/settings_store.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/updater.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/shell_instance_e2e/window_driver.hpp"

namespace quilta {
namespace {

namespace fs = std::filesystem;
using testing::click_selector_script;
using testing::wait_until;

// One key of "settings.json" as the file holds it now.
nlohmann::json stored(const std::string& key) {
    auto text = testing::read_file(base::resolve_app_data_path({base::kSettingsFileName}));
    auto all = nlohmann::json::parse(text, nullptr, false);
    return all.is_object() && all.contains(key) ? all[key] : nlohmann::json();
}

std::string group_header(const std::string& id) { return "[data-testid=\"settings-group-" + id + "\"] button"; }

constexpr const char* kLongEmail = "ada.lovelace-byron.analytical-engine@research-department.acme-worldwide.example";
constexpr const char* kLongOrg = "Acme Worldwide Holdings International Limited";
constexpr const char* kLongWorkspace = "Engineering and Product Design Workspace";

TEST(Pages, SettingsAreKeptInTheProgramsFilesAndTroubleshootingQuits) {
    testing::WindowRun run("quilta-pages-e2e-");
    run.email = kLongEmail;
    run.service.with_account([](fake::FakeAccount& a) { a.email = kLongEmail; });
    {
        std::lock_guard lock(run.account->mutex);
        run.account->orgs = nlohmann::json::array({{{"id", "O1"}, {"domain", "acme.example"}, {"name", kLongOrg}}});
        run.account->workspaces = nlohmann::json::array(
            {{{"id", "W1"}, {"folder_name", "engineering"}, {"name", kLongWorkspace}, {"perm_join", "member"},
              {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", "joined"}, {"org_domain", "acme.example"}}});
    }
    // Past the 255 bytes a Linux file name may hold; only its end tells it from its neighbours.
    std::string too_long;
    while (too_long.size() < 260) too_long += "Quarterly-financial-report-FINAL-v12-reviewed-by-legal-";
    too_long += "signed-copy.pdf";
    auto storage = fake::install_storage_handlers(run.service);
    {
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", "W1", "root", "d1", "Board meetings and quarterly reviews");
        storage->add_file("workspace", "W1", "d1", "f1", "minutes.txt", 6, "h-minutes", std::string("agreed"));
        storage->add_file("workspace", "W1", "d1", "f2", too_long, 6, "h-long", std::string("signed"));
    }    struct Steps {
        bool signed_in = false, update_refused = false, settings_page = false, group_saved = false, debug_saved = false,
             dark_saved = false, autostart_first_run = false, autostart_on = false, autostart_off = false, troubleshooting = false, coverage = false;
        std::string log_directory;
        // What needed sideways scrolling, by page and window width.
        std::vector<std::string> sideways;
    } steps;
    // The page as it is and in a window 600 px wide; the window gets its size back.
    auto wide_and_narrow = [&](testing::WindowDriver& window, const std::string& name) {
        steps.sideways.push_back(name + ": " + window.measure(testing::kSidewaysScript));
        window.screenshot(name + "-long-names");
        window.resize(600, 600);
        wait_until([&] { return window.measure("window.webkit.messageHandlers.quilta.postMessage({id: 0, cmd: 'e2e_measure',"
                                               " args: {result: String(innerWidth)}});") == "600"; });
        steps.sideways.push_back(name + ": " + window.measure(testing::kSidewaysScript));
        window.screenshot(name + "-long-names-600");
        window.resize(800, 600);
    };

    // Only the page's Quit ends the loop with 0; a failed step ends it with 4.
    int code = run.run([&](testing::WindowDriver& window, const app::Application&) {
        auto stop = [&] { window.shell().exit(4); };
        if (!(steps.signed_in = testing::sign_in_through_browser(window, run.email))) return stop();
        // The refusal is the card's one message, naming the folder this copy runs from.
        window.run_script(testing::click_script("Check for Updates"));
        steps.update_refused = window.wait_for_page(
            "/dashboard", {"This copy of Quilta cannot update itself: " + shell::running_program_folder().string() + " is not"});
        steps.update_refused = steps.update_refused && window.page_text().find("You're on the latest version.") == std::string::npos;
        wide_and_narrow(window, "dashboard");

        window.run_script(testing::navigate_script("/settings"));
        if (!(steps.settings_page = window.wait_for_page("/settings", {"General", "Files & Sync", "Diagnostics"})))
            return stop();
        window.run_script(click_selector_script(group_header("diagnostics")));
        steps.group_saved = wait_until([] { return stored("settings-expanded-group") == "diagnostics"; });
        window.wait_for_page("/settings", {"Detailed logging for troubleshooting"});
        window.run_script(click_selector_script("button[aria-pressed]", "Debug"));
        steps.debug_saved = wait_until([] { return stored("log_level") == nlohmann::json{{"level", "debug"}}; });
        window.screenshot("settings-diagnostics");

        window.run_script(click_selector_script(group_header("general")));
        window.wait_for_page("/settings", {"Launch at login"});
        window.run_script(click_selector_script("[role=group][aria-label=Theme] button", "Dark"));
        steps.dark_saved = wait_until([] { return stored("theme") == "dark"; });
        // The first start turned it on; the switch turns it off and on again, and the page tells.
        const auto entry = shell::autostart_entry_path();
        steps.autostart_first_run = fs::exists(entry) && window.wait_for_page("/settings", {"Launch at login: On"});
        window.run_script(click_selector_script("[role=switch][aria-label=\"Launch at login\"]"));
        steps.autostart_off = wait_until([&] { return !fs::exists(entry); }) &&
                              window.wait_for_page("/settings", {"Launch at login: Off"});
        window.run_script(click_selector_script("[role=switch][aria-label=\"Launch at login\"]"));
        steps.autostart_on = wait_until([&] { return fs::exists(entry); }) &&
                             window.wait_for_page("/settings", {"Launch at login: On"});
        window.screenshot("settings-general-dark");

        auto logs = base::resolve_log_directory();
        steps.log_directory = logs ? logs->string() : "";
        window.run_script(testing::navigate_script("/troubleshooting"));
        steps.troubleshooting = window.wait_for_page("/troubleshooting", {"Log Files", steps.log_directory});
        // Looked at again until the first sync placed what it could.
        for (int i = 0; i < 60 && !steps.coverage; ++i) {
            window.run_script(testing::click_script("Re-check"));
            steps.coverage = window.wait_for_page("/troubleshooting",
                                                  {"Files available on this computer", "1 of 3 items", kLongOrg, kLongWorkspace,
                                                   "1 item cannot be created on Linux", "signed-copy.pdf", kLongEmail},
                                                  20);
        }
        window.screenshot("troubleshooting");
        wide_and_narrow(window, "troubleshooting");
        window.run_script(testing::click_script("Quit Quilta"));
    });

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(steps.signed_in);
    EXPECT_TRUE(steps.update_refused);
    EXPECT_EQ(steps.sideways, (std::vector<std::string>{"dashboard: 800 px wide: none", "dashboard: 600 px wide: none",
                                                        "troubleshooting: 800 px wide: none", "troubleshooting: 600 px wide: none"}));
    EXPECT_TRUE(steps.settings_page);
    EXPECT_TRUE(steps.group_saved);
    EXPECT_TRUE(steps.debug_saved);
    EXPECT_TRUE(steps.dark_saved);
    EXPECT_TRUE(steps.autostart_first_run);
    EXPECT_TRUE(steps.autostart_off);
    EXPECT_TRUE(steps.autostart_on);
    EXPECT_FALSE(steps.log_directory.empty());
    EXPECT_TRUE(steps.troubleshooting) << steps.log_directory;
    EXPECT_TRUE(steps.coverage);
}

}  // namespace
}  // namespace quilta
