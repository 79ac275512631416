// The sync and file commands wired to the running program: the login's sync job for Synchronize
// and Continue, and the desktop's file manager for showing items.
#pragma once

#include "app/application.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::app {

// After start-up registered `app.state` and the session.
void link_sync_commands(const Application& app, ipc::ManagedState& managed);

}  // namespace quilta::app
