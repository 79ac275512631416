/*
 * Runs a loop that polls account events from a saved cursor and turns them into stored activity
 * rows, container re-lists and dirty marks. Each round waits, fetches pages, stores the events,
 * resyncs containers if a lifecycle event came in, maps the events to marks, and only then moves
 * the cursor, so a round that falls short reads the same window again. The cursor and the stall
 * count live in the shared cadence state and carry over between rounds. The container resync stops
 * the long-poll cohort and starts a new one under the restart lock. Database handles and services
 * are obtained through the app state.
 */
#include "sync/events_poll/mod.hpp"

#include <bit>

#include "base/log.hpp"
#include "db/helpers/activity_event.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"
#include "runtime/blocking.hpp"
#include "stored/notify.hpp"
#include "sync/dirty/worker.hpp"
#include "sync/targeted.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::events_poll");

using Outcome = EventsDrain::Outcome;

// A null argument selects the shared defaults, so the loop can dereference the result without
// checking it.
std::shared_ptr<const EventsPollDeps> or_default(std::shared_ptr<const EventsPollDeps> deps) {
    return deps ? std::move(deps) : default_events_poll_deps();
}

std::string cursor_text(rt::Clock::Wall t) { return db::micros_z(t); }

// Runs on the blocking pool, one transaction per page of events.
void store_poll_activity_events(state::AppState& st, const std::vector<api::EventEntry>& events, std::size_t page) {
    auto conn = st.get_db_connection();
    if (!conn) {
        logger.warn("No DB connection for storing activity events");
        return;
    }
    // The clock is read once, so one time is handed over for the whole batch.
    const auto rows = db::store_activity_events(events, cursor_text(st.clock().wall_now()));
    // A page of zero would keep the loop below from ever advancing, so the step is at least one
    // row.
    page = std::max<std::size_t>(page, 1);
    for (std::size_t first = 0; first < rows.size(); first += page) {
        const auto from = rows.begin() + static_cast<std::ptrdiff_t>(first);
        // The last slice is cut to what is left: 250 rows with a page of 100 go in as 100, 100 and
        // 50.
        const std::vector<db::NewActivityEvent> slice(from, from + static_cast<std::ptrdiff_t>(std::min(page, rows.size() - first)));
        // The first failed page ends the run and skips the pruning. The failure is logged and not
        // returned, so the poll carries on with its other steps.
        if (auto inserted = db::insert_activity_events(*conn, slice); !inserted) {
            logger.warn("Failed to store activity events in DB", {{"error", inserted.error().message}});
            return;
        }
    }
    logger.debug("Stored activity events in DB", {{"count", rows.size()}});
    if (auto pruned = db::prune_old_activity_events(*conn); !pruned)
        logger.warn("Failed to prune old activity events", {{"error", pruned.error().message}});
}

// One new container's node sync, as the cycle runs it.
rt::Task<void> sync_new_container(SyncApp app, db::DbConnection& conn, storage::ContainerRef c, const std::string& listing_start,
                                  const std::string& sync_time) {
    // The connection and both time strings are references held across suspension points, so the
    // caller must keep them alive until this task ends. The resync does that by awaiting each run
    // within its own frame.
    auto& st = *app.state;
    const auto& s = *app.services;
    const bool share = c.kind == storage::ContainerKind::Share;
    const bool allowed = share ? st.container_state.is_share_sync_allowed(c.id) : st.container_state.is_workspace_sync_allowed(c.id);
    if (!allowed) {
        if (share) logger.debug("Skipping new share node sync \u2014 container state blocked", {{"share_id", c.id}});
        else logger.debug("Skipping new workspace node sync \u2014 container state blocked", {{"ws_id", c.id}});
        co_return;
    }
    auto synced = sync_container_nodes(app, conn, c, listing_start, sync_time);
    ContainerNodesSynced r = co_await std::move(synced);
    // Without a completed walk the operations are dropped and the filesystem is not told of
    // anything.
    if (!r.walked) co_return;
    if (s.notify_filesystem_changed) {
        auto applied = s.notify_filesystem_changed(st, std::move(r.ops));
        co_await std::move(applied);
    }
}

}  // namespace

// A failed read leaves its set empty and does not fail the call, so the result may be partial.
// Callers that must tell "none" from "unreadable" use load_followed_containers.
EventsPollTargets load_events_poll_targets(db::DbConnection& conn) {
    EventsPollTargets out;
    if (auto ws = db::load_workspace_ids_by_user_status(conn, "joined"))
        for (auto& id : *ws) out.workspaces.insert(std::move(id));
    if (auto shares = db::load_external_shares(conn)) {
        for (auto& s : *shares) out.shares.insert(std::move(s.share_id));
    } else {
        logger.error("Failed to load external shares for events poll", {{"error", shares.error().message}});
    }
    return out;
}

