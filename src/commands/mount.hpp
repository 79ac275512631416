// Mount commands answered without the provider: the default local root offered to the user.
#pragma once

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

// get_mount_path_preference: the default sync root ($HOME/Quilta) as text; no stored
// preference is consulted.
void register_mount_preference_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
