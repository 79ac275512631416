// The update commands through the dispatcher and the periodic job on a manual clock, against the
// fake release host with a temporary install folder.
#include <future>

#include "base/log.hpp"
#include "base/settings_store.hpp"
#include "base/timers.hpp"
#include "commands/updater.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "tests/ipc/fakes.hpp"
#include "tests/updater/fixture.hpp"

namespace quilta::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the update commands and the periodic update job end to end, with the outside effects
// replaced by recorders. A command goes through the dispatcher and its reply comes back through a
// promise as an Answer, so a test can wait for it or leave it in flight. The fixture hands the
// commands an AppState and an UpdaterServices whose callbacks note timer starts, notifications and
// events. Time for timers and the job comes from a manual clock that the tests advance, while
// waits for replies and downloads use real time. Tests then look at the pause flag, the timers,
// the install folder and the recorded restarts.
struct Answer {
    bool ok = false;
    json value;
};

// Turns the reply of a command into a value for a waiting future. Both outcomes are parsed as
// JSON, so an error message arrives as a JSON string. A promise takes one value only, so a second
// reply would throw.
class PromisedChannel : public ipc::ReplyChannel {
public:
    explicit PromisedChannel(std::shared_ptr<std::promise<Answer>> p) : promise_(std::move(p)) {}
    void resolve(std::string text) override { promise_->set_value({true, json::parse(text)}); }
    void reject(std::string text) override { promise_->set_value({false, json::parse(text)}); }

private:
    std::shared_ptr<std::promise<Answer>> promise_;
};

