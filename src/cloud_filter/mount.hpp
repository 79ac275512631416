// Mounting: the signed-in user's sync root registered and the provider connected to it, the
// handle kept in AppState and the mount state set to Mounted. The automatic mount after a login
// and at start-up, and the bodies of the front end's mount commands.
#pragma once

#include <functional>
#include <memory>

#include "cloud_filter/icons.hpp"
#include "cloud_filter/provider_state.hpp"
#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace quilta::state {
class AppState;
class ProviderHandle;
struct MountState;
}  // namespace quilta::state

namespace quilta::cloud_filter {

// What a mount needs of the rest of the program.
struct MountServices {
    std::shared_ptr<state::AppState> app;
    IconLocations icons;
    // Connects the provider to the registered root (connect_provider); its error text is passed on.
    std::function<Result<std::unique_ptr<state::ProviderHandle>>()> connect;
    // Starts one sync run on the runtime without waiting for it; may be empty.
    std::function<void()> start_sync;
    // Shows the user, outside the window, why the automatic mount failed and what to do; an empty
    // text once a mount is installed. May be empty.
    std::function<void(const std::string& problem)> report_problem;
};

// What the user is shown when the automatic mount of `root` failed with `error`.
std::string mount_problem_text(std::string_view root, std::string_view error);

// The running program's: connects with connect_provider over `app`, the FUSE front serving the
// root to programs.
MountServices provider_mount_services(ProviderApp app, IconLocations icons, std::function<void()> start_sync);

// After a login and at start-up: registers and connects, re-registering once when the first
// connect fails. A failure is logged and, since the user would otherwise see no folder and no
// reason, set as the mount state's Error and handed to `report_problem`.
void auto_mount_cloud_filter(const MountServices& services);

// "Not logged in", or the texts of the registration and of the connect; nothing when a provider
// is connected already. A successful mount starts one sync run.
VoidResult mount_filesystem(const MountServices& services);
// Drops the provider (if any) and sets Unmounted; the registration stays.
VoidResult unmount_filesystem(const MountServices& services);
// Drops the provider, throws the registration away and mounts afresh. A failure after the drop
// leaves the provider disconnected and the mount state as it was.
VoidResult reset_file_provider_domain(const MountServices& services);

// The mount state as the front end reads it.
ipc::MountState mount_state_record(const state::MountState& state);

}  // namespace quilta::cloud_filter
