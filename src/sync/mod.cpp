#include "sync/mod.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "quilta/api/rate_limit.hpp"
#include "runtime/blocking.hpp"
#include "runtime/job_pool.hpp"
#include "state/container_state.hpp"
#include "stored/notify.hpp"
#include "sync/api.hpp"
#include "sync/org/mod.hpp"
#include "sync/share/stale_cascade.hpp"
#include "sync/tree_services.hpp"
#include "sync/workspace/stale_cascade.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync");
const log::Logger workspace_logger("quilta_desktop_lib::sync::workspace");
const log::Logger share_logger("quilta_desktop_lib::sync::share");
const log::Logger events_poll_logger("quilta_desktop_lib::sync::events_poll");

std::string trigger_text(std::optional<Trigger> t) { return t ? state::trigger_name(*t) : "none"; }

std::string debug_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
    return out + "]";
}

void emit(const SyncApp& app, std::string_view event) {
    if (app.services->emit) app.services->emit(event);
}

// What the jobs of one run_jobs came to, in the order they ended.
template <class T>
struct JobResults {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, T>> results;  // guarded by mutex
};

template <class T>
rt::Task<void> keep_result(std::shared_ptr<JobResults<T>> finished, std::size_t index, std::function<rt::Task<T>()> job) {
    auto run = job();
    T result = co_await std::move(run);
    std::lock_guard lock(finished->mutex);
    finished->results.emplace_back(index, std::move(result));
}

// Runs the jobs on `width` workers of the runtime's job pool and completes when all have ended;
// results come back in the order the jobs ended. A job that throws ends with `on_throw`.
template <class T>
rt::Task<std::vector<std::pair<std::size_t, T>>> run_jobs(rt::Executor ex, std::vector<std::function<rt::Task<T>()>> jobs,
                                                          std::size_t width, std::function<T(std::size_t)> on_throw) {
    auto finished = std::make_shared<JobResults<T>>();
    std::vector<std::function<rt::Task<void>()>> runs;
    runs.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
        runs.push_back([finished, i, job = std::move(jobs[i])] { return keep_result<T>(finished, i, job); });
    auto thrown = [finished, on_throw = std::move(on_throw)](std::size_t i, std::string_view what) {
        logger.error("Sync task failed", {{"error", what}});
        T result = on_throw(i);
        std::lock_guard lock(finished->mutex);
        finished->results.emplace_back(i, std::move(result));
    };
    auto all = rt::run_jobs(ex, std::move(runs), width, std::move(thrown), "sync_job");
    co_await std::move(all);
    std::lock_guard lock(finished->mutex);
    co_return std::move(finished->results);
}

enum class TreeKind { Workspace, Share };

struct TaskResult {
    TreeKind kind = TreeKind::Workspace;
    NodeSyncOutcome outcome;
    bool had_connection = true;
};

NodeSyncOutcome failed_outcome(std::string id) {
    NodeSyncOutcome o;
    o.container_id = std::move(id);
    return o;
}

rt::Task<TaskResult> node_sync_task(SyncApp app, std::uint64_t login, TreeKind kind, std::string id) {
    auto conn = app.state->get_db_connection_of(login);
    if (!conn) {
        logger.error("DB pool not initialized", {{"container_id", id}});
        co_return TaskResult{kind, failed_outcome(std::move(id)), false};
    }
    const auto& s = *app.services;
    const auto& sync = kind == TreeKind::Workspace ? s.sync_workspace_nodes : s.sync_share_nodes;
    if (!sync) co_return TaskResult{kind, failed_outcome(std::move(id)), true};
    auto walk = sync(*app.state, *conn, id);
    NodeSyncOutcome outcome = co_await std::move(walk);
    co_return TaskResult{kind, std::move(outcome), true};
}

std::optional<bool> has_pending_strikes(const SyncApp& app) {
    auto conn = app.state->get_db_connection();
    if (!conn) return std::nullopt;
    const auto& s = *app.services;
    if (s.load_workspaces_with_pending_strikes) {
        auto ws = s.load_workspaces_with_pending_strikes(*conn);
        if (ws && !ws->empty()) return true;
    }
    if (s.load_shares_with_pending_strikes) {
        auto sh = s.load_shares_with_pending_strikes(*conn);
        if (sh && !sh->empty()) return true;
    }
    return false;
}