class UpdateCommands : public UpdaterFixture {
protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        commands::register_updater_commands(dispatcher);
        state = std::make_shared<state::AppState>(clock);
        managed.manage(state);
        services = std::make_shared<commands::UpdaterServices>();
        // The managed state holds this same object, so a test that changes
        // services->settings.version later changes what the commands answer.
        services->settings = settings();
        services->start_update_check_timer = [this](std::uint64_t interval) -> VoidResult {
            timer_starts.push_back(interval);
            // The interval is recorded before a planted failure is returned, so a test can still
            // see that a restart was tried.
            if (!timer_start_result) return timer_start_result;
            return base::start_timer(state->timers(), ex, clock, base::TimerKind::UpdateCheck, interval, false, idle_job());
        };
        // Counts only the starts requested through the services. Timers that a test sets up with
        // start_sync_timer() bypass this counter.
        services->start_sync_timer = [this]() -> VoidResult {
            ++sync_timer_starts;
            return base::start_timer(state->timers(), ex, clock, base::TimerKind::SyncTimer, 1800, false, idle_job());
        };
        services->notify = [this](const std::string& title, const std::string& body) -> VoidResult {
            notifications.emplace_back(title, body);
            return {};
        };
        services->emit = [this](std::string_view event, const json& payload) { events.emplace_back(std::string(event), payload); };
        managed.manage(services);
    }
    void TearDown() override {
        // Timers are cancelled and their tasks given time to end before the base fixture is taken
        // down, as they still use members of this one.
        state->cancel_all_timers();
        clock->settle();
        UpdaterFixture::TearDown();
    }

    // The tests only ask whether a timer is registered, so its job has nothing to do.
    static base::TimerJob idle_job() {
        return []() -> rt::Task<void> { co_return; };
    }

    // Sends a command and returns at once, which lets a test act while the command is still
    // running. The channel shares ownership of the promise, so the reply can arrive after this
    // method has returned.
    std::future<Answer> post(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        ipc::IpcCall call{command, std::move(args), ipc::Reply(std::make_shared<PromisedChannel>(promise), command)};
        EXPECT_TRUE(dispatcher.dispatch(call)) << command;
        return future;
    }
    // The limit is real time, and get() blocks until there is an answer, so a command that needs
    // the test to do something first has to go through post() instead.
    Answer call(const std::string& command, json args = json::object()) {
        auto future = post(command, std::move(args));
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << command;
        return future.get();
    }

    // After a failed install sync is started again only when someone is signed in, so tests that
    // expect the restart call this first.
    void sign_in() {
        state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"access", {}, "u1", "u1@example.test", "refresh"});
    }
    // Registers the timer directly and not through the services, so sync_timer_starts stays at
    // zero until the code under test restarts sync itself.
    void start_sync_timer() {
        ASSERT_TRUE(base::start_timer(state->timers(), ex, clock, base::TimerKind::SyncTimer, 1800, false, idle_job()));
    }

    // Runs one job on the runtime; the future is ready when it ended.
    std::future<void> spawn_job() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        // The coroutine takes its pointers as parameters because those are copied into its frame.
        // Captures would live in the lambda object, which is gone once this method returns while
        // the job still runs.
        auto job = [](std::shared_ptr<commands::UpdaterServices> s, std::shared_ptr<state::AppState> st,
                      std::shared_ptr<std::promise<void>> d) -> rt::Task<void> {
            co_await commands::run_update_check_job(std::move(s), std::move(st));
            d->set_value();
        };
        rt::spawn_detached(ex, job(services, state, done), "update_job");
        return future;
    }

    // Until `n` tasks sleep on the clock (a download held by the fake keeps settle() from returning).
    void wait_for_sleepers(std::size_t n) {
        // The deadline uses the steady clock, since the manual clock stands still unless a test
        // advances it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (clock->sleepers() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_GE(clock->sleepers(), n);
    }

    rt::Executor ex = rt::Runtime::global().executor();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(ex);
    ipc::ManagedState managed;
    ipc::testing::RecordingApp app;
    // Holds references to managed and app and its spawner uses ex, so those members have to be
    // declared before it: members are built in this order and destroyed in reverse.
    ipc::Dispatcher dispatcher{managed, app, [this](ipc::Task<void> t, std::string name) { rt::spawn_detached(ex, std::move(t), name); }};
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<commands::UpdaterServices> services;
    std::vector<std::uint64_t> timer_starts;
    // Default-constructed it counts as success; a test assigns an error to make the next restart
    // of the update check timer fail.
    VoidResult timer_start_result;
    int sync_timer_starts = 0;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(UpdateCommands, VersionChannelAndPreferences) {
    services->settings.version = "1.0.0-rc.1";
    EXPECT_EQ(call("get_current_version").value, "1.0.0-rc.1");
    EXPECT_EQ(call("get_update_channel").value, "stable");
    EXPECT_EQ(call("is_on_beta_version").value, true);
    services->settings.version = "0.7.0-alpha.2";
    EXPECT_EQ(call("get_update_channel").value, "alpha");

    // Nothing has been stored yet, so this is the default.
    EXPECT_EQ(call("get_beta_updates_enabled").value, false);
    EXPECT_TRUE(call("set_beta_updates_enabled", {{"enabled", true}}).ok);
    EXPECT_EQ(call("get_beta_updates_enabled").value, true);
    // Reading the file itself shows that the choice reached the disk and is not just remembered by
    // the running program.
    EXPECT_EQ(json::parse(read_file(root / "XDG_CONFIG_HOME" / "com.quilta.desk" / "settings.json"))["beta_updates"], true);
    EXPECT_EQ(call("get_update_check_interval_options").value, json({3600, 14400, 43200, 86400}));
}

