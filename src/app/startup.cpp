/*
 * Brings the program up in a fixed order and supplies the jobs that its timers and tasks run
 * afterwards. Logging and settings come first, then crash reporting, the shared state, the tray,
 * the login and, for a signed-in user, the mount and the processors. Later steps lean on earlier
 * ones: timers and login need the state, and the check of the previous run needs the stored
 * reporting configuration. Failures are mostly logged and passed over, so that the program still
 * starts; a missing or failed tray ends the set-up. Detached tasks and timers take their own
 * copies of what they use, since they outlive the set-up call.
 */
#include "app/startup.hpp"

#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/std.h>

#include "app/deep_link.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"
#include "base/settings.hpp"
#include "app/side_tasks.hpp"
#include "base/timers.hpp"
#include "bugsnag/config.hpp"
#include "bugsnag/files.hpp"
#include "bugsnag/os_version.hpp"
#include "bugsnag/outbox.hpp"
#include "bugsnag/panic.hpp"
#include "bugsnag/payload.hpp"
#include "bugsnag/session.hpp"
#include "commands/bugsnag.hpp"
#include "commands/utility.hpp"
#include "context/app_identity.hpp"
#include "mutations/processor.hpp"
#include "quilta/api/base_urls.hpp"
#include "quilta/api/connectivity.hpp"
#include "state/app_state.hpp"