void request_first_walk_if_new(const SyncApp& app) {
    auto conn = app.state->get_db_connection();
    if (!conn) return;
    if (db::load_setting_value(*conn, db::kInitialSyncCompleteKey)) return;
    app.state->cadence.request_full_walk(std::string(kFirstSyncReason));
}

rt::Task<bool> run_listing(SyncApp app, std::uint64_t login,
                           std::function<rt::Task<bool>(state::AppState&, db::DbConnection&)> listing, std::string_view no_pool) {
    auto conn = app.state->get_db_connection_of(login);
    if (!conn) {
        logger.error(no_pool);
        co_return false;
    }
    if (!listing) co_return false;
    auto run = listing(*app.state, *conn);
    co_return co_await std::move(run);
}

rt::Task<void> pre_refresh(const SyncApp& app, const state::AuthSession& session) {
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(session.expires_at - app.state->clock().wall_now());
    if (remaining.count() > kPreRefreshLifeSecs) co_return;
    auto token = session_access_token(*app.state);
    if (!token) co_return;
    logger.info("Refreshing token before sync cycle \u2014 too little life left to cover the walk",
                {{"remaining_secs", static_cast<std::int64_t>(remaining.count())}});
    auto refresh = refresh_sync_auth(*app.state, *token);
    const RefreshOutcome outcome = co_await std::move(refresh);
    if (outcome == RefreshOutcome::AuthExpired || outcome == RefreshOutcome::Failed)
        logger.warn("Pre-cycle token refresh did not produce a new token; the walk will rely on in-request recovery",
                    {{"outcome", authorization::refresh_outcome_name(outcome)}});
}

// Sorts never-synced containers first, then by last_sync_activity as text; stable.
void sort_rotation(std::vector<std::string>& ids, const std::map<std::string, std::string>& last) {
    std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
        auto ia = last.find(a), ib = last.find(b);
        if (ia == last.end()) return ib != last.end();
        if (ib == last.end()) return false;
        return ia->second < ib->second;
    });
}

void load_last_sync(db::DbConnection& conn, const std::string& sql, std::map<std::string, std::string>& into) {
    auto rows = state::load_string_pair_rows(conn, sql);
    if (!rows) return;
    for (auto& [id, at] : *rows)
        if (at) into[id] = *at;
}

// Told once per cycle, before the containers are settled one by one.
void report_walk_faults(const SyncApp& app, const std::vector<TaskResult>& results) {
    std::vector<std::string> expired;
    bool incomplete = false;
    for (TreeKind k : {TreeKind::Workspace, TreeKind::Share})
        for (const auto& r : results)
            if (r.kind == k && r.outcome.auth_expired) expired.push_back(r.outcome.container_id);
    for (const auto& r : results) incomplete |= !r.outcome.complete;
    if (!expired.empty())
        logger.warn("Containers skipped this cycle \u2014 auth expired and could not be refreshed",
                    {{"containers", debug_list(expired)}});
    if (incomplete) app.state->cadence.record_fast_path_fault("full walk left containers incomplete");
}

// After each wait: a cycle whose login ended (and perhaps the next began) stops before it writes
// again, as what it holds belongs to the user who left.
bool outlived_login(const state::AppState& st, std::uint64_t login) {
    if (st.db_generation() == login) return false;
    logger.info("Sync cycle outlived its login \u2014 ending without settling");
    return true;
}

constexpr std::chrono::seconds kListingRetryBase{5};
constexpr std::chrono::seconds kListingRetryCap{300};
// A walk whose folders keep failing is retried soon only until the delay has reached its cap once
// (about ten minutes); then the ticks take it on. Each retry walks the whole account again.
constexpr std::uint32_t kWalkRetriesSoon = 7;

// 5 s after the first cycle with a failed listing, doubling per cycle in a row, up to 5 minutes.
std::chrono::seconds listing_retry_delay(std::uint32_t failed_cycles) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failed_cycles == 0 ? 0 : failed_cycles - 1, 6);
    return std::min(kListingRetryBase * (1 << doublings), kListingRetryCap);
}