TEST_F(UpdateCommands, CheckIntervalIsReadLenientlyAndChangedAtOnce) {
    // None of these is an accepted interval: 7200 is not among the options, -3600 is negative,
    // 3600.5 is a fraction and "3600" is text. Each reads as the default of 14400 seconds, four
    // hours.
    for (auto stored : {json(7200), json(-3600), json(3600.5), json("3600")}) {
        // Each value as another copy of the program would find it in settings.json.
        auto store = base::open_settings_store();
        ASSERT_TRUE(store);
        (*store)->set("update_check_interval_secs", stored);
        EXPECT_EQ(call("get_update_check_interval_secs").value, 14400) << stored;
    }
    // Registered directly, so timer_starts stays empty, and the test can tell a refused change,
    // which leaves this timer alone, from an accepted one, which restarts it.
    ASSERT_TRUE(base::start_timer(state->timers(), ex, clock, base::TimerKind::UpdateCheck, 14400, false, idle_job()));

    auto refused = call("set_update_check_interval_secs", {{"secs", 7200}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Unsupported update check interval: 7200s");
    // The text "3600" is the last value the loop stored, so finding it here shows that the refusal
    // came before any write.
    EXPECT_EQ((*base::open_settings_store())->get("update_check_interval_secs"), json("3600")) << "nothing saved";
    EXPECT_TRUE(timer_starts.empty());
    EXPECT_TRUE(state->has_timer(base::TimerKind::UpdateCheck)) << "the timer is untouched";

    log::Capture capture(log::Level::Info);
    auto changed = call("set_update_check_interval_secs", {{"secs", 3600}});
    EXPECT_TRUE(changed.ok) << changed.value;
    EXPECT_EQ(timer_starts, std::vector<std::uint64_t>{3600}) << "restarted although one was registered";
    EXPECT_TRUE(state->has_timer(base::TimerKind::UpdateCheck));
    EXPECT_EQ(call("get_update_check_interval_secs").value, 3600);
    EXPECT_TRUE(capture.contains("Update check interval changed"));

    // The interval is saved before the timer is restarted. When the restart fails the command
    // answers with an error, yet 43200 is already stored and is read back below.
    timer_start_result = fail("Timer UpdateCheck is already running");
    auto saved_only = call("set_update_check_interval_secs", {{"secs", 43200}});
    EXPECT_FALSE(saved_only.ok);
    EXPECT_EQ(saved_only.value,
              "Saved, but the update check timer could not be restarted — it will use the new interval after a restart");
    EXPECT_EQ(call("get_update_check_interval_secs").value, 43200) << "the setting stays saved";
    EXPECT_TRUE(capture.contains("Failed to restart update check timer"));
}

TEST_F(UpdateCommands, CheckForUpdateAnswersTheOfferNullOrTheError) {
    // The fraction of a second is dropped and the Z is written as an offset: 15:07:09.25Z becomes
    // 15:07:09 +00:00.
    publish("stable", "0.6.2", {}, "Fixes", "2025-03-05T15:07:09.25Z");
    EXPECT_EQ(call("check_for_update").value, json({{"version", "0.6.2"}, {"body", "Fixes"}, {"date", "2025-03-05 15:07:09 +00:00"}}));
    // Without notes and date the answer still has both keys, set to null, so the page can rely on
    // its shape.
    publish("stable", "0.6.2");
    EXPECT_EQ(call("check_for_update").value, json({{"version", "0.6.2"}, {"body", nullptr}, {"date", nullptr}}));
    // Having no update is a successful answer of null, which callers can tell apart from a failed
    // check.
    host.set_no_update("stable");
    auto none = call("check_for_update");
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.value, nullptr);

    log::Capture capture(log::Level::Warn);
    service.script(fake::FakeReleaseHost::manifest_path("stable"), fake::Script::status(503));
    auto failed = call("check_for_update");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "Failed to read update manifest: the release host answered 503");
    EXPECT_TRUE(capture.contains("Update check failed"));
}

TEST_F(UpdateCommands, AFailedManualInstallPutsSyncBackAsItWasAndASuccessfulOneRestarts) {
    sign_in();
    const auto package = fake::FakeReleaseHost::package_path("quilta-desktop-0.6.2-linux-x86_64.tar.gz");
    struct Case {
        const char* name;
        const char* command;
        std::function<void()> arrange;
        // Null means that the command must fail but the wording of its error is not compared.
        const char* error;
    };
    const Case failing[] = {
        {"no update", "install_update", [&] { host.set_no_update("stable"); }, "No update available"},
        {"download refused", "install_update", [&] {
             publish("stable", "0.6.2");
             service.script(package, fake::Script::status(500));
         }, nullptr},
        {"stable download refused", "install_stable_update", [&] {
             publish("stable", "0.6.2");
             service.script(package, fake::Script::status(500));
         }, nullptr},
    };
    for (const auto& c : failing) {
        // An install sets the same flag as a pause chosen by the user, so a failed one has to
        // restore the earlier value and not simply clear it. Both starting values are tried for
        // each failure.
        for (bool paused_before : {false, true}) {
            // The round without a pause ends with a sync timer running; left in place, it would
            // make the paused round look as if sync had been restarted.
            state->cancel_all_timers();
            sync_timer_starts = 0;
            state->cadence.sync_paused_by_user.store(paused_before);
            if (!paused_before) start_sync_timer();
            c.arrange();
            auto failed = call(c.command);
            EXPECT_FALSE(failed.ok) << c.name;
            if (c.error) {
                EXPECT_EQ(failed.value, c.error) << c.name;
            }
            EXPECT_EQ(state->cadence.sync_paused_by_user.load(), paused_before) << c.name << ": the user's pause is kept, and only it";
            EXPECT_EQ(state->has_timer(base::TimerKind::SyncTimer), !paused_before) << c.name << " " << paused_before;
            EXPECT_TRUE(restarts.empty()) << c.name;
        }
    }

    // The last round left the flag set. Cleared here, it can only be true at the end because the
    // install set it.
    state->cadence.sync_paused_by_user.store(false);
    publish("stable", "0.6.2");
    auto installed = call("install_update");
    EXPECT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(json::parse(read_file(install / "install.json"))["version"], "0.6.2");
    EXPECT_EQ(restarts, std::vector<fs::path>{install / "quilta_desktop"});
    EXPECT_TRUE(state->cadence.sync_paused_by_user.load()) << "paused until the restart";
}

