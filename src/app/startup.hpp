// The start-up sequence: the setup hook that brings the program up in its fixed order once the
// window "main" exists. Steps of areas not in this build are the named functions below, which
// those areas fill.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/application.hpp"
#include "base/logging.hpp"
#include "base/startup_settings.hpp"
#include "base/timers.hpp"
#include "app/login_restore.hpp"
#include "app/tray_handlers.hpp"
#include "bugsnag/config.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::app {

inline constexpr std::uint64_t kBuildStampIntervalSecs = 3600;
inline constexpr std::uint64_t kSessionHeartbeatIntervalSecs = 30;
inline constexpr std::uint64_t kReportFlushIntervalSecs = 120;
inline constexpr std::chrono::seconds kInitialUpdateCheckDelay{30};
inline constexpr std::string_view kDatabaseFileName = "sync_v1.db";
// A crash report an older version left in the log directory.
inline constexpr std::string_view kLegacyCrashReportFile = "crash_report.json";

// The platform's parts of start-up; each is called on the main thread.
struct StartupPorts {
    // Sets up the daily log files in the folder; the real set-up unless a test replaces it.
    std::function<Result<std::shared_ptr<base::LogReloadHandle>>(const std::filesystem::path&)> init_logging = base::init_logging;
    // Start-up settings of the platform's own areas (the updater's), read with the others once
    // logging runs.
    std::vector<base::StartupSettingSpec> startup_settings;
    // Points the service client at the addresses in force; unset, the client keeps the context it has.
    std::function<void(const base::StartupSettings&)> configure_service;
    TrayPlatform* tray = nullptr;
    std::function<VoidResult()> enable_autostart;
    std::function<VoidResult()> register_deep_link_schemes;
    // Puts handle_open_url_event in place as the listener of open-URL events.
    std::function<void(const Application&)> install_open_url_listener;
    LoginServices login;
    // When set, builds the login services once AppState exists (they hold the session on it).
    std::function<LoginServices(const Application&)> make_login_services;
};

// Runs the sequence; `app.state` is filled in on the way (step 7) and registered in `managed`.
// An error (tray step only) must stop the program.
VoidResult setup_application(Application& app, ipc::ManagedState& managed, const StartupPorts& ports);

// Every start-up setting: the service's, crash reporting's, then `platform`'s.
std::vector<base::StartupSettingSpec> startup_setting_specs(const std::vector<base::StartupSettingSpec>& platform);

// Crash reporting: stores the ReportingConfig from the settings, warms up the OS-version probe on
// a thread of its own and installs the panic hook; then judges the previous session's marker.
void prepare_crash_reporting(const std::filesystem::path& log_dir, const std::filesystem::path& outbox,
                             const bugsnag::ReportingSettings& settings);
void check_previous_session(const std::filesystem::path& log_dir, const std::filesystem::path& outbox);
// Queues a readable "crash_report.json" of the log directory (kind "crash") and removes it; an
// unreadable one is removed, one that cannot be queued stays for the next start.
void migrate_legacy_crash_report(const std::filesystem::path& log_dir, const std::filesystem::path& outbox);
// The migration, then one flush, logged only when it sent or dead-lettered something.
rt::Task<void> migrate_reports_on_startup(std::filesystem::path log_dir, std::filesystem::path outbox);
rt::Task<void> refresh_session_marker();
// One flush, then "error-report-status" for each report it sent or dead-lettered.
rt::Task<void> flush_reports_job(Application app, std::filesystem::path outbox);

// Steps of later areas (self-update, provider, processors). Each is a no-op in this build and
// keeps its place in the sequence.
rt::Task<void> run_update_check_job(Application app);
void auto_mount_cloud_filter(const Application& app);
void start_processors(const Application& app);
// The monitor's word on reachability: the front end refreshes its status; a loss is a fault of
// the incremental path (an earlier fault stays).
void on_connectivity_changed(const Application& app, bool online);

// Waits 30 s on the application's clock, then runs one update check.
rt::Task<void> run_initial_update_check(Application app);

VoidResult start_update_check_timer(const Application& app, base::TimerKind kind, std::uint64_t interval_secs);
VoidResult start_report_flush_timer(const Application& app, base::TimerKind kind, std::filesystem::path outbox);

}  // namespace quilta::app