// Both reads must succeed before anything is built, so a caller gets either the complete sets or
// the first error.
Result<EventsPollTargets> load_followed_containers(db::DbConnection& conn) {
    auto ws = db::load_workspace_ids_by_user_status(conn, "joined");
    if (!ws) return tl::unexpected(ws.error());
    auto shares = db::load_external_shares(conn);
    if (!shares) return tl::unexpected(shares.error());
    EventsPollTargets out;
    for (auto& id : *ws) out.workspaces.insert(std::move(id));
    for (auto& s : *shares) out.shares.insert(std::move(s.share_id));
    return out;
}

bool is_followed(const EventsPollTargets& followed, const state::LongPollTarget& container) {
    return container.kind == state::LongPollTarget::Kind::Share ? followed.shares.contains(container.id)
                                                                : followed.workspaces.contains(container.id);
}

bool is_followed_container(db::DbConnection& conn, const state::LongPollTarget& container) {
    auto followed = load_followed_containers(conn);
    // Unreadable: the sync is not refused for it, as before the check existed.
    return !followed || is_followed(*followed, container);
}

// One-directional: with {a, b} before and {b, c} after, the result is just c, and the vanished a
// is not reported. The sets are unordered, so the order of the result carries no meaning.
std::vector<std::string> new_target_ids(const std::unordered_set<std::string>& after, const std::unordered_set<std::string>& before) {
    std::vector<std::string> out;
    for (const auto& id : after)
        if (!before.contains(id)) out.push_back(id);
    return out;
}

// An event without a subcategory does not count as a storage event.
bool is_storage_event(const api::EventEntry& event) {
    return event.subcategory && (*event.subcategory == "storage" || *event.subcategory == "transfer");
}

std::shared_ptr<const EventsPollDeps> default_events_poll_deps() {
    // Built once on first use and then shared by all callers, which is why it is handed out as
    // const.
    static const auto deps = [] {
        auto d = std::make_shared<EventsPollDeps>();
        d->search = [](std::string token, std::string user, std::string created_min, std::uint32_t limit,
                       std::uint32_t offset) -> rt::Task<EventsSearchResult> {
            auto page = api::search_events(std::move(token), std::move(user), std::move(created_min), limit, offset);
            co_return co_await std::move(page);
        };
        return std::shared_ptr<const EventsPollDeps>(d);
    }();
    return deps;
}

// Pages by offset over a fixed created_min, and keeps the events already gathered whatever the
// outcome, so a failure on page three still delivers pages one and two. The deps are held by
// reference and must outlive the task; the poll loop keeps its shared pointer for that long.
rt::Task<EventsDrain> walk_event_pages(SyncApp app, const EventsPollDeps& deps, std::string token, std::string user_id,
                                       std::string created_min) {
    auto& clock = app.state->clock();
    const auto& cfg = *app.fast_path;
    // Fixed once for the whole walk, so all gate waits share a single budget. With a budget of 60
    // s, a walk that meets a paused gate after 45 s passes 15 s to the wait, and after 60 s it
    // passes zero.
    const auto gate_deadline = clock.now() + cfg.events_gate_budget;
    EventsDrain drain;
    for (std::uint32_t p = 0; p < cfg.events_max_pages; ++p) {
        // The first page goes out with no pause and no gate check; both apply only between pages.
        if (p > 0) {
            auto pause = clock.sleep_for(cfg.events_page_pause);
            co_await std::move(pause);
            if (deps.gate.paused && deps.gate.paused()) {
                const auto now = clock.now();
                const rt::Clock::Duration left = gate_deadline > now ? gate_deadline - now : rt::Clock::Duration::zero();
                auto wait = deps.gate.wait(left);
                if (!co_await std::move(wait)) {
                    drain.outcome = Outcome::FetchFailed;
                    drain.error = api::PollError(api::GeneralError(
                        "events page walk paused on the rate-limit gate past its " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg.events_gate_budget).count()) + "s budget"));
                    co_return drain;
                }
            }
        }
        auto page = deps.search(token, user_id, created_min, cfg.events_page_size, p * cfg.events_page_size);
        EventsSearchResult got = co_await std::move(page);
        if (!got) {
            drain.outcome = Outcome::FetchFailed;
            drain.error = std::move(got.error());
            co_return drain;
        }
        // Only a short page proves the end of the stream. With a page size of 100, exactly 200
        // events need a third, empty page to count as drained; if the page limit is two, the same
        // walk ends as PageBudgetExceeded.
        const bool full = got->events.size() >= cfg.events_page_size;
        for (auto& e : got->events) drain.events.push_back(std::move(e));
        if (!full) {
            drain.outcome = Outcome::FullyDrained;
            co_return drain;
        }
        if (p >= 1) logger.info("Events poll paging through a backlog", {{"page", p + 1}, {"fetched", drain.events.size()}});
    }
    drain.outcome = Outcome::PageBudgetExceeded;
    co_return drain;
}

