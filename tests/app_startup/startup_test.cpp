/*
 * Runs the whole application setup with fake platform ports and checks the order of its steps
 * through the log, the recorded port calls and the window calls. Each test gets its own settings
 * folder, may write settings or a stored login into place, and then calls run_setup. Running it
 * again in the same test acts as a restart: the state is new while the files on disk remain. The
 * network tasks a login starts run on the global runtime, so their log lines are filtered out and
 * their end is awaited in TearDown.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/settings_store.hpp"
#include "app/startup.hpp"
#include "state/app_state.hpp"
#include "tests/app_startup/fake_shell.hpp"

namespace quilta::app::testing {
namespace {

using namespace std::chrono_literals;

// Setting result to an error makes the tray registration, and with it the setup, fail.
class FakeTray : public TrayPlatform {
public:
    std::optional<IconSize> default_window_icon() override { return IconSize{64, 64}; }
    VoidResult register_tray(const TraySpec&) override { return result; }
    void set_status(const std::string& text) override { statuses.push_back(text); }
    VoidResult result;
    std::vector<std::string> statuses;
};

// Start-up with every platform part faked, in a private set of XDG folders. Time stands still:
// the timers and the resume watcher sleep on a manual clock that is never advanced.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and neighbouring tests out of each
        // other's folders.
        root = std::filesystem::temp_directory_path() /
               ("quilta-startup-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an interrupted run with the same process id may have left, since an old
        // settings file would change the outcome of a first start.
        std::filesystem::remove_all(root);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            auto dir = root / v;
            std::filesystem::create_directories(dir);
            // Must be set before run_setup, which finds its settings and log folders through these
            // variables.
            setenv(v, dir.c_str(), 1);
        }
        app.shell = &shell;
        app.executor = rt::Runtime::global().executor();
        app.clock = clock;
        // Leaves the logging setup of the test process alone, so the test's own capture keeps
        // receiving the lines.
        ports.init_logging = [](const std::filesystem::path&) -> Result<std::shared_ptr<base::LogReloadHandle>> {
            return base::detached_log_reload_handle();
        };
        ports.tray = &tray;
        ports.enable_autostart = [this]() -> VoidResult {
            ++autostart_calls;
            return autostart_result;
        };
        // The port lambdas append to steps, which gives the tests the order in which setup called
        // them.
        ports.register_deep_link_schemes = [this]() -> VoidResult {
            steps.push_back("schemes");
            return {};
        };
        ports.install_open_url_listener = [this](const Application&) { steps.push_back("listener"); };
        ports.login.load_stored_auth = [this]() -> Result<std::optional<authorization::StoredAuth>> {
            steps.push_back("load auth");
            return stored;
        };
        // The real install function, so a restored session ends up in app.state as it does in the
        // program.
        ports.login.transition_to_logged_in = install_auth_session;
    }
    void TearDown() override {
        // The state is null if the test never ran the setup.
        if (app.state) app.state->cancel_all_timers();
        // The group has to be cancelled before the wait below, or its tasks would keep running
        // until that wait reaches its bound.
        if (app.state) app.state->processor_group_token().cancel();
        await_processor_group_end();
        // The cancelled timers log their stop on the runtime; let that happen before the next test.
        clock->settle();
        std::filesystem::remove_all(root);
    }
    // Has to be called before run_setup, which reads the settings while it starts.
    void write_settings(const nlohmann::json& content) {
        auto dir = root / "XDG_CONFIG_HOME" / "com.quilta.desk";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "settings.json") << content.dump();
    }
    // Drops the previous managed state and AppState but keeps the folders. A test that calls this
    // twice cancels the first state's timers in between, because afterwards app.state refers to
    // the new one.
    VoidResult run_setup() {
        managed = std::make_unique<ipc::ManagedState>();
        app.state.reset();
        return setup_application(app, *managed, ports);
    }

    std::filesystem::path root;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Runtime::global().executor());
    FakeShell shell;
    FakeTray tray;
    Application app;
    StartupPorts ports;
    std::unique_ptr<ipc::ManagedState> managed;
    std::optional<authorization::StoredAuth> stored;
    std::vector<std::string> steps;
    int autostart_calls = 0;
    VoidResult autostart_result;
};

TEST_F(StartupTest, LoggedOutStartLogsInOrderAndShowsTheWindow) {
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(run_setup());
    auto log_dir = root / "XDG_STATE_HOME" / "com.quilta.desk" / "logs";
    // The full list in order, so an extra, missing or moved line fails the test.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "Logging initialized, logs stored in: " + log_dir.string(),
                                      "Quilta Desktop starting",
                                      "Start-up settings",
                                      "Upload concurrency loaded",
                                      "Loaded default window icon for tray",
                                      "Tray icon registered",
                                      "Autostart enabled on first run",
                                      "No stored auth found",
                                  }));
    auto banner = events(capture, "Quilta Desktop starting")[0].fields;
    EXPECT_EQ(banner["version"], "0.6.1");
    EXPECT_EQ(banner["channel"], "stable");
    EXPECT_EQ(banner["db_file"], "sync_v1.db");
    EXPECT_EQ(banner["release_stage"], "production");
    // With no settings file the default of 4 applies.
    EXPECT_EQ(events(capture, "Upload concurrency loaded")[0].fields["max_concurrent_uploads"], 4);
    // The login is restored before links are set up, so the session is decided by the time a link
    // can arrive.
    EXPECT_EQ(steps, (std::vector<std::string>{"load auth", "schemes", "listener"}));
    // With nobody logged in the window has to come up by itself, shown first and then focused.
    EXPECT_EQ(shell.window.calls(), (std::vector<std::string>{"show", "focus"}));
    for (auto kind : {base::TimerKind::custom("BuildStampTimer"), base::TimerKind::custom("SessionHeartbeatTimer"),
                      base::TimerKind(base::TimerKind::UpdateCheck), base::TimerKind::custom("ReportFlushTimer")})
        EXPECT_TRUE(app.state->has_timer(kind)) << kind.text();
    EXPECT_FALSE(app.state->has_timer(base::TimerKind::custom("token_refresh")));
    // Commands must get the very same state object that the app uses, not a second one.
    EXPECT_EQ(managed->get<state::AppState>(), app.state);
    EXPECT_TRUE(managed->get<base::LogReloadHandle>());
}

TEST_F(StartupTest, LoggedInStartRestoresAndLeavesTheWindowHidden) {
    // The 40 is above the permitted maximum and comes out as 16, both in the log and in the state.
    write_settings({{"max_concurrent_uploads", 40}, {"log_level", {{"level", "warn"}}}, {"autostart_initialized", false}});
    // An hour is well beyond the expiry margin, so the token is used as it is and no refresh is
    // needed.
    stored = authorization::StoredAuth{"tok", UtcTime::from(clock->wall_now() + 3600s), "u1", "ada@example.com", "r"};
    // Marks the call as unwanted; the check that it was not made is the empty call list below.
    shell.window.show_error = "must not be called";
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(run_setup());
    EXPECT_TRUE(app.state->processor_group_running.load());
    // The processor group and the connectivity monitor (its ping) log on their own tasks, in their own time.
    auto messages = capture.messages();
    // These lines can land anywhere in the list, or not at all before the snapshot, so the exact
    // comparison has to leave them out.
    std::erase_if(messages, [](const std::string& m) {
        return m.starts_with("ConnectivityMonitor") || m.starts_with("Connectivity monitor") || m.starts_with("MutationProcessor") ||
               m.starts_with("Ping request");
    });
    // The test's log handle is attached to no filter, so applying the saved level fails.
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Logging initialized, logs stored in: " +
                      (root / "XDG_STATE_HOME" / "com.quilta.desk" / "logs").string(),
                  "Quilta Desktop starting",
                  "Start-up settings",
                  "Upload concurrency loaded",
                  "Loaded default window icon for tray",
                  "Tray icon registered",
                  "Failed to apply saved log level",
                  "Restored auth session",
                  "Starting MutationProcessor and UploadProcessor",
              }));
    EXPECT_EQ(events(capture, "Upload concurrency loaded")[0].fields["max_concurrent_uploads"], 16);
    EXPECT_EQ(app.state->upload_concurrency->load(), 16u);
    EXPECT_EQ(autostart_calls, 0);  // the flag is present, even though false
    EXPECT_TRUE(shell.window.calls().empty());
    EXPECT_EQ(app.state->get_auth_session()->user_id, "u1");
    EXPECT_TRUE(app.state->has_timer(base::TimerKind::custom("token_refresh")));
}

TEST_F(StartupTest, AutostartIsAttemptedOncePerInstallation) {
    // The attempt fails, and even so it must count as the one attempt for this installation.
    autostart_result = fail("Failed to enable autostart: read-only");
    log::Capture capture;
    ASSERT_TRUE(run_setup());
    auto warned = events(capture, "Failed to enable autostart on first run");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], "Failed to enable autostart: read-only");
    // The second run_setup replaces app.state, after which TearDown could no longer reach these
    // timers.
    app.state->cancel_all_timers();
    ASSERT_TRUE(run_setup());
    // The second start finds the flag that the first one wrote to the settings, so the count stays
    // at 1.
    EXPECT_EQ(autostart_calls, 1);
    auto store = base::open_settings_store();
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("autostart_initialized"), nlohmann::json(true));
}

TEST_F(StartupTest, TrayFailureEndsStartUpBeforeTheLoginRestore) {
    // Unlike a failed autostart or scheme registration, which is logged and passed over, a tray
    // error is returned from the setup.
    tray.result = fail("Failed to build tray menu");
    auto result = run_setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to build tray menu");
    // Neither the stored login nor the link ports were touched.
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(shell.window.calls().empty());
    // The steps before the tray took effect.
    EXPECT_TRUE(app.state->has_timer(base::TimerKind::custom("BuildStampTimer")));
}

TEST_F(StartupTest, FailedSchemeRegistrationStillInstallsTheListener) {
    // Replaces the port from SetUp, which is why "schemes" does not appear in the steps below.
    ports.register_deep_link_schemes = []() -> VoidResult { return fail("xdg-mime exited with status 1"); };
    log::Capture capture;
    ASSERT_TRUE(run_setup());
    auto warned = events(capture, "Failed to register deep link schemes");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], "xdg-mime exited with status 1");
    // Links may still arrive through an earlier registration, so the listener is installed in
    // spite of the warning.
    EXPECT_EQ(steps, (std::vector<std::string>{"load auth", "listener"}));
}

}  // namespace
}  // namespace quilta::app::testing