// Not the next 30-minute tick: a failed listing is tried again once the delay and any pause the
// service asked for have passed, by the login that saw it fail.
rt::Task<void> retry_failed_listings(SyncApp app, std::uint64_t login, rt::Clock::Duration delay, rt::CancellationToken token) {
    auto& st = *app.state;
    auto slept = st.clock().sleep_for(delay, token);
    if (!co_await std::move(slept)) co_return;
    if (auto paused = api::rate_limit_remaining()) {
        auto waited = st.clock().sleep_for(*paused, token);
        if (!co_await std::move(waited)) co_return;
    }
    if (st.db_generation() != login) co_return;
    logger.info("Running the sync cycle again \u2014 a listing of the last one failed");
    auto run = sync_task(std::move(app));
    co_await std::move(run);
}

// A walked container that one of its folder listings left unlisted (the service answered with an
// error, or the answer was lost): a retry may list it. A billing refusal, an expired login or rows
// that could not be stored are not mended by listing again soon.
bool walk_listing_failed(const std::vector<TaskResult>& results) {
    return std::any_of(results.begin(), results.end(), [](const TaskResult& r) {
        const auto& o = r.outcome;
        return !o.complete && !o.all_listed && !o.billing_error && !o.auth_expired;
    });
}

void settle_billing(state::AppState& st, TreeKind kind, const NodeSyncOutcome& o) {
    const auto key = kind == TreeKind::Workspace ? state::ContainerKey::workspace(o.container_id)
                                             : state::ContainerKey::share(o.container_id);
    if (o.billing_error) st.container_state.set_container_billing_error(key, o.billing_error);
    else if (o.complete) st.container_state.set_container_billing_error(key, std::nullopt);
}

}  // namespace

std::shared_ptr<SyncServices> make_sync_services() {
    auto s = std::make_shared<SyncServices>();
    s->notify_filesystem_changed = [](state::AppState& st, Ops ops) {
        return stored::notify_filesystem_changed_on_task(st, stored::FilesystemChange{stored::FilesystemChange::Diff{std::move(ops)}});
    };
    s->sweep_stale_workspaces_with_cascade = [](db::DbConnection& conn, const Ids& ids, Ops& ops) {
        sweep_stale_workspaces_with_cascade(conn, ids, ops);
    };
    s->sweep_stale_shares_with_cascade = [](db::DbConnection& conn, const Ids& ids, Ops& ops) {
        sweep_stale_shares_with_cascade(conn, ids, ops);
    };
    s->sync_orgs = [](state::AppState& st, db::DbConnection& conn) { return sync_orgs(st, conn); };
    s->sweep_stale_orgs = [](db::DbConnection& conn, const std::string& stamp) { sweep_stale_orgs(conn, stamp); };
    s->reconcile_org_visibility = [](state::AppState& st, db::DbConnection& conn) { reconcile_org_visibility(st, conn); };
    install_tree_sync_services(*s);
    return s;
}

std::uint64_t full_walk_interval_secs(std::uint32_t clean_streak) {
    if (clean_streak >= 64) return kMaxWalkIntervalSecs;
    const std::uint64_t factor = std::uint64_t{1} << clean_streak;
    if (factor > std::numeric_limits<std::uint64_t>::max() / kBaseWalkIntervalSecs) return kMaxWalkIntervalSecs;
    return std::min(kBaseWalkIntervalSecs * factor, kMaxWalkIntervalSecs);
}

std::uint32_t next_clean_streak(std::uint32_t streak, bool had_trigger, bool completed_round) {
    if (had_trigger) return 0;
    if (!completed_round) return streak;
    return streak == std::numeric_limits<std::uint32_t>::max() ? streak : streak + 1;
}

std::optional<Trigger> full_walk_reason(const SyncApp& app) {
    return app.state->cadence.full_walk_reason([&] { return has_pending_strikes(app); });
}

SyncRunningGuard::SyncRunningGuard(SyncApp app) : app_(std::move(app)) {}

SyncRunningGuard::~SyncRunningGuard() {
    app_.state->cadence.sync_running = false;
    app_.state->cadence.set_walk_set({});
    emit(app_, kSyncStatusChanged);
}

