#include "commands/utility.hpp"

#include "base/log.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::commands {

void register_utility_commands(ipc::Dispatcher& dispatcher) {
    dispatcher.handle<ipc::cmd::QuitApp>([](const ipc::CallContext& ctx) {
        static const log::Logger logger("quilta_desktop_lib::commands::utility");
        logger.info("quit_app requested from frontend");
        // Timers are optional here: quitting before set-up registered them must still exit.
        if (auto hooks = ctx.state.get<LifecycleHooks>(); hooks && hooks->cancel_all_timers) hooks->cancel_all_timers();
        ctx.app.exit(0);
    });
}

}  // namespace quilta::commands
