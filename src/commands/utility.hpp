// quit_app: the in-app way out (the tray icon may be hidden by the system). Unlike the tray's
// Quit it leaves the provider connected and the sync root registered.
#pragma once

#include <functional>

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

// Managed state: what quitting must stop first. Set up by the start-up sequence.
struct LifecycleHooks {
    std::function<void()> cancel_all_timers;
};

void register_utility_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
