// The first instance runs here, in a real window under Xvfb, with a temporary HOME and the service
// faked on loopback; the built program is started as the second instance. A history link reaches
// the page as exactly one "navigate-to"; a plain second start brings the hidden window back; a
// callback link completes the sign-in in progress once; the tray's Quit, through its handler,
// ends the first instance with code 0 and its timers cancelled.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "app/app_run.hpp"
#include "app/tray_handlers.hpp"
#include "platform/shell/shell.hpp"
#include "authorization/session.hpp"
#include "quilta/api/context.hpp"
#include "state/app_state.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"

extern char** environ;

namespace quilta {
namespace {

using namespace std::chrono_literals;

int run_second_instance(std::vector<std::string> args) {
    args.insert(args.begin(), QUILTA_DESKTOP_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::size_t count(const std::string& name) {
        std::lock_guard lock(mutex);
        return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; });
    }
};

// Polls `done` (bounded, real time) while the first instance's loop runs on the main thread.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(SecondInstance, LinksWindowAndTrayQuit) {
    auto home = testing::make_temp_home("quilta-instance-e2e-");

    Seen seen;
    std::optional<app::Application> app;
    std::atomic<bool> visible_after_plain_start{false};
    std::vector<int> second_codes;
    std::thread driver;
    std::shared_ptr<authorization::Session> session;

    fake::FakeService service;
    auto account = fake::install_account_handlers(service);
    testing::use_fake_service(service);

    app::RunHooks hooks;
    hooks.on_emit = [&seen](std::string_view event, const ipc::Json& payload) {
        std::lock_guard lock(seen.mutex);
        seen.events.emplace_back(std::string(event), payload);
    };
    shell::Shell* window_shell = nullptr;
    hooks.ready = [&](shell::Shell& s, ipc::Dispatcher&) { window_shell = &s; };
    // Main-thread state the driver thread reads.
    std::atomic<bool> hidden{false}, visible{false};
    hooks.started = [&](const app::Application& started, ipc::ManagedState& managed) {
        app = started;
        session = managed.get<authorization::Session>();
        // A guard against a hung step: end the loop with a code the test rejects.
        g_timeout_add_seconds(120, +[](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, window_shell);
        driver = std::thread([&] {
            second_codes.push_back(run_second_instance({"quilta://history/abc?kind=folder&share=s%201"}));
            eventually([&] { return seen.count("navigate-to") > 0; });

            shell::post_to_main([&] {
                window_shell->hide_main_window();
                hidden = !window_shell->main_window_visible();
            });
            eventually([&] { return hidden.load(); });
            second_codes.push_back(run_second_instance({}));
            eventually([&] {
                shell::post_to_main([&] { visible = window_shell->main_window_visible(); });
                return visible.load();
            });
            visible_after_plain_start = visible.load();

            // A browser sign-in in progress, completed by the callback link of a second start.
            session->store_pending_pkce(authorization::PendingPkce{authorization::generate_code_verifier(), "st8"});
            second_codes.push_back(run_second_instance({"quilta://callback?code=c0de&state=st8"}));
            eventually([&] { return seen.count("auth-complete") > 0 || seen.count("auth-error") > 0; });
            shell::post_to_main([&] { app::handle_tray_menu_event(*app, "quit"); });
        });
    };
    char arg0[] = "quilta_desktop";
    char* argv[] = {arg0, nullptr};
    int code = app::run_application(1, argv, hooks);
    if (driver.joinable()) driver.join();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(second_codes, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(seen.count("auth-complete"), 1u);
    EXPECT_EQ(seen.count("auth-error"), 0u);
    EXPECT_EQ(service.count("v1.0/oauth/token"), 1u);
    ASSERT_EQ(seen.count("navigate-to"), 1u);
    {
        std::lock_guard lock(seen.mutex);
        for (auto& [event, payload] : seen.events)
            if (event == "navigate-to") { EXPECT_EQ(payload, "/history/abc?kind=folder&share=s%201"); }
    }
    EXPECT_EQ(seen.count("deep-link://new-url"), 2u);  // one per link, told to the front end only
    EXPECT_TRUE(visible_after_plain_start.load());
    ASSERT_TRUE(app && app->state);
    EXPECT_FALSE(app->state->has_timer(base::TimerKind::custom("BuildStampTimer")));
    EXPECT_FALSE(app->state->has_timer(base::TimerKind::UpdateCheck));
    api::install_api_context(nullptr);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quilta
