// Program entry and assembly: the command catalogue and its dispatcher, the application context
// (built on its own 8 MiB thread), the window shell with its plugins, then the event loop.
#pragma once

#include <filesystem>
#include <functional>

#include "app/application.hpp"
#include "context/app_config.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::shell {
class Shell;
struct UpdaterSettings;
}  // namespace quilta::shell

namespace quilta::app {

struct RunHooks {
    // Called on the main thread once the shell and the dispatcher exist, before the loop runs.
    std::function<void(shell::Shell&, ipc::Dispatcher&)> ready;
    // Called on the main thread after start-up succeeded, with the application handle and the
    // shell's managed state.
    std::function<void(const Application&, ipc::ManagedState&)> started;
    // Sees every event emitted to the front end (any thread).
    std::function<void(std::string_view event, const ipc::Json& payload)> on_emit;
    // Adjusts the updater's settings as read at start-up (the install folder, say).
    std::function<void(shell::UpdaterSettings&)> updater_settings;
    // Takes the place of the exec that restarts into an installed update, once the loop ended.
    std::function<void(const std::filesystem::path& program)> exec_restart;
};

// Assembles and runs the program; returns the exit code the application asked for.
int run_application(int argc, char** argv, const RunHooks& hooks = {});

// Builds the application context on a thread with an 8 MiB stack and waits for it. A failed
// creation writes the reason to standard error and exits with status 101.
context::AppContext create_app_context_on_thread();

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Registers every command body that exists in this build.
void register_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::app