namespace {

// The gate and the cycle of one start, under the ownership sync_task holds.
rt::Task<void> sync_once(SyncApp app) {
    auto& cadence = app.state->cadence;
    auto session = app.state->get_auth_session();
    if (cadence.sync_paused_by_user.load()) {
        logger.debug("Skipping sync - paused by user");
        co_return;
    }
    if (!session) {
        logger.debug("Skipping sync - not logged in");
        co_return;
    }
    request_first_walk_if_new(app);
    const std::uint32_t streak = cadence.clean_streak.load();
    const auto trigger = full_walk_reason(app);
    const auto last = cadence.get_last_full_walk();
    const std::uint64_t interval = full_walk_interval_secs(streak);
    if (!trigger && last) {
        const auto now = app.state->clock().now();
        const std::uint64_t since_last =
            now < *last ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *last).count());
        if (since_last + kGateSlackSecs < interval) {
            logger.info("Deferring full sync \u2014 the incremental path has reported no faults",
                        {{"since_last_secs", since_last}, {"interval_secs", interval}, {"clean_streak", streak}});
            co_return;
        }
    }
    auto cycle = run_sync_cycle(app);
    co_await std::move(cycle);
}

// Lets go of the cycle when one throws or is abandoned: the next start must not find it owned for good.
struct CycleOwnership {
    explicit CycleOwnership(state::SyncCadence& c) : cadence(c) {}
    ~CycleOwnership() {
        if (owned) cadence.drop_cycle();
    }
    CycleOwnership(const CycleOwnership&) = delete;
    CycleOwnership& operator=(const CycleOwnership&) = delete;
    state::SyncCadence& cadence;
    bool owned = true;
};

}  // namespace

rt::Task<void> sync_task(SyncApp app) {
    logger.debug("Sync timer tick");
    auto& cadence = app.state->cadence;
    // A second cycle beside a running one would walk its containers again and, ending first,
    // clear the running flag and walk set under it.
    if (!cadence.begin_cycle()) {
        logger.info("Sync cycle already running \u2014 another follows it");
        co_return;
    }
    CycleOwnership ownership(cadence);
    do {
        auto once = sync_once(app);
        co_await std::move(once);
    } while (cadence.end_cycle());
    ownership.owned = false;
}

RotationSlice choose_rotation_slice(state::AppState& st, db::DbConnection& conn, std::optional<Trigger> trigger) {
    RotationSlice out;
    std::vector<std::string> workspaces, shares;
    if (auto ws = db::load_workspace_ids_by_user_status(conn, "joined")) {
        for (auto& id : *ws) {
            if (!st.container_state.is_workspace_sync_allowed(id)) {
                logger.debug("Skipping workspace node sync \u2014 container state blocked", {{"workspace_id", id}});
                continue;
            }
            workspaces.push_back(std::move(id));
        }
    } else {
        workspace_logger.error("Failed to query workspaces from database", {{"error", ws.error().message}});
    }
    if (auto sh = db::load_external_shares(conn)) {
        for (auto& share : *sh) {
            if (!st.container_state.is_share_sync_allowed(share.share_id)) {
                logger.debug("Skipping share node sync \u2014 container state blocked", {{"share_id", share.share_id}});
                continue;
            }
            shares.push_back(std::move(share.share_id));
        }
    } else {
        share_logger.error("Failed to query shares from database", {{"error", sh.error().message}});
    }
    std::vector<std::string> rotation = workspaces;
    rotation.insert(rotation.end(), shares.begin(), shares.end());
    std::map<std::string, std::string> last;
    load_last_sync(conn, "SELECT workspace_id, last_sync_activity FROM workspaces", last);
    load_last_sync(conn, "SELECT share_id, last_sync_activity FROM shares", last);
    sort_rotation(rotation, last);
    out.total = rotation.size();

    if (trigger) {
        out.slice.insert(rotation.begin(), rotation.end());
        out.completes_round = true;
    } else {
        const auto walked = st.cadence.rotation_walked_snapshot();
        std::vector<std::string> pending;
        for (const auto& id : rotation)
            if (!walked.contains(id)) pending.push_back(id);
        const std::size_t take = std::min(kRotationSliceSize, pending.size());
        out.slice.insert(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(take));
        out.completes_round = pending.size() <= kRotationSliceSize;
    }
    for (const auto& id : out.slice) out.imports |= !last.contains(id);
    st.cadence.set_walk_set(out.slice);
    for (const auto& id : workspaces)
        if (out.slice.contains(id)) out.workspaces.push_back(id);
    for (const auto& id : shares)
        if (out.slice.contains(id)) out.shares.push_back(id);
    if (out.slice.size() < out.total)
        logger.info("Walking this cycle's slice of the container rotation",
                    {{"walking", out.slice.size()}, {"of", out.total}, {"completes_round", out.completes_round}});
    st.cadence.update_rotation_walked(out.completes_round, out.slice);
    return out;
}