TEST_F(UpdateCommands, InstallStableUpdateGoesBackToStableButNotToTheSameVersion) {
    make_install(install, "0.7.0-beta.2");
    services->settings.version = "0.7.0-beta.2";
    // Beta updates are on and a newer beta is on offer, so this shows that install_stable_update
    // looks at neither and takes 0.6.2, although that is below the running 0.7.0-beta.2.
    write_settings({{"beta_updates", true}});
    publish("beta", "0.7.0-beta.3");
    publish("stable", "0.6.2");
    auto reverted = call("install_stable_update");
    EXPECT_TRUE(reverted.ok) << reverted.value;
    EXPECT_EQ(json::parse(read_file(install / "install.json"))["version"], "0.6.2") << "the older stable release";
    EXPECT_EQ(restarts, std::vector<fs::path>{install / "quilta_desktop"});
    EXPECT_TRUE(state->cadence.sync_paused_by_user.load());

    // With the running version equal to the published stable one there is nothing to go back to,
    // so the same command now refuses.
    services->settings.version = "0.6.2";
    auto same = call("install_stable_update");
    EXPECT_FALSE(same.ok);
    EXPECT_EQ(same.value, "No stable release available");
}

TEST_F(UpdateCommands, TheJobAnnouncesWaitsAMinuteThenInstallsAndRestarts) {
    sign_in();
    start_sync_timer();
    publish("stable", "0.6.2", {}, "Fixes", "2025-03-05T15:07:09Z");
    log::Capture capture(log::Level::Info);
    auto done = spawn_job();
    // Lets the job run up to its one-minute sleep. It has announced the update by then, but sync
    // must still be running.
    clock->settle(30s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "update-available");
    EXPECT_EQ(events[0].second, json({{"version", "0.6.2"}, {"body", "Fixes"}, {"date", "2025-03-05 15:07:09 +00:00"}}));
    EXPECT_TRUE(notifications.empty()) << "nothing happens before the minute is up";
    EXPECT_TRUE(state->has_timer(base::TimerKind::SyncTimer));

    // Stopping one second short and then adding the last one pins the wait to 60 seconds. Settling
    // in between gives a job that woke too early the chance to show it.
    clock->advance(59s);
    clock->settle();
    EXPECT_TRUE(notifications.empty());
    clock->advance(1s);
    // The download and install that follow the wait are not driven by the manual clock, so the end
    // is awaited in real time.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(notifications, (std::vector<std::pair<std::string, std::string>>{
                                 {"Quilta Update", "Updating to version 0.6.2 — the app will restart shortly."}}));
    EXPECT_TRUE(state->cadence.sync_paused_by_user.load());
    EXPECT_FALSE(state->has_timer(base::TimerKind::SyncTimer));
    EXPECT_EQ(json::parse(read_file(install / "install.json"))["version"], "0.6.2");
    EXPECT_EQ(restarts, std::vector<fs::path>{install / "quilta_desktop"});
    for (const char* m : {"Update available, will auto-install", "Downloading and installing update", "Update installed, relaunching"})
        EXPECT_TRUE(capture.contains(m)) << m;
}