namespace quilta::app {
namespace {

const log::Logger logger("quilta_desktop_lib");

// Returns the log directory even when logging could not start, since crash reporting needs the
// path. `handle` is set on both ways out.
std::filesystem::path start_logging(const StartupPorts& ports, std::shared_ptr<base::LogReloadHandle>& handle) {
    auto resolved = base::resolve_log_directory();
    std::filesystem::path dir = resolved ? *resolved : base::fallback_log_directory();
    // A missing port is turned into a failed result, so it takes the same way as a logger that
    // could not start.
    auto started = ports.init_logging ? ports.init_logging(dir) : Result<std::shared_ptr<base::LogReloadHandle>>(fail("no logging"));
    if (!started) {
        std::cerr << "Failed to initialize logging: " << started.error().message << "\n";
        // A detached handle in place of null: the saved log level is applied later through this
        // pointer without a check.
        handle = base::detached_log_reload_handle();
        return dir;
    }
    handle = *started;
    logger.info(fmt::format("Logging initialized, logs stored in: {}", dir.string()));
    (void)base::delete_old_log_files(dir, base::read_log_retention_days());
    return dir;
}

void start_always_on_timers(const Application& app) {
    auto& table = app.state->timers();
    // Own copies, captured by value, because the timer runs its job long after this function has
    // returned.
    std::string version(context::kVersion), stage(kReleaseStage);
    auto stamp = base::start_timer(table, app.executor, app.clock, base::TimerKind::custom("BuildStampTimer"), kBuildStampIntervalSecs,
                             false, [version, stage]() -> rt::Task<void> {
                                 log_build_stamp(version, stage);
                                 co_return;
                             });
    // A timer that cannot start costs only its own job; the set-up goes on.
    if (!stamp) logger.warn("Failed to start build stamp timer", {{"error", stamp.error().message}});
    auto heartbeat = base::start_timer(table, app.executor, app.clock, base::TimerKind::custom("SessionHeartbeatTimer"),
                                 kSessionHeartbeatIntervalSecs, false, [] { return refresh_session_marker(); });
    if (!heartbeat) logger.warn("Failed to start session heartbeat timer", {{"error", heartbeat.error().message}});
}

void apply_saved_log_level(base::LogReloadHandle& handle) {
    auto saved = base::read_log_level_preference();
    // A failed read and a missing preference are treated alike: the level stays as it is.
    if (!saved || !*saved) return;
    if (auto applied = base::apply_log_level(handle, (*saved)->level); applied)
        logger.info("Applied saved log level preference", {{"level", (*saved)->level}});
    else
        logger.warn("Failed to apply saved log level", {{"error", applied.error().message}});
}

void enable_autostart_on_first_run(const StartupPorts& ports) {
    auto initialized = base::read_autostart_initialized();
    if (!initialized) {
        // Without the store the flag cannot be kept, so enabling now would repeat on every start.
        logger.warn("Skipped enabling autostart on first run: settings store cannot be opened",
                    {{"error", initialized.error().message}});
        return;
    }
    // Once the flag is set, autostart is left alone, so a user who turned it off is not overruled
    // at the next start.
    if (*initialized) return;
    // A missing port becomes an error and is logged like a failed attempt.
    VoidResult enabled = ports.enable_autostart ? ports.enable_autostart() : fail("Autostart is not available");
    if (enabled) logger.info("Autostart enabled on first run");
    else logger.warn("Failed to enable autostart on first run", {{"error", enabled.error().message}});
    // Saved even when enabling failed: it is tried on the first run only.
    if (auto saved = base::write_autostart_initialized(); !saved)
        logger.warn("Failed to save autostart_initialized flag", {{"error", saved.error().message}});
}

}  // namespace

// Runs the numbered steps in order and fills `app` on the way. Only the tray step can make it
// return an error, and by then the timers and the report migration are already running.
VoidResult setup_application(Application& app, ipc::ManagedState& managed, const StartupPorts& ports) {
    // 1. Read before logging runs; nothing to log yet.
    const std::uint32_t upload_concurrency = base::read_max_concurrent_uploads();

    // 2-3.
    std::shared_ptr<base::LogReloadHandle> log_handle;
    // From here on messages reach the log, so steps that may warn belong below this line.
    const auto log_dir = start_logging(ports, log_handle);
    logger.info("Quilta Desktop starting", {{"version", context::kVersion},
                                            {"commit", build_stamp()},
                                            {"channel", kReleaseChannel},
                                            {"db_file", kDatabaseFileName},
                                            {"release_stage", kReleaseStage}});
    // Installs made before the program's folders were private are narrowed in place.
    base::narrow_program_folders();
    const auto specs = startup_setting_specs(ports.startup_settings);
    app.startup_settings = std::make_shared<const base::StartupSettings>(base::read_startup_settings(specs));
    // Comes before the login is restored and before any report is sent, so that both find the
    // service configured.
    if (ports.configure_service) ports.configure_service(*app.startup_settings);

    // 4-6.
    const auto outbox = base::resolve_app_data_path({"pending_reports"});
    // Stores the reporting configuration that the next two steps rely on.
    prepare_crash_reporting(log_dir, outbox, bugsnag::reporting_settings_from(*app.startup_settings));
    // Looks at what the last run left behind before this run's heartbeat timer, started below,
    // begins to refresh the marker.
    check_previous_session(log_dir, outbox);
    // Detached, so that a slow or absent network does not hold up the start.
    rt::spawn_detached(app.executor, migrate_reports_on_startup(log_dir, outbox), "migrate_reports_on_startup");

    // 7. One record per type: a second set-up would find and keep the first.
    auto state = managed.get<state::AppState>();
    // On a second set-up the registered state is found and used again, with its timers and
    // processor flag.
    if (!state) {
        state = std::make_shared<state::AppState>(app.clock);
        managed.manage(state);
        managed.manage(log_handle);
        managed.manage(std::make_shared<commands::LifecycleHooks>(
            commands::LifecycleHooks{[weak = std::weak_ptr(state)] {
                // The weak pointer keeps the hook from holding the state alive; if the state is
                // gone, there are no timers left to cancel.
                if (auto s = weak.lock()) s->cancel_all_timers();
            }}));
    }
    app.state = state;
    // The value was read before the state existed and is handed over only now. A state that was
    // found is updated as well.
    state->upload_concurrency->store(upload_concurrency);
    logger.info("Upload concurrency loaded", {{"max_concurrent_uploads", upload_concurrency}});

    // 8-9.
    start_always_on_timers(app);
    if (!ports.tray) return fail("Tray is not available");
    if (auto tray = build_tray(app, *ports.tray); !tray) return tray;

    // 10-11.
    apply_saved_log_level(*managed.get<base::LogReloadHandle>());
    enable_autostart_on_first_run(ports);

    // 12.
    const LoginServices login = ports.make_login_services ? ports.make_login_services(app) : ports.login;
    // Comes after `app.state` is set, which building the login services requires. The result
    // decides between mounting and showing the window.
    const bool logged_in = restore_login_at_startup(app, login);

    // 13.
    VoidResult schemes = ports.register_deep_link_schemes ? ports.register_deep_link_schemes()
                                                          : fail("Deep links are not available");
    if (!schemes) logger.warn("Failed to register deep link schemes", {{"error", schemes.error().message}});
    // Installed after the login services, so that a link that completes a sign-in finds its
    // handler in place.
    if (ports.install_open_url_listener) ports.install_open_url_listener(app);

    // 14.
    if (logged_in) {
        // Only with a restored login, and after step 12, which may supply the functions that both
        // calls look up.
        auto_mount_cloud_filter(app);
        start_processors(app);
    } else if (app.shell) {
        // Without a login the user has to sign in, so the window is brought up; with one it is not
        // shown here.
        show_and_focus_main_window(*app.shell, [](std::string_view step, const std::string& error) {
            logger.error(step == "show" ? "Failed to show window on startup" : "Failed to focus window on startup",
                         {{"error", error}});
        });
    }

    // 15.
    rt::spawn_detached(app.executor, reload_webview_on_resume(app, app.stopping), "reload_webview_on_resume");

    // 16.
    const auto interval = base::read_update_check_interval_secs();
    // The early check is started only when the timer was: if the timer fails, neither runs.
    if (auto update = start_update_check_timer(app, base::TimerKind::UpdateCheck, interval); !update)
        logger.warn("Failed to start update check timer", {{"error", update.error().message}});
    else
        rt::spawn_detached(app.executor, run_initial_update_check(app), "run_initial_update_check");

    // 17.
    if (auto flush = start_report_flush_timer(app, base::TimerKind::custom("ReportFlushTimer"), outbox); !flush)
        logger.warn("Failed to start report flush timer", {{"error", flush.error().message}});
    return {};
}

// Joins the settings to read at startup: service addresses first, then reporting, then the
// platform's own, each group in its own order.
std::vector<base::StartupSettingSpec> startup_setting_specs(const std::vector<base::StartupSettingSpec>& platform) {
    auto specs = api::base_url_settings();
    for (auto& spec : bugsnag::reporting_startup_settings()) specs.push_back(std::move(spec));
    specs.insert(specs.end(), platform.begin(), platform.end());
    return specs;
}

void prepare_crash_reporting(const std::filesystem::path& log_dir, const std::filesystem::path& outbox,
                             const bugsnag::ReportingSettings& settings) {
    // Warmed up on a thread of its own, so that no report (a panic report least of all) waits for it.
    static std::once_flag warm_up;
    // Once per process, so a second set-up starts no second thread. Detached, since nobody waits
    // for the result.
    std::call_once(warm_up, [] { std::thread([] { (void)bugsnag::os_version(); }).detach(); });
    // Stored before the panic hook is installed, so a panic right after that finds its
    // configuration.
    bugsnag::store_reporting_config({log_dir, outbox, settings.api_key, std::string(context::kVersion),
                                     std::string(kReleaseStage), std::string(build_stamp()), settings.notifier_url,
                                     settings.notify_url, settings.send_timeout});
    bugsnag::install_panic_hook();
}

void check_previous_session(const std::filesystem::path&, const std::filesystem::path&) {
    // Works from the stored configuration, so `prepare_crash_reporting` must have run; without it
    // nothing is checked.
    if (const auto* config = bugsnag::reporting_config())
        bugsnag::check_previous_session(base::resolve_app_data_path(), *config);
}

// Moves a single old report file into the outbox. The file is deleted once its report is queued,
// or when no report can be got from it.
void migrate_legacy_crash_report(const std::filesystem::path& log_dir, const std::filesystem::path& outbox) {
    const auto legacy = log_dir / kLegacyCrashReportFile;
    std::error_code ec;
    // The error code keeps this from throwing; a path that cannot be examined counts as absent.
    if (!std::filesystem::exists(legacy, ec)) return;
    std::optional<bugsnag::Payload> payload;
    // A failed read and a failed parse both leave `payload` empty, and the file is then removed so
    // that it does not come up at each start.
    if (auto text = bugsnag::read_whole_file(legacy))
        if (auto parsed = bugsnag::parse_payload(*text)) payload = std::move(*parsed);
    if (!payload) {
        std::filesystem::remove(legacy, ec);
        return;
    }
    // Left in place when it cannot be queued: the next start tries again.
    if (!bugsnag::enqueue_report(outbox, std::move(*payload), "crash")) return;
    // Removed only after queuing: a stop between the two steps can repeat the report but not lose
    // it.
    std::filesystem::remove(legacy, ec);
    logger.info("Migrated legacy crash_report.json into report outbox");
}

// Takes the paths by value, as the detached task outlives its caller. The old report is moved
// first, so that this flush already includes it.
rt::Task<void> migrate_reports_on_startup(std::filesystem::path log_dir, std::filesystem::path outbox) {
    migrate_legacy_crash_report(log_dir, outbox);
    auto summary = co_await bugsnag::flush_report_outbox(outbox);
    // Silent when nothing left the outbox: 0 sent and 1 dead-lettered is logged, 0 and 0 is not.
    if (summary.sent + summary.dead_lettered > 0)
        logger.info("Flushed pending reports on startup", {{"summary", summary.text()}});
}

// Never waits; it is a coroutine only because the timer expects a task.
rt::Task<void> refresh_session_marker() {
    bugsnag::refresh_session_marker();
    co_return;
}

rt::Task<void> flush_reports_job(Application app, std::filesystem::path outbox) {
    auto summary = co_await bugsnag::flush_report_outbox(outbox);
    // The flush itself is done by now; without a shell there is just nobody to show each report's
    // new state to.
    if (!app.shell) co_return;
    for (const auto& outcome : summary.outcomes) commands::emit_report_status(*app.shell, outcome.id, outcome.state);
}

// Self-update: one update check, as a tick of the update-check timer runs it.
rt::Task<void> run_update_check_job(Application app) {
    // A tick that finds no state or no update job ends quietly, and the timer keeps running.
    if (!app.state || !app.services || !app.services->run_update_check_job) co_return;
    auto job = app.services->run_update_check_job(app.state);
    co_await std::move(job);
}
// Provider: mounts the signed-in user's sync root.
void auto_mount_cloud_filter(const Application& app) {
    // Does nothing until the login services have filled in `auto_mount`.
    if (app.services && app.services->auto_mount) app.services->auto_mount();
}
// Processors: connectivity monitor, mutation and upload processors as one group, once per login.
void start_processors(const Application& app) {
    if (!app.state) return;
    // Sets the flag and reads its old value in one step, so of two calls at the same moment only
    // one goes on.
    if (app.state->processor_group_running.exchange(true)) {
        logger.debug("macOS processor group already running; not starting again");
        return;
    }
    rt::CancellationToken group;
    // Handed to the state before anything is spawned, so the group can be cancelled from there
    // from its first moment. The tasks get child tokens, so cancelling the group's token stops
    // them together.
    app.state->install_processor_group_token(group);
    logger.info("Starting MutationProcessor and UploadProcessor");
    auto processor = std::make_shared<mutations::MutationProcessor>();
    auto upload_wake = std::make_shared<rt::WakeSignal>();
    // One signal is shared by the state, the monitor, the mutation processor and the upload
    // processor, so a wake from any of them reaches the uploads.
    app.state->set_upload_processor_wake(upload_wake);
    processor->upload_wake = upload_wake;
    processor->app.state = app.state;
    if (app.shell) processor->app.emit = [shell = app.shell](std::string_view event) { shell->emit(event, ipc::Json(nullptr)); };
    processor->connectivity = app.state->connectivity;
    // A copy taken at this start; later changes to the application's services do not reach this
    // processor.
    if (app.services && app.services->mutation_services) processor->services = *app.services->mutation_services;
    // The monitor gets both processors' wakes, so it can rouse both itself; the function tells the
    // rest of the program.
    api::ConnectivityMonitor monitor{{processor->wake, upload_wake}, app.state->connectivity,
                                     [app](bool online) { on_connectivity_changed(app, online); }};
    rt::spawn_detached(app.executor, api::run_connectivity_monitor(std::move(monitor), group.child()), "connectivity_monitor");
    rt::spawn_detached(app.executor, mutations::mutation_processor_run(processor, group.child()), "mutation_processor");
    // The upload processor is optional: without the function, the monitor and the mutation
    // processor run alone.
    if (app.services && app.services->start_upload_processor) app.services->start_upload_processor(group.child(), upload_wake);
}

void on_connectivity_changed(const Application& app, bool online) {
    if (app.shell) app.shell->emit("sync-status-changed", ipc::Json(nullptr));
    // Only the loss is recorded as a fault; coming back online just sends the event above.
    if (!online && app.state) app.state->cadence.record_fast_path_fault("connectivity lost");
}

rt::Task<void> run_initial_update_check(Application app) {
    // False means the program is stopping, and the check is then skipped.
    const bool waited = co_await app.clock->sleep_for(kInitialUpdateCheckDelay, app.stopping);
    if (waited) co_await run_update_check_job(app);
}

// The job holds its own copy of `app`, so each tick works without the caller's object.
VoidResult start_update_check_timer(const Application& app, base::TimerKind kind, std::uint64_t interval_secs) {
    return base::start_timer(app.state->timers(), app.executor, app.clock, std::move(kind), interval_secs, false,
                       [app] { return run_update_check_job(app); });
}

VoidResult start_report_flush_timer(const Application& app, base::TimerKind kind, std::filesystem::path outbox) {
    return base::start_timer(app.state->timers(), app.executor, app.clock, std::move(kind), kReportFlushIntervalSecs, false,
                       [app, outbox] { return flush_reports_job(app, outbox); });
}

}  // namespace quilta::app
