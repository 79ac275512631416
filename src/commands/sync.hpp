// The window's view of and hold on sync: the status badge, Synchronize, Pause and Continue,
// dropping every unfinished upload, and the three health reports (event stream, incomplete
// listings, stuck sweep vetoes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "ipc/records.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace quilta::ipc {
class AppHandle;
class Dispatcher;
}  // namespace quilta::ipc
namespace quilta::state { class AppState; }

namespace quilta::commands {

inline constexpr std::string_view kSyncStatusChangedEvent = "sync-status-changed";
// Tells the window that the status badge may have changed.
void emit_sync_status_changed(ipc::AppHandle& shell);
inline constexpr std::string_view kSyncAlreadyInProgress = "Sync already in progress";
inline constexpr std::string_view kSyncIsPaused = "Sync is paused";
inline constexpr std::string_view kSyncStarted = "Sync started";
inline constexpr std::string_view kUserSyncReason = "user pressed Synchronize";
inline constexpr std::chrono::seconds kDownloadActiveWindow{120};
inline constexpr std::chrono::seconds kRecentDownloadWindow{600};
inline constexpr std::uint32_t kStalledPollsDegraded = 3;
inline constexpr std::int32_t kStuckVetoMinimum = 5;

// Managed state of the sync commands: the login's sync job and where it runs. An empty job
// (sync not in this build) makes Synchronize and Continue start nothing.
struct SyncControl {
    std::function<rt::Task<void>()> sync_task;
    rt::Executor executor;
    std::shared_ptr<rt::Clock> clock;
    std::uint64_t sync_interval_secs = 1800;
};

// Starts the SyncTimer as the login does (first run at once).
VoidResult start_sync_timer(state::AppState& app, const SyncControl& control);

// The completed downloads of `transfer_history` stamped at or after now minus `window`; 0 when
// the query fails.
std::int64_t count_recent_completed_downloads(db::DbConnection& conn, rt::Clock::Wall now, std::chrono::seconds window);

rt::Task<Result<ipc::SyncStatusState>> get_sync_status(std::shared_ptr<state::AppState> app);
Result<std::string> trigger_sync(state::AppState& app, const SyncControl& control);
void pause_sync(state::AppState& app, ipc::AppHandle& shell);
void resume_sync(state::AppState& app, const SyncControl& control, ipc::AppHandle& shell);
Result<std::uint32_t> cancel_all_uploads(state::AppState& app, ipc::AppHandle& shell);

ipc::FastPathHealth get_fast_path_health(const state::AppState& app);
std::vector<ipc::ContainerSyncFault> get_container_sync_faults(const state::AppState& app);
Result<std::vector<ipc::StuckSweepVeto>> get_stuck_sweep_vetoes(const state::AppState& app);

// Needs state::AppState; trigger_sync and resume_sync also SyncControl.
void register_sync_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
