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
};

// The running program's: connects with connect_provider over `app`, the FUSE front serving the
// root to programs.
MountServices provider_mount_services(ProviderApp app, IconLocations icons, std::function<void()> start_sync);

// After a login and at start-up: registers and connects, re-registering once when the first
// connect fails. Reports nothing but log lines; a failed mount leaves the user unmounted.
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
