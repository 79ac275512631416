// The update commands and the periodic update job: the running version and channel, the beta
// preference, the check interval, a manual check, installing an offer or the latest stable release,
// and the job that installs updates by itself. Installations pause sync first; one process-wide
// install lock keeps two of them from unpacking and swapping at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/records.hpp"
#include "platform/shell/updater.hpp"
#include "runtime/runtime.hpp"

namespace quilta::ipc { class Dispatcher; }
namespace quilta::state { class AppState; }

namespace quilta::commands {

inline constexpr std::chrono::seconds kAutoInstallDelay{60};
inline constexpr std::string_view kUpdateNotificationTitle = "Quilta Update";

// Managed state of the update commands and the job, set up with the application.
struct UpdaterServices {
    shell::UpdaterSettings settings;
    // Registers and starts the UpdateCheck timer; fails while one is registered.
    std::function<VoidResult(std::uint64_t interval_secs)> start_update_check_timer;
    // Starts the SyncTimer as resuming sync does; empty when sync is not in this build.
    std::function<VoidResult()> start_sync_timer;
    std::function<VoidResult(const std::string& title, const std::string& body)> notify;
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

// Needs state::AppState and UpdaterServices in the managed-state store.
void register_updater_commands(ipc::Dispatcher& dispatcher);

// What the window is shown of an offer; the date as "2025-03-05 15:07:09 +00:00".
ipc::UpdateInfo update_info(const shell::UpdateOffer& offer);

// One run of the periodic update job: check, announce, wait a minute, pause sync, install, restart.
// A failed installation puts the paused flag back as it was and, when sync was running, its timer.
rt::Task<void> run_update_check_job(std::shared_ptr<UpdaterServices> services, std::shared_ptr<state::AppState> state);

}  // namespace quilta::commands
