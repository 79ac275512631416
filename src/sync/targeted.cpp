/*
 * Brings a single share or workspace up to date through the service record. run_targeted_sync
 * decides whether the container may be walked at all, then sync_container_nodes walks it, settles
 * its billing state, sweeps, stamps and confirms jobs, in that order. The placeholder operations
 * gathered on the way come back to the caller, which applies them last.
 */
#include "sync/targeted.hpp"

#include "base/log.hpp"
#include "db/helpers/db_time.hpp"
#include "sync/events_poll/mod.hpp"
#include "sync/mod.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::targeted");
}  // namespace

rt::Task<ContainerNodesSynced> sync_container_nodes(SyncApp app, db::DbConnection& conn, storage::ContainerRef container,
                                                   std::string listing_start, std::string activity_time) {
    auto& st = *app.state;
    const auto& s = *app.services;
    const bool share = container.kind == storage::ContainerKind::Share;
    ContainerNodesSynced out;
    const auto& nodes = share ? s.sync_share_nodes : s.sync_workspace_nodes;
    // A missing walk entry is no error here: the result keeps walked and complete false, and
    // billing state and jobs stay untouched.
    if (!nodes) co_return out;
    out.walked = true;
    auto walk = nodes(st, conn, container.id);
    NodeSyncOutcome outcome = co_await std::move(walk);
    const auto key = share ? state::ContainerKey::share(container.id) : state::ContainerKey::workspace(container.id);
    // A walk that ended incomplete without a billing error proves nothing either way, so the state
    // recorded earlier stays as it is.
    if (outcome.billing_error) st.container_state.set_container_billing_error(key, outcome.billing_error);
    else if (outcome.complete) st.container_state.set_container_billing_error(key, std::nullopt);
    // The sweep adds to the same operation list the walk filled and shares its pending set, so it
    // has to finish before the jobs are confirmed and the list is moved out.
    if (outcome.sweepable()) {
        if (const auto& sweep = share ? s.sweep_stale_share_nodes : s.sweep_stale_workspace_nodes) {
            auto swept = sweep(st, conn, container.id, listing_start, outcome.pending_set, outcome.listed_parents,
                               outcome.placeholder_ops);
            co_await std::move(swept);
        }
    }
    out.complete = outcome.complete;
    // An incomplete walk, or a record without a stamp entry, leaves `stamped` at its default,
    // which reads as success.
    if (outcome.complete)
        if (const auto& stamp = share ? s.update_share_sync_activity : s.update_workspace_sync_activity)
            out.stamped = stamp(conn, container.id, activity_time);
    mutations::confirm_pending_jobs(outcome.pending_set, conn, listing_start, outcome.complete);
    out.ops = std::move(outcome.placeholder_ops);
    co_return out;
}

rt::Task<void> run_targeted_sync(SyncApp app, storage::ContainerRef target) {
    auto& st = *app.state;
    const auto& s = *app.services;
    const bool share = target.kind == storage::ContainerKind::Share;
    // The checks that need no database come first; each early return leaves without a fault, an
    // event or a change notice.
    if (!st.get_auth_session()) {
        logger.warn("Not logged in; skipping targeted sync");
        co_return;
    }
    if (st.cadence.is_in_walk_set(target.id)) {
        logger.debug("Skipping targeted sync \u2014 the full cycle is walking this container", {{"container_id", target.id}});
        co_return;
    }
    const bool allowed = share ? st.container_state.is_share_sync_allowed(target.id)
                               : st.container_state.is_workspace_sync_allowed(target.id);
    if (!allowed) {
        logger.debug("Skipping targeted sync \u2014 container state blocked", {{"container_id", target.id}});
        co_return;
    }
    auto conn = st.get_db_connection();
    if (!conn) {
        logger.warn("No DB connection for targeted sync");
        co_return;
    }
    // Only what the user follows is walked: another container's tree is neither theirs to hold
    // nor a walk the service should pay for.
    if (!is_followed_container(*conn, share ? state::share_key(target.id) : state::workspace_key(target.id))) {
        logger.info("Skipping targeted sync \u2014 not a joined workspace or an external share", {{"container_id", target.id}});
        co_return;
    }
    // One clock reading, taken before the walk, gives both strings, so the listing start and the
    // activity stamp name the same instant in two formats.
    const auto now = st.clock().wall_now();
    const std::string instant = db::rfc3339(now);
    const std::string activity = db::micros_z(now);
    auto synced = sync_container_nodes(app, *conn, target, instant, activity);
    ContainerNodesSynced r = co_await std::move(synced);
    if (r.walked && r.complete && !r.stamped)
        logger.warn("Failed to record container sync activity",
                    {{"container_id", target.id}, {"error", r.stamped.error().message}});
    // A missing walk counts as a fault just like an incomplete one; a stamp that failed on its own
    // is only logged.
    if (!r.walked || !r.complete) st.cadence.record_fast_path_fault("targeted sync did not complete cleanly");
    // Sent after an incomplete walk too, and before the operations are applied.
    if (s.emit) s.emit(kSyncComplete);
    if (s.notify_filesystem_changed) {
        auto applied = s.notify_filesystem_changed(st, std::move(r.ops));
        co_await std::move(applied);
    }
    logger.info("Targeted sync completed", {{"container_id", target.id}, {"label", target.word()}});
}

}  // namespace quilta::sync