rt::Task<void> run_sync_cycle(SyncApp app) {
    auto& st = *app.state;
    auto& cadence = st.cadence;
    const auto& s = *app.services;
    // Every connection of this cycle comes from the pool of the login it began under.
    const std::uint64_t login = st.db_generation();

    // 1. Token pre-refresh.
    if (auto session = st.get_auth_session()) {
        auto refresh = pre_refresh(app, *session);
        co_await std::move(refresh);
    }

    // 2. Start bookkeeping.
    const auto trigger = full_walk_reason(app);
    const auto fault = cadence.take_fast_path_fault();
    cadence.full_walk_requested = false;
    (void)cadence.renew_listing_retry_token();  // this cycle lists again: a retry still waiting is moot
    cadence.set_last_full_walk(st.clock().now());
    const auto started = st.clock().now();
    const auto started_wall = st.clock().wall_now();
    const auto stops_at_start = cadence.incremental_stops();
    cadence.sync_running = true;
    emit(app, kSyncStatusChanged);
    SyncRunningGuard guard(app);
    log::Span span("sync_logged_in_user");
    const std::string stamp = db::rfc3339(st.clock().wall_now());

    // 3. Listings, side by side.
    std::vector<std::function<rt::Task<bool>()>> listings{
        [app, login, f = s.sync_orgs] {
            return run_listing(app, login, f, "Database pool not initialized \u2014 skipping org sync");
        },
        [app, login, f = s.sync_all_workspaces] {
            return run_listing(app, login, f, "Database pool not initialized \u2014 skipping workspace sync");
        },
        [app, login, f = s.sync_user_shares] {
            return run_listing(app, login, f, "Database pool not initialized \u2014 skipping share sync");
        }};
    auto listing_run = run_jobs<bool>(app.executor, std::move(listings), 3, [](std::size_t) { return false; });
    auto listed = co_await std::move(listing_run);
    bool flags[3] = {false, false, false};
    for (const auto& [i, ok] : listed) flags[i] = ok;
    const bool orgs_listed = flags[0], workspaces_listed = flags[1], shares_listed = flags[2];
    // A listing this build has no area for is skipped, not failed.
    const bool listing_failed = (s.sync_orgs && !orgs_listed) || (s.sync_all_workspaces && !workspaces_listed) ||
                                (s.sync_user_shares && !shares_listed);
    const bool listed_nothing = listing_failed && !orgs_listed && !workspaces_listed && !shares_listed;
    if (listing_failed) cadence.record_fast_path_fault("a listing of the full sync failed");

    // 4. Main connection.
    auto conn = st.get_db_connection_of(login);
    if (!conn) {
        logger.error("Database pool not initialized \u2014 skipping sync");
        co_return;
    }
    Ops ops;

    // 5-7. Containers the service no longer lists.
    if (orgs_listed && s.sweep_stale_orgs) s.sweep_stale_orgs(*conn, stamp);
    bool hold = true;
    if (workspaces_listed) {
        if (s.load_stale_workspace_ids) {
            auto stale = s.load_stale_workspace_ids(*conn, stamp);
            if (stale && s.sweep_stale_workspaces_with_cascade) s.sweep_stale_workspaces_with_cascade(*conn, *stale, ops);
        }
        if (auto second = st.get_db_connection_of(login)) {
            if (s.sync_workspace_shares) {
                auto listing = s.sync_workspace_shares(st, *second);
                const bool ok = co_await std::move(listing);
                if (!ok) logger.error("Failed to sync workspace shares");
                hold = !ok;
            }
        } else {
            logger.error("Database pool not initialized \u2014 skipping workspace share sync");
        }
    }
    if (shares_listed && s.load_stale_share_ids) {
        auto stale = s.load_stale_share_ids(*conn, stamp, hold);
        if (stale && s.sweep_stale_shares_with_cascade) s.sweep_stale_shares_with_cascade(*conn, *stale, ops);
    }

    // 8. Container state: billing errors are found again by this cycle's node syncs.
    st.container_state.seed_container_hierarchy(*conn);
    st.container_state.seed_paused_orgs(*conn);
    st.container_state.clear_billing_errors();

    // 9. Activity stamp.
    const std::string activity = db::micros_z(started_wall - kActivityStampLead);

    // 10. Rotation and node syncs, without holding the main connection.
    auto slice = choose_rotation_slice(st, *conn, trigger);
    // A first walk hands its placeholders on as it lists: their organisation and container
    // folders are placed first (the reconciliation's first commit, which finds them in place).
    if (slice.imports && s.place_top_level_placeholders) {
        auto place = [&] { s.place_top_level_placeholders(st, *conn, orgs_listed, shares_listed); };
        co_await rt::run_blocking(place);
    }
    conn.reset();
    std::vector<std::function<rt::Task<TaskResult>()>> walks;
    for (const auto& id : slice.workspaces)
        walks.push_back([app, login, id] { return node_sync_task(app, login, TreeKind::Workspace, id); });
    for (const auto& id : slice.shares) walks.push_back([app, login, id] { return node_sync_task(app, login, TreeKind::Share, id); });
    std::vector<TreeKind> kinds;
    for (std::size_t i = 0; i < slice.workspaces.size(); ++i) kinds.push_back(TreeKind::Workspace);
    for (std::size_t i = 0; i < slice.shares.size(); ++i) kinds.push_back(TreeKind::Share);
    std::vector<std::string> all_ids = slice.workspaces;
    all_ids.insert(all_ids.end(), slice.shares.begin(), slice.shares.end());
    // By value: the workers outlive a cycle that is abandoned while they run.
    auto walk_run = run_jobs<TaskResult>(app.executor, std::move(walks), kNodeSyncConcurrency,
                                         [kinds, all_ids](std::size_t i) {
                                             return TaskResult{kinds[i], failed_outcome(all_ids[i]), true};
                                         });
    auto finished = co_await std::move(walk_run);
    std::vector<TaskResult> results;
    bool every_task_connected = true;
    for (auto& [i, r] : finished) {
        every_task_connected &= r.had_connection;
        results.push_back(std::move(r));
    }
    // A task that found no pool means the login went away: end as without a post-sync connection.
    if (!every_task_connected) co_return;

    // 11. Post-sync connection.
    conn = st.get_db_connection_of(login);
    if (!conn) {
        logger.error("Database pool not initialized \u2014 skipping post-sync");
        co_return;
    }

    // 12. Settle each walked container.
    report_walk_faults(app, results);
    for (TreeKind k : {TreeKind::Workspace, TreeKind::Share}) {
        for (auto& r : results) {
            if (r.kind != k) continue;
            auto& o = r.outcome;
            const auto& sweep = k == TreeKind::Workspace ? s.sweep_stale_workspace_nodes : s.sweep_stale_share_nodes;
            const auto& stamp_activity = k == TreeKind::Workspace ? s.update_workspace_sync_activity : s.update_share_sync_activity;
            settle_billing(st, k, o);
            if (o.sweepable() && sweep) {
                auto run = sweep(st, *conn, o.container_id, stamp, o.pending_set, o.listed_parents, o.placeholder_ops);
                co_await std::move(run);
                if (outlived_login(st, login)) co_return;
            }
            mutations::confirm_pending_jobs(o.pending_set, *conn, stamp, o.complete);
            if (o.complete && stamp_activity) {
                auto written = stamp_activity(*conn, o.container_id, activity);
                if (!written)
                    logger.warn("Failed to record container sync activity",
                                {{"container_id", o.container_id}, {"error", written.error().message}});
            }
        }
    }

    // 13. Organisation visibility.
    if (s.reconcile_org_visibility) s.reconcile_org_visibility(st, *conn);

    // 14. Completion.
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(st.clock().now() - started);
    logger.info("Sync cycle completed", {{"duration_ms", static_cast<std::int64_t>(duration.count())}});
    if (!listed_nothing) emit(app, kSyncComplete);

    // 15. First-sync flag, only once everything was listed and the slice walked to its end: a
    // first cycle that met a fault is followed by another that walks every container.
    const bool slice_clean = std::all_of(results.begin(), results.end(), [](const TaskResult& r) { return r.outcome.complete; });
    if (!listing_failed && slice_clean && !db::load_setting_value(*conn, db::kInitialSyncCompleteKey)) {
        auto stored = db::store_setting_value(*conn, db::kInitialSyncCompleteKey, "1");
        if (!stored) logger.warn("Failed to set initial_sync_complete in DB", {{"error", stored.error().message}});
        else logger.info("Set initial_sync_complete flag in DB");
    }

    // 16. The cycle's operations: stale containers', then workspaces', then shares'. They are
    // gathered around the longest list, which is taken whole: a first sync's holds one record
    // per item, and appending it to the others' copied it, two records per item at once. Each
    // list is let go as it is taken.
    {
        std::vector<Ops*> parts{&ops};
        for (TreeKind k : {TreeKind::Workspace, TreeKind::Share})
            for (auto& r : results)
                if (r.kind == k) parts.push_back(&r.outcome.placeholder_ops);
        const auto longest = static_cast<std::size_t>(
            std::max_element(parts.begin(), parts.end(), [](const Ops* a, const Ops* b) { return a->size() < b->size(); }) -
            parts.begin());
        Ops gathered, before;
        gathered.swap(*parts[longest]);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i == longest) continue;
            auto& part = *parts[i];
            auto& into = i < longest ? before : gathered;
            into.insert(into.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            Ops().swap(part);
        }
        gathered.insert(gathered.begin(), std::make_move_iterator(before.begin()), std::make_move_iterator(before.end()));
        ops = std::move(gathered);
    }

    // 17-18. Placeholder reconciliation, then one change notice.
    if (s.reconcile_placeholders) {
        // Lists and probes the tree and applies its first commit: blocking work.
        auto pass = [&] { s.reconcile_placeholders(st, *conn, orgs_listed, workspaces_listed, shares_listed, ops); };
        co_await rt::run_blocking(pass);
        if (outlived_login(st, login)) co_return;
    }
    if (s.notify_filesystem_changed) {
        // Applied before the local sweep below looks at the tree.
        auto applied = s.notify_filesystem_changed(st, std::move(ops));
        co_await std::move(applied);
        if (outlived_login(st, login)) co_return;
    } else if (!ops.empty()) logger.debug("No placeholder applier in this build \u2014 dropping the cycle's operations",
                                        {{"count", ops.size()}});

    // 19. Local re-dispatch sweep.
    if (s.local_redispatch) {
        auto sweep = s.local_redispatch(st);
        co_await std::move(sweep);
        if (outlived_login(st, login)) co_return;
    }

    // 20. Folder icons off the cycle, on the blocking pool; a tracked task, so exit waits for the pass.
    if (s.apply_folder_icons) {
        rt::spawn_detached(app.executor, [](std::shared_ptr<state::AppState> state,
                                            std::function<void(const state::AppState&)> icons) -> rt::Task<void> {
            co_await rt::run_blocking([&] { icons(*state); });
        }(app.state, s.apply_folder_icons), "folder_icons");
    }

    // 21. In-sync retry.
    if (s.retry_in_sync) s.retry_in_sync(st);

    // 22. Marks the walk satisfied.
    if (s.clear_marks_covered_by_walk) s.clear_marks_covered_by_walk(cadence.walk_set_snapshot(), started);

    // 23-25. The incremental machinery, restarted under one lock so two cycles never interleave.
    {
        auto lock = cadence.incremental_restart_lock().lock();
        auto restart_guard = co_await std::move(lock);
        if (cadence.incremental_stops() != stops_at_start) {
            // A logout or the exit came while this cycle ran: what it stopped stays stopped.
            logger.info("Sync cycle outlived a logout or exit; not restarting long polls, events poll or dirty worker");
        } else {
            std::set<state::LongPollTarget> targets;
            if (s.load_long_poll_targets) {
                if (auto loaded = s.load_long_poll_targets(*conn)) targets = std::move(*loaded);
            }
            const auto members = cadence.get_long_poll_cohort_members();
            if (targets == members) {
                logger.debug("Long-poll cohort unchanged \u2014 leaving it running", {{"containers", targets.size()}});
            } else {
                logger.info("Long-poll cohort membership changed \u2014 respawning",
                            {{"was", members.size()}, {"now", targets.size()}});
                cadence.cancel_long_poll_cohort();
                auto rebuild = cadence.rebuild_activity_map(activity, *conn);
                co_await std::move(rebuild);
                auto token = cadence.renew_long_poll_cancel_token();
                if (s.start_long_poll_cohort) {
                    cadence.set_long_poll_cohort_members(targets);
                    s.start_long_poll_cohort(st, cadence.last_activity_map(), token);
                }
            }

            cadence.cancel_events_poll_task();
            cadence.set_events_cursor(activity);
            auto events_token = cadence.renew_events_poll_token();
            events_poll_logger.info("Starting events poll loop");
            if (s.run_events_poll) rt::spawn_detached(app.executor, s.run_events_poll(st, events_token), "events_poll");

            cadence.cancel_dirty_worker_task();
            auto dirty_token = cadence.renew_dirty_worker_token();
            if (s.run_dirty_worker) rt::spawn_detached(app.executor, s.run_dirty_worker(st, dirty_token), "dirty_worker");
            // A stop that came while they were being started may have missed their fresh tokens.
            if (cadence.incremental_stops() != stops_at_start) {
                cadence.stop_incremental_machinery();
                cadence.set_long_poll_cohort_members({});
            }
        }
    }

    if (outlived_login(st, login)) co_return;

    // 26. Containers with pending delete strikes are listed again soon.
    std::vector<std::string> marked;
    if (s.mark_container_dirty) {
        if (s.load_workspaces_with_pending_strikes) {
            if (auto ws = s.load_workspaces_with_pending_strikes(*conn))
                for (auto& id : *ws) {
                    s.mark_container_dirty(state::ContainerKey::workspace(id));
                    marked.push_back(id);
                }
        }
        if (s.load_shares_with_pending_strikes) {
            if (auto sh = s.load_shares_with_pending_strikes(*conn))
                for (auto& id : *sh) {
                    s.mark_container_dirty(state::ContainerKey::share(id));
                    marked.push_back(id);
                }
        }
    }
    if (!marked.empty())
        logger.info("Scheduled re-list for containers with pending delete strikes",
                    {{"count", marked.size()}, {"containers", debug_list(marked)}});

    // 27. Cadence update.
    const std::uint32_t streak = next_clean_streak(cadence.clean_streak.load(), trigger.has_value(), slice.completes_round);
    cadence.clean_streak = streak;
    logger.info("Full sync cadence updated", {{"clean_streak", streak},
                                              {"next_interval_secs", full_walk_interval_secs(streak)},
                                              {"trigger", trigger_text(trigger)},
                                              {"fault", fault.value_or("none")},
                                              {"completed_round", slice.completes_round}});

    // A failed folder listing is retried as the account's listings are: on a first sign-in its
    // folder would otherwise stay empty until the next tick, 30 minutes on.
    if (listing_failed || walk_listing_failed(results)) {
        const std::uint32_t failed_cycles = ++cadence.failed_listing_cycles;
        if (listing_failed || failed_cycles <= kWalkRetriesSoon)
            rt::spawn_detached(app.executor,
                               retry_failed_listings(app, login, listing_retry_delay(failed_cycles),
                                                     cadence.renew_listing_retry_token()),
                               "listing_retry");
    } else {
        cadence.failed_listing_cycles = 0;
    }
    // 28. The guard ends the cycle.
}

}  // namespace quilta::sync
