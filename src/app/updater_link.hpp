// Self-update wired to the running program: the update commands' services (the updater's
// settings, the UpdateCheck and Sync timers, the shell's notifications and events) in the managed
// state, and the update job that the UpdateCheck timer and the start-up check run.
#pragma once

#include <functional>
#include <string>

#include "app/application.hpp"
#include "platform/shell/updater.hpp"

namespace quilta::app {

using NotifyPort = std::function<VoidResult(const std::string& title, const std::string& body)>;

// After start-up registered `app.state`.
void link_updater(const Application& app, ipc::ManagedState& managed, shell::UpdaterSettings settings, NotifyPort notify);

}  // namespace quilta::app