TEST_F(UpdateCommands, AFailedAutomaticInstallPutsSyncBackAsItWas) {
    sign_in();
    publish("stable", "0.6.2");
    const auto package = fake::FakeReleaseHost::package_path("quilta-desktop-0.6.2-linux-x86_64.tar.gz");
    for (bool paused_before : {false, true}) {
        state->cancel_all_timers();
        sync_timer_starts = 0;
        state->cadence.sync_paused_by_user.store(paused_before);
        if (!paused_before) start_sync_timer();
        service.script(package, fake::Script::status(500));
        // Taken before the job starts, so the comparison below shows that a refused download
        // leaves the install folder as it was.
        const auto before = snapshot(install);

        log::Capture capture(log::Level::Error);
        auto done = spawn_job();
        clock->settle(30s);
        clock->advance(60s);
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(capture.contains("Auto-update download/install failed")) << paused_before;
        EXPECT_EQ(state->cadence.sync_paused_by_user.load(), paused_before) << "the user's pause is kept, and only it";
        EXPECT_EQ(state->has_timer(base::TimerKind::SyncTimer), !paused_before) << paused_before;
        // One restart when sync was running before, none when the user had paused it.
        EXPECT_EQ(sync_timer_starts, paused_before ? 0 : 1);
        EXPECT_EQ(snapshot(install), before);
        EXPECT_TRUE(restarts.empty());
    }
    // Signed out there is no sync to start again.
    state->clear_auth_session();
    // The last round left the user's pause set, which would by itself explain why sync is not
    // started. Clearing it leaves the missing session as the only reason.
    state->cadence.sync_paused_by_user.store(false);
    sync_timer_starts = 0;
    service.script(package, fake::Script::status(500));
    auto done = spawn_job();
    clock->settle(30s);
    clock->advance(60s);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(state->cadence.sync_paused_by_user.load());
    EXPECT_EQ(sync_timer_starts, 0);
}

TEST_F(UpdateCommands, ChecksThatFindNothingAreQuiet) {
    log::Capture capture(log::Level::Debug);
    host.set_no_update("stable");
    // The clock is not advanced here, so the job can only finish if it skips the one-minute wait
    // when there is nothing to install.
    auto none = spawn_job();
    ASSERT_EQ(none.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(capture.contains("No update available"));
    service.script(fake::FakeReleaseHost::manifest_path("stable"), fake::Script::status(500));
    auto failing = spawn_job();
    ASSERT_EQ(failing.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(capture.contains("Update check failed"));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(notifications.empty());
    EXPECT_FALSE(state->cadence.sync_paused_by_user.load());
}

TEST_F(UpdateCommands, OnlyOneInstallationRunsAtATime) {
    start_sync_timer();
    publish("stable", "0.6.2");
    const auto package = fake::FakeReleaseHost::package_path("quilta-desktop-0.6.2-linux-x86_64.tar.gz");
    // Holding the package download keeps the first install unfinished while the other attempts are
    // made.
    service.script(package, fake::Script::fault_of(fake::Fault::Hold));
    auto first = post("install_update");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (service.held() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(service.held(), 1u) << "the first one is downloading";

    auto second = call("install_update");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value, "An update is already being installed");
    auto revert = call("install_stable_update");
    EXPECT_FALSE(revert.ok);
    EXPECT_EQ(revert.value, "An update is already being installed");

    log::Capture capture(log::Level::Error);
    // The sync timer may be asleep on this clock already, so the job is recognised by one sleeper
    // more than before and not by a fixed number.
    const auto sleeping = clock->sleepers();
    auto job = spawn_job();
    wait_for_sleepers(sleeping + 1);  // its minute
    // Advancing has to come after the job has gone to sleep. A minute that passed earlier would
    // not count towards its wait, and the job would never wake.
    clock->advance(60s);
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(capture.contains("Auto-update download/install failed"));
    EXPECT_TRUE(capture.lines().back().find("An update is already being installed") != std::string::npos);
    EXPECT_TRUE(notifications.empty()) << "the job stopped before telling the user it installs";

    // Once the download is let go the first install completes normally, which shows that the
    // refused attempts did not disturb it.
    service.release_held(true);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    auto answer = first.get();
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(json::parse(read_file(install / "install.json"))["version"], "0.6.2");
    EXPECT_EQ(restarts.size(), 1u) << "one installation, one restart";
}

}  // namespace
}  // namespace quilta::testing
