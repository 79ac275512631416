#include "commands/mount.hpp"

#include "app/paths.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::commands {

void register_mount_preference_commands(ipc::Dispatcher& dispatcher) {
    dispatcher.handle<ipc::cmd::GetMountPathPreference>(
        [](const ipc::CallContext&) -> std::optional<std::string> { return app::default_sync_root_path().string(); });
}

}  // namespace quilta::commands
