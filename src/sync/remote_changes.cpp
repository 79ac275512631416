/*
 * Binds the remote-change slots of the service record to the dirty marks, long poll, events poll
 * and dirty worker. Each stored function keeps its own copy of `app_of` and calls it on use, so
 * installing touches no application state. The starters ignore the state they are passed and work
 * from that handle.
 */
#include "sync/remote_changes.hpp"

#include "sync/dirty/worker.hpp"
#include "sync/events_poll/mod.hpp"
#include "sync/long_poll/long_poll.hpp"

namespace quilta::sync {

void install_remote_change_services(SyncServices& s, std::function<SyncApp()> app_of) {
    s.mark_container_dirty = [app_of](const state::ContainerKey& key) {
        // The key is rebuilt from its id: Share gives a share key, any other kind a workspace key.
        const auto target = key.kind == state::ContainerKey::Kind::Share ? state::share_key(key.id) : state::workspace_key(key.id);
        app_of().state->dirty_marks->mark_container_dirty(target);
    };
    s.clear_marks_covered_by_walk = [app_of](const std::set<std::string>& walked, rt::Clock::Mono started) {
        app_of().state->dirty_marks->clear_marks_covered_by_walk(walked, started);
    };
    s.load_long_poll_targets = [app_of](db::DbConnection& conn) -> Result<std::set<state::LongPollTarget>> {
        return load_long_poll_targets(*app_of().state, conn);
    };
    s.start_long_poll_cohort = [app_of](state::AppState&, std::shared_ptr<state::ActivityMap> map, rt::CancellationToken token) {
        start_long_poll_cohort(app_of(), std::move(map), std::move(token));
    };
    s.run_events_poll = [app_of](state::AppState&, rt::CancellationToken token) { return run_events_poll(app_of(), std::move(token)); };
    s.run_dirty_worker = [app_of](state::AppState&, rt::CancellationToken token) {
        SyncApp app = app_of();
        // Copied out before `app` is moved, since the order in which call arguments are evaluated
        // is not fixed.
        auto marks = app.state->dirty_marks;
        return run_dirty_worker(std::move(app), std::move(marks), std::move(token));
    };
}

}  // namespace quilta::sync
