// Crash and session reporting in the real program, in its window under Xvfb, with a temporary HOME
// and the crash-reporting endpoint faked on loopback. The first run (in this process) finds the
// marker of a run that died after 12 s and an old crash_report.json, sends both, takes a problem
// report from the page's own bridge and tells the page it was sent, and leaves no marker after the
// tray's Quit. Then the built program is started and killed with SIGKILL; its next start reports
// that run, and SIGTERM ends it in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <glib.h>

#include "app/app_run.hpp"
#include "app/tray_handlers.hpp"
#include "bugsnag/payload.hpp"
#include "platform/shell/shell.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/bugsnag/fixtures.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"

extern char** environ;

namespace quilta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The error classes of the reports the endpoint accepted, in arrival order.
std::vector<std::string> received_classes(fake::FakeService& service) {
    return service.with_account([](fake::FakeAccount& a) {
        std::vector<std::string> out;
        for (const auto& r : a.crash_reports) out.push_back(r["events"][0]["exceptions"][0]["errorClass"]);
        return out;
    });
}

pid_t start_program() {
    char* argv[] = {const_cast<char*>(QUILTA_DESKTOP_PATH), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

TEST(ReportingEndToEnd, MarkersCrashesAndProblemReportsReachTheEndpoint) {
    auto home = testing::make_temp_home("quilta-reporting-e2e-");
    fake::FakeService service;
    setenv("QUILTA_REPORT_URL", service.base_url().c_str(), 1);
    setenv("QUILTA_REPORT_API_KEY", bugsnag::testing::kApiKey, 1);
    const fs::path app_data = home / ".config" / "com.quilta.desk";
    const fs::path log_dir = home / ".local" / "state" / "com.quilta.desk" / "logs";
    const fs::path marker = app_data / "session.json";
    const fs::path outbox = app_data / "pending_reports";
    fs::create_directories(app_data);
    fs::create_directories(log_dir);
    std::ofstream(marker) << R"({"id":"prev","pid":4242,"started_at":"2026-01-01T10:00:00Z","last_seen_at":"2026-01-01T10:00:12Z",)"
                             R"("version":"0.6.0","commit":"0ld0ld0","release_stage":"production"})";
    {
        auto legacy = bugsnag::testing::small_payload("old crash");
        legacy.events[0].exceptions[0].error_class = "Panic";
        std::ofstream(log_dir / "crash_report.json") << bugsnag::serialize(legacy);
    }

    std::mutex mutex;
    std::vector<std::string> page_saw;
    std::optional<app::Application> app;
    app::RunHooks hooks;
    hooks.started = [&](const app::Application& started, ipc::ManagedState&) { app = started; };
    hooks.ready = [&](shell::Shell& s, ipc::Dispatcher&) {
        g_timeout_add_seconds(120, +[](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &s);
        // The page tells what it saw by calling a command no table has: "e2e-saw:{state}:{same id}".
        // Its first own call says it runs; the report is filed once the start-up flush is done, so
        // that the report's own flush is not the one skipped while that one runs.
        s.set_call_observer([&, filed = false](const std::string& key, bool) mutable {
            if (key.starts_with("e2e-saw:")) {
                {
                    std::lock_guard lock(mutex);
                    page_saw.push_back(key);
                }
                app::handle_tray_menu_event(*app, "quit");
                return;
            }
            if (filed) return;
            filed = true;
            struct Gate {
                shell::Shell* shell;
                std::function<bool()> ready;
            };
            auto* gate = new Gate{&s, [&] { return received_classes(service).size() >= 2; }};
            g_timeout_add(50, +[](gpointer data) -> gboolean {
                auto* g = static_cast<Gate*>(data);
                if (!g->ready()) return G_SOURCE_CONTINUE;
                g->shell->evaluate_script(
                    "const post = (id, cmd, args) => window.webkit.messageHandlers.quilta.postMessage({id, cmd, args});"
                    "let reportId = null;"
                    "const reply = window.__quiltaIpc.reply, event = window.__quiltaIpc.event;"
                    "window.__quiltaIpc.reply = (id, ok, v) => { if (id === 900020) reportId = ok ? v : 'refused: ' + v;"
                    "  else reply(id, ok, v); };"
                    "window.__quiltaIpc.event = (name, p) => {"
                    "  if (name === 'error-report-status' && p.state !== 'retrying')"
                    "    post(900021, 'e2e-saw:' + p.state + ':' + (p.id === reportId), {});"
                    "  event(name, p); };"
                    "post(900020, 'submit_error_report', {description: 'It broke', source: 'Troubleshooting'});");
                delete g;
                return G_SOURCE_REMOVE;
            }, gate);
        });
    };
    char arg0[] = "quilta_desktop";
    char* argv[] = {arg0, nullptr};
    const int code = app::run_application(1, argv, hooks);
    EXPECT_EQ(code, 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(page_saw, std::vector<std::string>{"e2e-saw:sent:true"});
    }
    auto classes = received_classes(service);
    std::sort(classes.begin(), classes.begin() + std::min<std::size_t>(2, classes.size()));
    EXPECT_EQ(classes, (std::vector<std::string>{"Panic", "UncleanExit", "UserReport"}));
    const auto unclean = service.with_account([](fake::FakeAccount& a) {
        for (const auto& r : a.crash_reports)
            if (r["events"][0]["exceptions"][0]["errorClass"] == "UncleanExit") return r["events"][0];
        return nlohmann::json();
    });
    EXPECT_EQ(unclean["exceptions"][0]["message"], "Previous session ended without shutting down, 12s after launch");
    EXPECT_EQ(unclean["metaData"]["previousSession"]["pid"], 4242);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outbox)) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(fs::exists(log_dir / "crash_report.json"));
    EXPECT_FALSE(fs::exists(marker)) << "an orderly quit leaves no marker";

    // The built program, killed: its marker stays and the next start reports it.
    const pid_t killed = start_program();
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    ::kill(killed, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(marker));

    const pid_t next = start_program();
    ASSERT_GT(next, 0);
    const bool reported = eventually([&] {
        return service.with_account([&](fake::FakeAccount& a) {
            for (const auto& r : a.crash_reports)
                if (r["events"][0]["metaData"].value("previousSession", nlohmann::json::object()).value("pid", 0) == killed)
                    return true;
            return false;
        });
    });
    EXPECT_TRUE(reported);
    ::kill(next, SIGTERM);
    ASSERT_EQ(::waitpid(next, &status, 0), next);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(marker)) << "SIGTERM ends the run in order";
    fs::remove_all(home);
}