bool is_unauthorized(const api::PollError& error) {
    if (error.is_auth()) return true;
    const auto* api = error.error().api_error();
    return api && (api->http_status == 401 || api::is_auth_failure_code(api->api_error.code));
}

// Called for each poll that had to hold the cursor. Usually it just counts; at widening intervals
// it also marks all loaded targets dirty, so a long stall does not cause a full re-list on every
// poll.
void note_events_poll_stall(const SyncApp& app, const std::string& created_min) {
    auto& st = *app.state;
    auto& count = st.cadence.stalled_polls;
    std::uint32_t seen = count.load();
    std::uint32_t stalls = 0;
    do {
        // The count stays at its maximum and never wraps to zero, which would restart the series
        // of forced listings. On a lost race, compare_exchange_weak reloads seen and the sum is
        // redone.
        stalls = seen == std::numeric_limits<std::uint32_t>::max() ? seen : seen + 1;
    } while (!count.compare_exchange_weak(seen, stalls));
    logger.debug("Events poll ended without advancing its cursor", {{"stalls", stalls}, {"created_min", created_min}});
    // Passes only for three times a power of two: 6 / 3 = 2 passes, 9 / 3 = 3 does not, 12 / 3 = 4
    // does. The capped count 4294967295 divides to 1431655765, which is no power of two, so a
    // saturated counter forces no further listings.
    if (stalls < 3 || stalls % 3 != 0 || !std::has_single_bit(stalls / 3)) return;
    auto conn = st.get_db_connection();
    if (!conn) {
        logger.warn("No DB connection; cannot force a listing for a stalled events cursor");
        return;
    }
    const auto targets = load_events_poll_targets(*conn);
    for (const auto& id : targets.workspaces) st.dirty_marks->mark_container_dirty(state::workspace_key(id));
    for (const auto& id : targets.shares) st.dirty_marks->mark_container_dirty(state::share_key(id));
    logger.warn("Events cursor has not advanced for several polls \u2014 re-listing every container, since a remote delete has no other way to reach us",
                {{"stalls", stalls}, {"workspaces", targets.workspaces.size()}, {"shares", targets.shares.size()}});
}

