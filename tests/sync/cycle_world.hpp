// The cycle's world in tests: a migrated database, an AppState on a clock the test moves, a
// login session, and recording doubles for every neighbour the cycle and the targeted sync call.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/helpers/settings.hpp"
#include "db/sql.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "sync/api.hpp"
#include "sync/mod.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::sync::testing {

using namespace std::chrono_literals;

// An ordered record of calls, safe from any thread.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, so the caller can walk it while tasks go on recording.
        return calls_;
    }
    // Counts whole entries, not prefixes: "nodes:W1" does not count "nodes:W12".
    std::size_t count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The set's own order makes the text predictable: W2 and W1 give "W1,W2", and an empty set gives
// "".
inline std::string joined(const std::set<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

// The doubles read the flags, sets and hooks below when they are called, so a test can set them
// after SetUp and change them between cycles. Those members have no lock of their own: change them
// while no cycle runs, or from a hook that the cycle itself calls.
class CycleWorld : public SyncDbTest {
protected:
    void SetUp() override {
        SyncDbTest::SetUp();
        st = std::make_shared<state::AppState>(clock);
        st->set_db_pool(pool());
        log_in(3600s);
        // This double captures the fixture, so TearDown has to put the previous refresher back. It
        // reports success without touching the session, which keeps its old token and expiry.
        previous_refresher = set_auth_refresher([this](state::AppState&, std::string token) -> rt::Task<RefreshOutcome> {
            calls.add("refresh:" + token);
            co_return RefreshOutcome::Refreshed;
        });
        fill_doubles();
    }
    void TearDown() override {
        // Held walks have to be let go first: each one counts in in_flight until it passes its
        // gate, and the wait below would otherwise run to its limit.
        release_walks();
        wait_until([&] { return in_flight.load() == 0; });
        // cancel_all_pollers() returns false, so each round that still sees a live poller cancels
        // again and goes on waiting. A poller that starts late is caught by a later round.
        wait_until([&] { return live_pollers.load() == 0 || cancel_all_pollers(); });
        st->cadence.stop_incremental_machinery();  // and with it a retry of failed listings still waiting
        set_auth_refresher(std::move(previous_refresher));
        st.reset();
        SyncDbTest::TearDown();
    }

    // The life counts from the test clock's wall time, so a zero or negative value gives a session
    // already at or past its expiry.
    void log_in(std::chrono::seconds life) {
        state::AuthSession s{"tok", clock->wall_now() + life, "user-1", "user@example.com", "r0"};
        st->replace_auth_session_if_unchanged(st->get_auth_session(), s);
    }
    void mark_initial_sync_done() { ASSERT_TRUE(db::store_setting_value(conn(), db::kInitialSyncCompleteKey, "1")); }

    SyncApp sync_app() { return SyncApp{st, services, rt::Runtime::global().executor()}; }
    // Blocks the calling thread until the task ends. If the task awaits a held walk,
    // release_walks() has to come from another thread or from a hook.
    void run_task() { rt::block_on(sync_task(sync_app())); }
    void run_cycle() { rt::block_on(run_sync_cycle(sync_app())); }

    // Node syncs started after hold_walks() wait, without taking a runtime worker, until
    // release_walks().
    void hold_walks() {
        std::lock_guard lock(walk_mutex);
        // A cancelled token stays cancelled, so each hold needs a new one. Walks already waiting
        // keep the token they copied, so release them before holding again, or the next release
        // will not wake them.
        walk_gate = rt::CancellationToken();
        walks_held = true;
    }
    void release_walks() {
        std::lock_guard lock(walk_mutex);
        // The flag and the token change under one lock, so a starting walk either sees the gate
        // open or has copied the token that is cancelled here.
        walks_held = false;
        walk_gate.cancel();
    }
    // Returns once nothing runs or waits to run on the runtime: every task has reached its next wait.
    static void settle_runtime() { rt::ManualClock(rt::Runtime::global().executor()).settle(); }
    bool cancel_all_pollers() {
        st->cadence.cancel_events_poll_task();
        st->cadence.cancel_dirty_worker_task();
        st->cadence.cancel_long_poll_cohort();
        return false;
    }
    // Polls in real time, not on the test clock: 4000 checks at least 1 ms apart, so a condition
    // that stays false costs 4 s or more. The last check covers a change during the final sleep.
    static bool wait_until(const std::function<bool()>& condition) {
        for (int i = 0; i < 4000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return condition();
    }
    std::vector<std::string> ui_events() const {
        std::vector<std::string> out;
        for (const auto& c : calls.all())
            if (c.starts_with("event:")) out.push_back(c);
        return out;
    }

    // Unless a test names the container in one of the sets or maps, the walk is complete and
    // without errors. The settings are independent: an id in `expired` alone still reports
    // complete = true.
    NodeSyncOutcome outcome_for(const std::string& id) {
        NodeSyncOutcome o;
        o.container_id = id;
        o.complete = !incomplete.contains(id);
        o.auth_expired = expired.contains(id);
        if (auto b = billing.find(id); b != billing.end()) o.billing_error = b->second;
        o.listed_parents.insert("root");
        if (auto j = confirm_job.find(id); j != confirm_job.end()) {
            // The job is added as pushed and then marked confirmed in the same outcome, as if this
            // walk's listing had shown the pushed change.
            o.pending_set.pushed_job_ids.insert(j->second);
            o.pending_set.mark_confirmed(j->second);
        }
        // The path carries the container id, so the notify line shows whose walk the op came from.
        o.placeholder_ops.push_back(cloud_filter::DeleteOp{"/walk/" + id});
        return o;
    }

    rt::Task<NodeSyncOutcome> node_sync(std::string id) {
        calls.add("nodes:" + id);
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 and
        // another walk storing 2 first, the loop tries again; had the other stored 4, it stops and
        // leaves 4.
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {}
        // Runs before the gate is looked at, so a hook that calls hold_walks() holds this very
        // walk. Walks may overlap, so the hook must stand being called from several threads at
        // once.
        if (on_node_sync) on_node_sync(id);
        std::optional<rt::CancellationToken> gate;
        {
            // The token is copied out and the lock dropped before the wait. Waiting with
            // walk_mutex held would block release_walks(), the call that ends the wait.
            std::lock_guard lock(walk_mutex);
            if (walks_held) gate = walk_gate;
        }
        if (gate) co_await gate->cancelled();
        NodeSyncOutcome outcome = outcome_for(id);
        --in_flight;  // the fixture may go once this reads zero
        co_return outcome;
    }

    rt::Task<void> poller(std::atomic<int>& live, rt::CancellationToken token) {
        ++live_pollers;
        ++live;
        co_await token.cancelled();
        --live;
        // Last, because TearDown waits on live_pollers alone: once it reads zero, this coroutine
        // no longer touches the fixture or the `live` counter it refers to.
        --live_pollers;
    }

    void fill_doubles() {
        auto& s = *services;
        // Takes a pointer to the flag, so the result follows the flag's value at the time of the
        // call. The coroutine reads its captures through the closure, which has to stay in
        // `services` while the task runs.
        auto listing = [this](std::string name, bool* ok) {
            return [this, name, ok](state::AppState&, db::DbConnection&) -> rt::Task<bool> {
                calls.add("list:" + name);
                // The hook comes before *ok is read, so it can still change the result of this
                // listing.
                if (name == "shares" && on_share_listing) on_share_listing();
                co_return *ok;
            };
        };
        s.sync_orgs = listing("orgs", &orgs_ok);
        s.sync_all_workspaces = listing("workspaces", &workspaces_ok);
        s.sync_user_shares = listing("shares", &shares_ok);
        s.sweep_stale_orgs = [this](db::DbConnection&, const std::string&) { calls.add("stale_orgs"); };
        s.load_stale_workspace_ids = [this](db::DbConnection&, const std::string&) -> Result<Ids> {
            calls.add("stale_workspaces");
            return Ids{"Wgone"};
        };
        // Records and removes per id: "Wgone" gives the call "cascade:Wgone" and a Delete of
        // "/gone/Wgone". No rows are touched.
        s.sweep_stale_workspaces_with_cascade = [this](db::DbConnection&, const Ids& ids, Ops& ops) {
            for (const auto& id : ids) {
                calls.add("cascade:" + id);
                ops.push_back(cloud_filter::DeleteOp{"/gone/" + id});
            }
        };
        s.sync_workspace_shares = [this](state::AppState&, db::DbConnection&) -> rt::Task<bool> {
            calls.add("workspace_shares");
            if (on_workspace_shares) on_workspace_shares();
            co_return workspace_shares_ok;
        };
        s.load_stale_share_ids = [this](db::DbConnection&, const std::string&, bool hold) -> Result<Ids> {
            // Only the record shows the hold flag; "Sgone" is returned either way.
            calls.add(std::string("stale_shares:hold=") + (hold ? "1" : "0"));
            return Ids{"Sgone"};
        };
        // A copy of the workspace double, so it must be assigned after it. Shares are logged with
        // the same "cascade:" prefix, and only the id tells them apart.
        s.sweep_stale_shares_with_cascade = s.sweep_stale_workspaces_with_cascade;
        s.sync_workspace_nodes = [this](state::AppState&, db::DbConnection&, std::string id) { return node_sync(id); };
        s.sync_share_nodes = s.sync_workspace_nodes;
        auto sweep = [this](state::AppState&, db::DbConnection&, std::string id, std::string, mutations::PendingSet&,
                            const NodeIdSet&, Ops& ops) -> rt::Task<void> {
            calls.add("sweep:" + id);
            ops.push_back(cloud_filter::DeleteOp{"/swept/" + id});
            co_return;
        };
        s.sweep_stale_workspace_nodes = sweep;
        s.sweep_stale_share_nodes = sweep;
        // Unlike the other doubles, this one writes to the database, so a test can read the stored
        // time back. Table and column names go into the text because SQL cannot bind identifiers;
        // the values are bound.
        auto activity = [this](const char* table, const char* column) {
            return [this, table, column](db::DbConnection& c, const std::string& id, const std::string& at) -> VoidResult {
                calls.add("activity:" + id);
                const std::string sql = std::string("UPDATE ") + table + " SET last_sync_activity = ? WHERE " + column + " = ?";
                return db::exec_bound(c, sql.c_str(), [&](SQLite::Statement& q) {
                                          q.bind(1, at);
                                          q.bind(2, id);
                                      }).map([](auto) {});
            };
        };
        s.update_workspace_sync_activity = activity("workspaces", "workspace_id");
        s.update_share_sync_activity = activity("shares", "share_id");
        s.load_workspaces_with_pending_strikes = [this](db::DbConnection&) -> Result<Ids> { return strikes_workspaces; };
        s.load_shares_with_pending_strikes = [this](db::DbConnection&) -> Result<Ids> { return strikes_shares; };
        s.reconcile_org_visibility = [this](state::AppState&, db::DbConnection&) { calls.add("org_visibility"); };
        s.mark_container_dirty = [this](const state::ContainerKey& k) {
            calls.add(std::string("dirty:") + (k.kind == state::ContainerKey::Kind::Share ? "share:" : "workspace:") + k.id);
        };
        // The set of ids becomes a single entry, such as "clear_marks:W1,W2"; the time passed with
        // it is not recorded.
        s.clear_marks_covered_by_walk = [this](const std::set<std::string>& ids, rt::Clock::Mono) {
            calls.add("clear_marks:" + joined(ids));
        };
        s.load_long_poll_targets = [this](db::DbConnection&) -> Result<std::set<state::LongPollTarget>> {
            calls.add("targets");
            return targets;
        };
        s.start_long_poll_cohort = [this](state::AppState&, std::shared_ptr<state::ActivityMap>, rt::CancellationToken t) {
            calls.add("cohort");
            // The cohort is spawned here and runs by itself, while the events poll and dirty
            // worker below hand their task back for the caller to run.
            rt::spawn_detached(rt::Runtime::global().executor(), poller(live_cohort, std::move(t)), "cohort");
        };
        s.run_events_poll = [this](state::AppState&, rt::CancellationToken t) {
            calls.add("events_poll");
            return poller(live_events, std::move(t));
        };
        s.run_dirty_worker = [this](state::AppState&, rt::CancellationToken t) {
            calls.add("dirty_worker");
            return poller(live_dirty, std::move(t));
        };
        s.place_top_level_placeholders = [this](state::AppState&, db::DbConnection&, bool o, bool sh) {
            // One digit per flag, in parameter order: true and false give "place_top_level:10".
            calls.add(std::string("place_top_level:") + (o ? "1" : "0") + (sh ? "1" : "0"));
        };
        s.reconcile_placeholders = [this](state::AppState&, db::DbConnection&, bool o, bool w, bool sh, Ops& ops) {
            calls.add(std::string("reconcile:") + (o ? "1" : "0") + (w ? "1" : "0") + (sh ? "1" : "0"));
            ops.push_back(cloud_filter::DeleteOp{"/reconciled"});
        };
        s.notify_filesystem_changed = [this](state::AppState&, Ops ops) -> rt::Task<void> {
            std::string line = "notify:";
            // Keeps the order of the ops and ends each path with a space, as in "notify:/walk/W1
            // /reconciled "; no ops give just "notify:". std::get throws on another kind of op,
            // which fits the doubles here, since they produce only Deletes.
            for (const auto& op : ops) line += std::get<cloud_filter::DeleteOp>(op).path.string() + " ";
            calls.add(line);
            co_return;
        };
        s.local_redispatch = [this](state::AppState&) -> rt::Task<void> {
            calls.add("redispatch");
            co_return;
        };
        s.retry_in_sync = [this](state::AppState&) { calls.add("retry_in_sync"); };
        // The pass runs on the blocking pool, as a task of its own.
        s.apply_folder_icons = [passes = icon_passes](const state::AppState&) { ++*passes; };
        s.emit = [this](std::string_view e) { calls.add("event:" + std::string(e)); };
    }

    std::shared_ptr<api::testing::StepClock> clock = std::make_shared<api::testing::StepClock>();
    std::shared_ptr<state::AppState> st;
    std::shared_ptr<SyncServices> services = std::make_shared<SyncServices>();
    AuthRefresher previous_refresher;
    CallLog calls;
    log::Capture capture;

    bool orgs_ok = true, workspaces_ok = true, shares_ok = true, workspace_shares_ok = true;
    // Container ids whose walk reports itself unfinished, or its sign-in expired.
    std::set<std::string> incomplete, expired;
    std::map<std::string, state::BillingError> billing;
    std::map<std::string, std::int32_t> confirm_job;  // a pushed job the container's listing confirms
    Ids strikes_workspaces, strikes_shares;
    std::set<state::LongPollTarget> targets{{state::LongPollTarget::Kind::Workspace, "W1"}};
    std::function<void()> on_share_listing, on_workspace_shares;
    std::function<void(const std::string&)> on_node_sync;

    std::mutex walk_mutex;
    rt::CancellationToken walk_gate;  // guarded by walk_mutex
    bool walks_held = false;          // guarded by walk_mutex
    // live_pollers is the total over the three counters below; max_in_flight keeps the highest
    // number of walks seen at once and is not reset between cycles.
    std::atomic<int> in_flight{0}, max_in_flight{0}, live_pollers{0};
    // Shared with the icon double, which captures this pointer and not the fixture, so a pass that
    // ends after the fixture is gone still has a counter to raise.
    std::shared_ptr<std::atomic<int>> icon_passes = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> live_cohort{0}, live_events{0}, live_dirty{0};
};

}  // namespace quilta::sync::testing
