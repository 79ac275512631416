// Registers every command body that exists in this build with the dispatcher.
#pragma once

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

void register_all_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