rt::Task<void> resync_containers_after_lifecycle_events(SyncApp app, std::shared_ptr<const LongPollDeps> long_poll) {
    auto& st = *app.state;
    const auto& s = *app.services;
    // These three early exits come before the cohort is cancelled, so a skipped resync leaves the
    // running long polls alone.
    if (!st.get_auth_session()) {
        logger.warn("Not logged in; skipping container resync");
        co_return;
    }
    if (st.cadence.sync_running.load()) {
        logger.debug("Skipping container resync \u2014 full sync in progress");
        co_return;
    }
    auto conn = st.get_db_connection();
    if (!conn) {
        logger.warn("No DB connection for container resync");
        co_return;
    }
    // Held from the cancel to the start, so a cycle's closing phase cannot start a cohort in
    // between whose token this resync would then drop.
    auto locking = st.cadence.incremental_restart_lock().lock();
    auto restart = co_await std::move(locking);
    st.cadence.cancel_long_poll_cohort();
    // Must be read before the listings write to the database; otherwise new containers would
    // appear in both snapshots and never get their first node sync.
    const auto before = load_events_poll_targets(*conn);
    // Taken before either listing begins. The stale lookups and the node syncs of new containers
    // all receive this same time.
    const std::string listing_start = db::rfc3339(st.clock().wall_now());
    // Both stay false when the service is not set or its listing reports failure, which also rules
    // out the matching sweep.
    bool workspaces_listed = false, shares_listed = false;
    if (s.sync_all_workspaces) {
        auto listed = s.sync_all_workspaces(st, *conn);
        workspaces_listed = co_await std::move(listed);
    }
    if (s.sync_user_shares) {
        auto listed = s.sync_user_shares(st, *conn);
        shares_listed = co_await std::move(listed);
    }
    Ops ops;
    // Sweeping is allowed only after a successful listing, since after a failed one containers
    // that still exist could pass for stale. Workspaces and shares are judged separately, so one
    // failing does not hold back the other.
    if (workspaces_listed && s.load_stale_workspace_ids && s.sweep_stale_workspaces_with_cascade)
        if (auto stale = s.load_stale_workspace_ids(*conn, listing_start)) s.sweep_stale_workspaces_with_cascade(*conn, *stale, ops);
    if (shares_listed && s.load_stale_share_ids && s.sweep_stale_shares_with_cascade)
        if (auto stale = s.load_stale_share_ids(*conn, listing_start, true)) s.sweep_stale_shares_with_cascade(*conn, *stale, ops);
    if (!ops.empty() && s.notify_filesystem_changed) {
        auto applied = s.notify_filesystem_changed(st, std::move(ops));
        co_await std::move(applied);
    }
    // Refreshed before the new containers are synced, because sync_new_container asks this state
    // whether each one is allowed.
    st.container_state.seed_container_hierarchy(*conn);
    st.container_state.seed_paused_orgs(*conn);

    const auto after = load_events_poll_targets(*conn);
    const auto new_workspaces = new_target_ids(after.workspaces, before.workspaces);
    const auto new_shares = new_target_ids(after.shares, before.shares);
    if (!new_workspaces.empty() || !new_shares.empty())
        logger.info("Syncing nodes for new containers", {{"new_workspaces", new_workspaces.size()}, {"new_shares", new_shares.size()}});
    const std::string sync_time = db::micros_z(st.clock().wall_now());
    // Awaited one at a time, as all the runs share one connection.
    for (const auto& id : new_workspaces) {
        auto run = sync_new_container(app, *conn, storage::ContainerRef::workspace(id), listing_start, sync_time);
        co_await std::move(run);
    }
    for (const auto& id : new_shares) {
        auto run = sync_new_container(app, *conn, storage::ContainerRef::share(id), listing_start, sync_time);
        co_await std::move(run);
    }
    auto replaced = replace_long_poll_cohort(app, *conn, sync_time, long_poll);
    co_await std::move(replaced);
    // Released only once the new cohort is in place; the announcements below do not need the lock.
    restart.unlock();
    if (s.emit) s.emit("sync-complete");
    stored::notify_filesystem_changed(st, stored::FilesystemChange{stored::FilesystemChange::FullResync{}});
    logger.info("Container resync completed");
}

