// The sign-in commands: get_login_state (from the installed session, never the stored record),
// start_login, complete_login and logout (the bodies live in authorization/session.hpp).
#pragma once

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

// Needs state::AppState and authorization::Session in the managed-state store.
void register_session_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
