/*
 * Builds the sync control and the file revealer and puts both in the managed state. The sync job
 * and its interval come from the registered session, so that session must be in `managed` before
 * this runs.
 */
#include "app/sync_commands_link.hpp"

#include "authorization/session.hpp"
#include "commands/files.hpp"
#include "commands/sync.hpp"
#ifdef QUILTA_WITH_SHELL
#include "platform/shell/opener.hpp"
#endif

namespace quilta::app {

void link_sync_commands(const Application& app, ipc::ManagedState& managed) {
    auto control = std::make_shared<commands::SyncControl>();
    std::weak_ptr<authorization::Session> weak = managed.get<authorization::Session>();
    if (auto session = weak.lock(); session && session->hooks().sync_task) {
        // The stored job holds the session only weakly and ends at once when it is gone.
        control->sync_task = [weak]() -> rt::Task<void> {
            auto s = weak.lock();
            if (!s) co_return;
            auto run = s->hooks().sync_task();
            co_await std::move(run);
        };
        control->sync_interval_secs = session->config().sync_interval_secs;
    }
    control->executor = app.executor;
    control->clock = app.clock;
    managed.manage(control);
    auto revealer = std::make_shared<commands::FileRevealer>();
#ifdef QUILTA_WITH_SHELL
    revealer->reveal = shell::reveal_in_file_manager;
#endif
    managed.manage(revealer);
}

}  // namespace quilta::app