// Ends on cancellation, on a missing session or on expired authentication; all other troubles lead
// to another round.
rt::Task<void> run_events_poll(SyncApp app, rt::CancellationToken cancel, std::shared_ptr<const EventsPollDeps> deps_in,
                               std::shared_ptr<const LongPollDeps> long_poll) {
    const auto deps = or_default(std::move(deps_in));
    auto& st = *app.state;
    auto& clock = st.clock();
    const auto& cfg = *app.fast_path;
    std::optional<rt::Clock::Mono> last_start;
    auto cancelled = [&] {
        logger.debug("Events poll loop cancelled");
    };
    for (;;) {
        if (last_start) {
            // Spacing is measured from the start of the last fetch, so frequent wakes cannot cause
            // back-to-back polls. With 10 s spacing, a poll that took 4 s is followed by a 6 s
            // sleep, and one that took 12 s by none.
            const auto ready = *last_start + cfg.events_min_spacing;
            if (clock.now() < ready) {
                auto spacing = clock.sleep_until(ready, cancel);
                if (!co_await std::move(spacing)) co_return cancelled();
            }
        }
        {
            auto woken = st.events_poll_wake->wait(cancel);
            auto idle = rt::with_timeout(clock, cfg.events_poll_interval, std::move(woken));
            // An empty result means the interval ran out and a regular poll is due, true means an
            // early wake, and false means the wait was cancelled.
            const std::optional<bool> reason = co_await std::move(idle);
            if ((reason && !*reason) || cancel.is_cancelled()) co_return cancelled();
            if (reason) logger.debug("Events poll woken early by activity");
        }
        const auto cursor = st.cadence.get_events_cursor();
        if (!cursor) {
            logger.debug("No last event timestamp set; skipping events poll");
            continue;
        }
        const auto session = st.get_auth_session();
        if (!session) {
            logger.debug("Not logged in; stopping events poll");
            co_return;
        }
        const std::string created_min = *cursor;
        logger.debug("Polling events API", {{"created_min", created_min}});
        last_start = clock.now();
        // Read before the fetch so that events created during it are not skipped. If a fetch runs
        // from 12:00:00 to 12:00:05, the cursor becomes 12:00:00 and an event from 12:00:03 still
        // falls in the next window.
        const std::string candidate = cursor_text(clock.wall_now());

        auto walk = walk_event_pages(app, *deps, session->access_token, session->user_id, created_min);
        auto fetched = co_await rt::race(cancel, std::move(walk));
        if (!fetched) {
            logger.debug("Events poll cancelled during API call");
            co_return;
        }
        // Catches a cancel that arrives just as the walk finishes. Beyond this check the round
        // runs on until its next cancellable sleep or wait, so the steps below are not cut off
        // halfway by this loop.
        if (cancel.is_cancelled()) {
            logger.debug("Events poll cancelled before cursor write; discarding page");
            co_return;
        }
        EventsDrain& drain = *fetched;
        if (!drain.events.empty()) {
            // The lambda captures locals by reference, which holds because the task is awaited
            // before this frame moves on.
            auto stored = rt::run_blocking([&] { store_poll_activity_events(st, drain.events, cfg.events_page_size); });
            co_await std::move(stored);
        }
        // Events from a truncated or failed walk count too. However many lifecycle events there
        // are, they trigger one resync, and it finishes before the mapping starts.
        std::vector<std::string> lifecycle;
        for (const auto& e : drain.events)
            if (is_lifecycle_event(e.name)) lifecycle.push_back(e.name);
        if (!lifecycle.empty()) {
            std::string names = "[";
            for (std::size_t i = 0; i < lifecycle.size(); ++i) names += (i ? ", \"" : "\"") + lifecycle[i] + "\"";
            logger.info("Lifecycle events detected", {{"event_names", log::Raw{names + "]"}}});
            auto resync = resync_containers_after_lifecycle_events(app, long_poll);
            co_await std::move(resync);
        }
        // Counted now because the mapping takes the events away, while the log lines below still
        // need the number.
        const std::size_t fetched_count = drain.events.size();
        {
            auto mapped = map_storage_events_to_marks(app, std::move(drain.events), drain.outcome == Outcome::FullyDrained, deps->mapping);
            co_await std::move(mapped);
        }
        if (drain.outcome == Outcome::FullyDrained) {
            // Reached only after storing and mapping have run, so ending earlier leaves the old
            // cursor and the window is fetched again.
            st.cadence.set_events_cursor(candidate);
            // Reads and clears the count in one step, so no stall counted in between is lost
            // unseen.
            const std::uint32_t was = st.cadence.stalled_polls.exchange(0);
            if (was >= 3) logger.info("Events cursor advanced again \u2014 the stream has caught up", {{"stalled_for", was}});
            continue;
        }
        // There is no backoff on this path; the spacing and the wait at the top of the loop pace
        // the next round.
        if (drain.outcome == Outcome::PageBudgetExceeded) {
            logger.warn("Events backlog exceeded the poll's page budget \u2014 holding the cursor so the remainder is re-fetched",
                        {{"created_min", created_min}, {"fetched", fetched_count}, {"max_pages", cfg.events_max_pages}});
            st.cadence.record_fast_path_fault(std::string(kEventsTruncatedFault));
            note_events_poll_stall(app, created_min);
            continue;
        }
        // Only FetchFailed is left here, and both places in the walk that set it also set the
        // error, so the dereference holds.
        const api::PollError& error = *drain.error;
        if (is_unauthorized(error)) {
            logger.warn("Events poll received 401, requesting token refresh");
            auto refresh = refresh_sync_auth(st, session->access_token);
            const RefreshOutcome outcome = co_await std::move(refresh);
            // Either outcome skips the fault record and the stall count. The next round reads the
            // session afresh, and it still goes through the spacing and the wait.
            if (outcome == RefreshOutcome::Refreshed || outcome == RefreshOutcome::AlreadyRefreshed) {
                logger.info("Token refreshed, retrying events poll");
                continue;
            }
            if (outcome == RefreshOutcome::AuthExpired) {
                logger.warn("Auth expired, stopping events poll");
                co_return;
            }
            logger.warn("Token refresh failed, backing off");
        } else {
            logger.warn("Events poll request failed", {{"error", error.text()}, {"delivered", fetched_count}});
        }
        // Shared by ordinary request failures and by refreshes that failed without the
        // authentication having expired.
        st.cadence.record_fast_path_fault(std::string(kEventsFailedFault));
        note_events_poll_stall(app, created_min);
        auto backoff = clock.sleep_for(cfg.events_error_backoff, cancel);
        if (!co_await std::move(backoff)) {
            logger.debug("Events poll cancelled during error backoff");
            co_return;
        }
    }
}

}  // namespace quilta::sync
