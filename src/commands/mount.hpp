// The mount commands of the front end. On this platform the mount location is fixed (the
// default sync root), so the commands about choosing it and the other edition's provider
// diagnostics answer fixed values; mounting itself is the provider's, reached through the
// managed `MountControl`.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace quilta::ipc { class Dispatcher; }
namespace quilta::cloud_filter { struct MountServices; }

namespace quilta::commands {

inline constexpr std::string_view kMountPathManaged = "Mount path is managed by Windows Cloud Files and cannot be changed";

// Managed state: the provider's mount operations, installed by the set-up.
struct MountControl {
    std::function<ipc::MountState()> mount_state;
    std::function<VoidResult()> mount;
    std::function<VoidResult()> unmount;
    std::function<VoidResult()> reset;
};

// get_mount_path_preference answers the default sync root ($HOME/Quilta) as text, whatever was
// asked before; select_mount_path always fails; clear_mount_path_preference does nothing;
// get_mount_state, mount_filesystem, unmount_filesystem and reset_file_provider_domain go to the
// MountControl; the rebuild progress and the fault are null, the health "Unsupported".
void register_mount_preference_commands(ipc::Dispatcher& dispatcher);

// The mount commands' bodies over the provider's mount `services`.
MountControl mount_control(std::shared_ptr<const cloud_filter::MountServices> services);

}  // namespace quilta::commands
