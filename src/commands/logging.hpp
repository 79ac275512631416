// Routes the logging commands (level, retention, log directory) to the logging area's bodies.
#pragma once

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

// set_log_level takes the LogReloadHandle from the managed-state store.
void register_logging_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