// A host named only in settings.json, as script in the page could have saved it, gets no report:
// the built program sends the report of an unclean exit to the endpoint it was built with. That
// one is reached here through a proxy that refuses every connection, so the report stays queued.
TEST(ReportingEndToEnd, AHostNamedOnlyInTheSettingsFileGetsNoReport) {
    auto home = testing::make_temp_home("quilta-reporting-stranger-");
    fake::FakeService stranger;
    unsetenv("QUILTA_REPORT_URL");
    unsetenv("QUILTA_REPORT_API_KEY");
    const std::string refusing_proxy = "http://127.0.0.1:" + std::to_string(api::testing::closed_port());
    setenv("https_proxy", refusing_proxy.c_str(), 1);
    setenv("HTTPS_PROXY", refusing_proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    const fs::path app_data = home / ".config" / "com.quilta.desk";
    const fs::path outbox = app_data / "pending_reports";
    fs::create_directories(app_data);
    std::ofstream(app_data / "settings.json")
        << nlohmann::json{{"crash_report_url", stranger.base_url()}, {"crash_report_api_key", bugsnag::testing::kApiKey}}.dump();
    std::ofstream(app_data / "session.json")
        << R"({"id":"prev","pid":4343,"started_at":"2026-01-01T10:00:00Z","last_seen_at":"2026-01-01T10:00:12Z",)"
           R"("version":"0.6.0","commit":"0ld0ld0","release_stage":"production"})";

    const pid_t program = start_program();
    ASSERT_GT(program, 0);
    // The start-up flush has tried the report once when the queued file records the attempt.
    const bool attempted = eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox, ec)) {
            if (e.path().extension() != ".json") continue;
            std::ifstream in(e.path());
            auto report = nlohmann::json::parse(in, nullptr, false);
            if (!report.is_discarded() && report.value("attempts", 0) >= 1) return true;
        }
        return false;
    });
    const std::size_t stranger_got = stranger.with_account([](fake::FakeAccount& acc) { return acc.crash_reports.size(); });
    ::kill(program, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(attempted) << "the report of the unclean exit was never tried";
    EXPECT_EQ(stranger_got, 0u) << "the report went to the host the settings file named";
    EXPECT_EQ(stranger.with_account([](fake::FakeAccount& acc) { return acc.crash_reports.size(); }), 0u);
    for (const char* v : {"https_proxy", "HTTPS_PROXY"}) unsetenv(v);
    fs::remove_all(home);
}

}  // namespace
}  // namespace quilta
