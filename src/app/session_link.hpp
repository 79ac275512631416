// Connects the shell to the session area: builds the Session on AppState (registered as managed
// state for the sign-in commands) and the services that restore, refresh and complete logins.
#pragma once

#include "app/login_restore.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/credentials/store.hpp"

namespace quilta::app {

// `app.state` must be set. Also fills `app.services->finish_oauth_login`.
LoginServices make_session_login_services(const Application& app, ipc::ManagedState& managed,
                                          credentials::CredentialStore& store);

}  // namespace quilta::app
