/*
 * Fills the services of the update commands with functions bound to the running program and
 * registers them in the managed state. The same services object also backs the update job placed
 * in `app.services`, so commands and timed checks share one set of settings. `app.services` must
 * be set before the call.
 */
#include "app/updater_link.hpp"

#include "app/startup.hpp"
#include "authorization/session.hpp"
#include "commands/updater.hpp"
#include "state/app_state.hpp"

namespace quilta::app {

void link_updater(const Application& app, ipc::ManagedState& managed, shell::UpdaterSettings settings, NotifyPort notify) {
    auto services = std::make_shared<commands::UpdaterServices>();
    services->settings = std::move(settings);
    services->start_update_check_timer = [app](std::uint64_t interval) {
        return start_update_check_timer(app, base::TimerKind::UpdateCheck, interval);
    };
    // As resuming sync starts it: the session's sync job, when sync is in this build.
    services->start_sync_timer = [app, weak = std::weak_ptr(managed.get<authorization::Session>())]() -> VoidResult {
        auto session = weak.lock();
        // No session or no sync job counts as success: there is nothing to start.
        if (!session || !session->hooks().sync_task) return {};
        return base::start_timer(app.state->timers(), app.executor, app.clock, base::TimerKind::SyncTimer,
                                 session->config().sync_interval_secs, true, session->hooks().sync_task);
    };
    services->notify = std::move(notify);
    services->emit = [shell = app.shell](std::string_view event, const nlohmann::json& payload) {
        if (shell) shell->emit(event, payload);
    };
    managed.manage(services);
    // The job shares ownership of the services, so they stay alive as long as it is installed.
    app.services->run_update_check_job = [services](std::shared_ptr<state::AppState> state) {
        return commands::run_update_check_job(services, std::move(state));
    };
}

}  // namespace quilta::app
