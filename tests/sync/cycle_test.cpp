// The sync task's cadence gate and the full cycle, against recording doubles of its neighbours.
#include <condition_variable>

#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/sync/cycle_world.hpp"

namespace quilta::sync::testing {
namespace {

using api::testing::events;

// ---- The cadence gate ----

TEST(Cadence, IntervalDoublesToTheCapAndStreakRules) {
    const std::pair<std::uint32_t, std::uint64_t> intervals[] = {
        {0, 1800}, {1, 3600}, {2, 7200}, {3, 14400}, {63, 14400}, {64, 14400}, {4294967295u, 14400}};
    for (auto [streak, secs] : intervals) { EXPECT_EQ(full_walk_interval_secs(streak), secs) << streak; }
    EXPECT_EQ(next_clean_streak(5, true, true), 0u);  // a Trigger resets even a completed round
    EXPECT_EQ(next_clean_streak(5, false, true), 6u);
    EXPECT_EQ(next_clean_streak(5, false, false), 5u);
    EXPECT_EQ(next_clean_streak(4294967295u, false, true), 4294967295u);
}

struct GateCase {
    const char* name;
    bool paused, logged_in;
    std::optional<std::int64_t> since_last;  // none: no walk since start-up
    std::uint32_t streak;
    const char* trigger;  // "", "request", "fault" or "strikes"
    bool runs;
    const char* logged;
};

class GateTest : public CycleWorld, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, SkipsDefersOrRuns) {
    const auto& c = GetParam();
    mark_initial_sync_done();
    if (!c.logged_in) st->clear_auth_session();
    st->cadence.sync_paused_by_user = c.paused;
    st->cadence.clean_streak = c.streak;
    if (c.since_last) {
        st->cadence.set_last_full_walk(clock->now());
        clock->advance(std::chrono::seconds(*c.since_last));
    }
    const std::string t = c.trigger;
    if (t == "request") st->cadence.request_full_walk("test");
    if (t == "fault") st->cadence.record_fast_path_fault("test");
    if (t == "strikes") strikes_shares = {"S1"};
    const auto walk_before = st->cadence.get_last_full_walk();
    capture.clear();
    run_task();
    EXPECT_EQ(!ui_events().empty(), c.runs);
    EXPECT_EQ(calls.count("list:orgs"), c.runs ? 1u : 0u);
    if (!c.runs) {
        EXPECT_EQ(st->cadence.get_last_full_walk(), walk_before);
        EXPECT_EQ(st->cadence.clean_streak.load(), c.streak);
        EXPECT_EQ(st->cadence.full_walk_requested.load(), t == "request");
        auto lines = events(capture);
        std::erase_if(lines, [](const auto& e) { return e.message == "Sync timer tick"; });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.logged);
    }
}

const char* kDefer = "Deferring full sync \u2014 the incremental path has reported no faults";
INSTANTIATE_TEST_SUITE_P(
    Table, GateTest,
    ::testing::Values(GateCase{"paused_and_logged_out", true, false, 100, 0, "", false, "Skipping sync - paused by user"},
                      GateCase{"logged_out", false, false, 100, 0, "", false, "Skipping sync - not logged in"},
                      GateCase{"no_walk_since_start", false, true, std::nullopt, 3, "", true, ""},
                      GateCase{"requested", false, true, 1, 0, "request", true, ""},
                      GateCase{"degraded", false, true, 1, 0, "fault", true, ""},
                      GateCase{"pending_strikes", false, true, 1, 0, "strikes", true, ""},
                      GateCase{"exactly_due", false, true, 1740, 0, "", true, ""},
                      GateCase{"one_second_early", false, true, 1739, 0, "", false, kDefer},
                      GateCase{"streak_3_early", false, true, 14339, 3, "", false, kDefer},
                      GateCase{"streak_3_due", false, true, 14340, 3, "", true, ""},
                      GateCase{"streak_64_early", false, true, 14339, 64, "", false, kDefer},
                      GateCase{"streak_max_due", false, true, 14400, 4294967295u, "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CycleWorld, DeferralLineCarriesTheCadence) {
    mark_initial_sync_done();
    st->cadence.set_last_full_walk(clock->now());
    st->cadence.clean_streak = 1;
    st->cadence.set_walk_set({"X"});
    clock->advance(100s);
    run_task();
    auto d = events(capture, kDefer);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].fields["since_last_secs"], 100);
    EXPECT_EQ(d[0].fields["interval_secs"], 3600);
    EXPECT_EQ(d[0].fields["clean_streak"], 1);
    EXPECT_TRUE(st->cadence.is_in_walk_set("X"));
    EXPECT_TRUE(calls.all().empty());
}

// ---- One cycle ----

TEST_F(CycleWorld, OneCycleCallsItsNeighboursInOrder) {
    workspace("W1", "One", std::nullopt);
    share("S1", "Ext");
    strikes_workspaces = {"W1"};
    strikes_shares = {"S1"};
    run_task();  // the first sync of this account: a full walk is requested
    auto all = calls.all();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0], "event:sync-status-changed");
    std::set<std::string> listings(all.begin() + 1, all.begin() + 4);
    EXPECT_EQ(listings, (std::set<std::string>{"list:orgs", "list:workspaces", "list:shares"}));
    std::vector<std::string> rest(all.begin() + 4, all.end());
    // The two node syncs run side by side: their order is free, their place is not.
    auto walks = std::find_if(rest.begin(), rest.end(), [](const auto& c) { return c.starts_with("nodes:"); });
    ASSERT_NE(walks, rest.end());
    ASSERT_LT(walks + 1, rest.end());
    std::set<std::string> walked{*walks, *(walks + 1)};
    EXPECT_EQ(walked, (std::set<std::string>{"nodes:W1", "nodes:S1"}));
    rest.erase(walks, walks + 2);
    // Neither container was walked before: their folders are placed before the walks hand theirs on.
    const std::vector<std::string> golden{
        "stale_orgs", "stale_workspaces", "cascade:Wgone", "workspace_shares", "stale_shares:hold=0", "cascade:Sgone",
        "place_top_level:11",
        "sweep:W1", "activity:W1", "sweep:S1", "activity:S1", "org_visibility", "event:sync-complete", "reconcile:111",
        "notify:/gone/Wgone /gone/Sgone /walk/W1 /swept/W1 /walk/S1 /swept/S1 /reconciled ", "redispatch",
        "retry_in_sync", "clear_marks:S1,W1", "targets", "cohort", "events_poll", "dirty_worker", "dirty:workspace:W1",
        "dirty:share:S1", "event:sync-status-changed"};
    EXPECT_EQ(rest, golden);

    EXPECT_FALSE(st->cadence.sync_running.load());
    EXPECT_TRUE(st->cadence.walk_set_snapshot().empty());
    EXPECT_EQ(st->cadence.clean_streak.load(), 0u);
    EXPECT_EQ(db::load_setting_value(conn(), db::kInitialSyncCompleteKey), "1");
    EXPECT_EQ(events(capture, "Set initial_sync_complete flag in DB").size(), 1u);
    EXPECT_EQ(st->cadence.get_events_cursor(), "2027-01-15T08:55:00.000000Z");  // start minus 300 s
    EXPECT_EQ(dump("SELECT workspace_id, last_sync_activity FROM workspaces"),
              std::vector<std::string>{"W1|2027-01-15T08:55:00.000000Z"});
    EXPECT_TRUE(wait_until([&] { return icon_passes->load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return live_events.load() == 1 && live_dirty.load() == 1 && live_cohort.load() == 1; }));
    auto cadence = events(capture, "Full sync cadence updated");
    ASSERT_EQ(cadence.size(), 1u);
    EXPECT_EQ(cadence[0].fields["trigger"], "Requested");
    EXPECT_EQ(cadence[0].fields["completed_round"], true);
    EXPECT_EQ(events(capture, "Scheduled re-list for containers with pending delete strikes")[0].fields["containers"],
              "[\"W1\", \"S1\"]");

    // A second cycle: the flag is not written again, the unchanged cohort keeps running, the
    // events poll and the dirty worker are replaced; both containers were walked, so nothing is
    // placed ahead of the walks.
    calls.clear();
    capture.clear();
    run_cycle();
    EXPECT_TRUE(events(capture, "Set initial_sync_complete flag in DB").empty());
    EXPECT_GE(calls.count("nodes:W1") + calls.count("nodes:S1"), 1u);
    EXPECT_EQ(calls.count("place_top_level:11"), 0u);
    EXPECT_EQ(events(capture, "Long-poll cohort unchanged \u2014 leaving it running").size(), 1u);
    EXPECT_EQ(calls.count("cohort"), 0u);
    EXPECT_TRUE(wait_until([&] { return live_events.load() == 1 && live_dirty.load() == 1 && live_cohort.load() == 1; }));
}

struct LifeCase {
    std::chrono::seconds life;
    bool refreshes;
};

TEST_F(CycleWorld, TokenWithTwentyMinutesLeftIsRefreshedFirst) {
    mark_initial_sync_done();
    for (auto c : {LifeCase{1200s, true}, LifeCase{1201s, false}, LifeCase{-5s, true}}) {
        calls.clear();
        log_in(c.life);
        run_cycle();
        EXPECT_EQ(calls.count("refresh:tok"), c.refreshes ? 1u : 0u) << c.life.count();
        auto all = calls.all();
        if (c.refreshes) { EXPECT_EQ(all.front(), "refresh:tok"); }  // before the cycle announces itself
    }
}

TEST_F(CycleWorld, UnlistedWorkspacesRemoveNothingAndHoldWorkspaceShares) {
    mark_initial_sync_done();
    workspaces_ok = false;
    run_cycle();
    auto all = calls.all();
    EXPECT_EQ(calls.count("stale_workspaces"), 0u);
    EXPECT_EQ(calls.count("workspace_shares"), 0u);
    EXPECT_EQ(calls.count("stale_shares:hold=1"), 1u);
    EXPECT_EQ(calls.count("reconcile:101"), 1u);

    calls.clear();
    workspaces_ok = true;
    workspace_shares_ok = false;
    run_cycle();
    EXPECT_EQ(calls.count("stale_shares:hold=1"), 1u);
    EXPECT_EQ(events(capture, "Failed to sync workspace shares").size(), 1u);
}

// ---- Early exits ----

enum class Exit { NoMainConnection, TaskWithoutConnection, NoPostSyncConnection, Abandoned };

struct ExitCase {
    const char* name;
    Exit exit;
    const char* logged;
};

class ExitTest : public CycleWorld, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, EveryExitRunsTheGuardAndNeverCompletes) {
    const auto& c = GetParam();
    mark_initial_sync_done();
    workspace("W1", "One", std::nullopt);
    switch (c.exit) {
        case Exit::NoMainConnection: on_share_listing = [this] { st->clear_db_pool(); }; break;
        case Exit::TaskWithoutConnection: on_workspace_shares = [this] { st->clear_db_pool(); }; break;
        case Exit::NoPostSyncConnection: on_node_sync = [this](const std::string&) { st->clear_db_pool(); }; break;
        case Exit::Abandoned: hold_walks(); break;
    }
    if (c.exit == Exit::Abandoned) {
        rt::CancellationToken stop;
        std::thread canceller([&] {
            wait_until([&] { return calls.count("nodes:W1") == 1; });
            stop.cancel();
        });
        auto ran = rt::block_on(rt::race(stop, run_sync_cycle(sync_app())));
        canceller.join();
        EXPECT_FALSE(ran);
    } else {
        run_cycle();
    }
    EXPECT_EQ(ui_events(), (std::vector<std::string>{"event:sync-status-changed", "event:sync-status-changed"}));
    EXPECT_FALSE(st->cadence.sync_running.load());
    EXPECT_TRUE(st->cadence.walk_set_snapshot().empty());
    EXPECT_EQ(calls.count("events_poll"), 0u);
    EXPECT_EQ(calls.count("sweep:W1"), 0u);
    EXPECT_TRUE(events(capture, "Full sync cadence updated").empty());
    if (*c.logged) { EXPECT_EQ(events(capture, c.logged).size(), 1u); }
    release_walks();
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ExitTest,
    ::testing::Values(ExitCase{"no_main_connection", Exit::NoMainConnection,
                               "Database pool not initialized \u2014 skipping sync"},
                      ExitCase{"task_without_connection", Exit::TaskWithoutConnection, "DB pool not initialized"},
                      ExitCase{"no_post_sync_connection", Exit::NoPostSyncConnection,
                               "Database pool not initialized \u2014 skipping post-sync"},
                      ExitCase{"abandoned_mid_walk", Exit::Abandoned, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Rotation ----

TEST_F(CycleWorld, SevenNeverSyncedContainersTakeThreeCycles) {
    mark_initial_sync_done();
    for (int i = 1; i <= 5; ++i) workspace("W" + std::to_string(i), "w", std::nullopt);
    share("S1", "s");
    share("S2", "s");
    std::vector<std::tuple<int, int, bool>> slices;
    std::set<std::string> walked;
    for (int cycle = 0; cycle < 3; ++cycle) {
        capture.clear();
        calls.clear();
        run_cycle();
        auto line = events(capture, "Walking this cycle's slice of the container rotation");
        ASSERT_EQ(line.size(), 1u) << cycle;
        slices.emplace_back(line[0].fields["walking"].get<int>(), line[0].fields["of"].get<int>(),
                            line[0].fields["completes_round"].get<bool>());
        for (const auto& c : calls.all())
            if (c.starts_with("nodes:")) { EXPECT_TRUE(walked.insert(c).second) << c << " walked twice in one round"; }
        clock->advance(1s);
    }
    EXPECT_EQ(slices, (std::vector<std::tuple<int, int, bool>>{{3, 7, false}, {3, 7, false}, {1, 7, true}}));
    EXPECT_EQ(walked.size(), 7u);
    EXPECT_TRUE(st->cadence.rotation_walked_snapshot().empty());
    EXPECT_EQ(st->cadence.clean_streak.load(), 1u);  // the round's last cycle raised it
}

TEST_F(CycleWorld, NeverSyncedFirstThenOldestStableAmongEquals) {
    mark_initial_sync_done();
    for (const char* id : {"Wa", "Wb", "Wc", "Wd"}) workspace(id, "w", std::nullopt);
    share("Se", "s");
    exec("UPDATE workspaces SET last_sync_activity = '2026-01-01T00:00:00.000000Z' WHERE workspace_id <> 'Wc'");
    exec("UPDATE shares SET last_sync_activity = '2025-12-31T23:59:59.999999Z' WHERE share_id = 'Se'");
    run_cycle();
    auto walked = calls.all();
    std::erase_if(walked, [](const auto& c) { return !c.starts_with("nodes:"); });
    std::sort(walked.begin(), walked.end());
    // Wc never synced, then the older share, then the first of three equals in list order.
    EXPECT_EQ(walked, (std::vector<std::string>{"nodes:Se", "nodes:Wa", "nodes:Wc"}));
}

TEST_F(CycleWorld, FirstSyncOfAnAccountWalksEveryContainer) {
    for (int i = 1; i <= 7; ++i) workspace("W" + std::to_string(i), "w", std::nullopt);
    run_task();
    std::size_t walked = 0;
    for (const auto& c : calls.all()) walked += c.starts_with("nodes:");
    EXPECT_EQ(walked, 7u);
    EXPECT_EQ(events(capture, "Full walk requested \u2014 the next tick will not be deferred")[0].fields["reason"],
              "first sync of this account");
    // Once the flag is stored, a cycle without a Trigger walks its slice only.
    calls.clear();
    run_cycle();
    walked = 0;
    for (const auto& c : calls.all()) walked += c.starts_with("nodes:");
    EXPECT_EQ(walked, 3u);
}

// A first cycle that met a fault stores no first-sync flag, so the next still walks every
// container; one whose listings failed tells the front end nothing if it listed nothing. One whose
// account or folder listings failed is run again within seconds rather than at the next tick;
// one whose walk ended on a billing refusal or an expired login is not.
TEST_F(CycleWorld, AFirstCycleThatMetAFaultLeavesTheWholeWalkToTheNext) {
    for (int i = 1; i <= 7; ++i) workspace("W" + std::to_string(i), "w", std::nullopt);
    const state::BillingError refused{state::BillingErrorKind::SubscriptionRequired, "pay"};
    struct Case {
        std::string name;
        bool orgs, workspaces, shares;
        std::set<std::string> incomplete;
        bool retried_soon;
        std::optional<state::BillingError> billed = std::nullopt;
        bool expires = false;
    };
    for (const auto& c : std::vector<Case>{{"nothing listed", false, false, false, {}, true},
                                           {"the workspace list refused", true, false, true, {}, true},
                                           {"a walk cut short", true, true, true, {"W3"}, true},
                                           {"a walk refused for billing", true, true, true, {"W3"}, false, refused},
                                           {"a walk whose login expired", true, true, true, {"W3"}, false, {}, true}}) {
        SCOPED_TRACE(c.name);
        exec(fmt::format("DELETE FROM settings WHERE key = {}", q(std::string(db::kInitialSyncCompleteKey))));
        orgs_ok = c.orgs;
        workspaces_ok = c.workspaces;
        shares_ok = c.shares;
        incomplete = c.incomplete;
        if (c.billed) billing["W3"] = *c.billed;
        if (c.expires) expired = {"W3"};
        calls.clear();
        run_task();
        EXPECT_FALSE(db::load_setting_value(conn(), db::kInitialSyncCompleteKey));
        EXPECT_EQ(calls.count("event:sync-complete"), c.orgs || c.workspaces || c.shares ? 1u : 0u);
        orgs_ok = workspaces_ok = shares_ok = true;
        incomplete.clear();
        billing.clear();
        expired.clear();
        calls.clear();
        settle_runtime();
        EXPECT_EQ(calls.count("list:orgs"), 0u);  // not before its delay
        if (c.retried_soon) {
            clock->advance(5s);
            EXPECT_TRUE(wait_until([&] { return db::load_setting_value(conn(), db::kInitialSyncCompleteKey).has_value(); }));
            EXPECT_TRUE(wait_until([&] { return !st->cadence.sync_running.load(); }));
        } else {
            clock->advance(5min);
            settle_runtime();
            EXPECT_EQ(calls.count("list:orgs"), 0u);  // left to the next tick
            run_task();
        }
        std::size_t walked = 0;
        for (const auto& call : calls.all()) walked += call.starts_with("nodes:");
        EXPECT_EQ(walked, 7u);
        EXPECT_EQ(db::load_setting_value(conn(), db::kInitialSyncCompleteKey), "1");
    }
}

// A walk that never completes (a folder the service always refuses) is retried soon, the delay
// doubling, until the delay has reached its cap once; then the ticks take it on, rather than a
// walk of the whole account every five minutes for good.
TEST_F(CycleWorld, AWalkThatNeverCompletesIsRetriedSoonOnlyUntilTheDelayReachedItsCap) {
    mark_initial_sync_done();
    workspace("W1", "w", std::nullopt);
    incomplete = {"W1"};
    st->cadence.request_full_walk("test");
    run_task();
    std::size_t cycles = 1;
    for (const auto delay : {5s, 10s, 20s, 40s, 80s, 160s, 300s}) {
        SCOPED_TRACE(fmt::format("retry after {} s", delay.count()));
        settle_runtime();
        clock->advance(delay - 1s);
        settle_runtime();
        EXPECT_EQ(calls.count("list:orgs"), cycles);  // not before its delay
        clock->advance(1s);
        ++cycles;
        EXPECT_TRUE(wait_until([&] { return calls.count("list:orgs") == cycles && !st->cadence.sync_running.load(); }));
    }
    settle_runtime();
    clock->advance(1h);
    settle_runtime();
    EXPECT_EQ(calls.count("list:orgs"), cycles);
}

TEST_F(CycleWorld, TenContainersWithATriggerNeverRunMoreThanSixAtOnce) {
    mark_initial_sync_done();
    for (int i = 0; i < 10; ++i) workspace("W" + std::to_string(i), "w", std::nullopt);
    hold_walks();
    st->cadence.request_full_walk("test");
    std::thread cycle([&] { run_cycle(); });
    EXPECT_TRUE(wait_until([&] { return in_flight.load() == 6; }));
    settle_runtime();  // a seventh would have started by now, were the bound wrong
    EXPECT_EQ(in_flight.load(), 6);
    release_walks();
    cycle.join();
    EXPECT_EQ(max_in_flight.load(), 6);
    std::size_t walked = 0;
    for (const auto& c : calls.all()) walked += c.starts_with("nodes:");
    EXPECT_EQ(walked, 10u);
}

// A walk busy on its own thread (the database, a blocking pool) does not keep the next from starting.
TEST_F(CycleWorld, WalksThatDoNotYieldStillRunSideBySide) {
    mark_initial_sync_done();
    workspace("W1", "w", std::nullopt);
    workspace("W2", "w", std::nullopt);
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool met = true;
    on_node_sync = [&](const std::string&) {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        // Bounded so that a fault fails the test instead of hanging it.
        met &= cv.wait_for(lock, 5s, [&] { return started == 2; });
    };
    st->cadence.request_full_walk("test");
    run_cycle();
    EXPECT_TRUE(met);
    EXPECT_EQ(max_in_flight.load(), 2);
}

// ---- Settling ----

TEST_F(CycleWorld, SettlingBillingSweepAndStampOnlyWhenClean) {
    mark_initial_sync_done();
    for (const char* id : {"Wclean", "Wbill", "Wleft"}) workspace(id, "w", std::nullopt);
    share("Sexp", "s");
    auto key = [](const std::string& id) { return state::ContainerKey::workspace(id); };
    const state::BillingError found{state::BillingErrorKind::CreditLimitExceeded, "found during the walk"};
    billing["Wbill"] = {state::BillingErrorKind::SubscriptionRequired, "pay"};
    incomplete = {"Wbill", "Wleft", "Sexp"};
    expired = {"Sexp"};
    // Errors stored while the walk runs: a clean walk clears its own, an unclean one leaves it.
    on_node_sync = [&](const std::string& id) {
        if (id == "Wclean" || id == "Wleft") st->container_state.set_container_billing_error(key(id), found);
    };
    confirm_job["Wleft"] = add_job("rename", "N1", "{}", "\"Pushed\"", "active", "Wleft");
    st->cadence.request_full_walk("test");
    run_cycle();
    EXPECT_TRUE(jobs().empty());  // confirmed even though the walk was not clean
    EXPECT_EQ(st->container_state.get_billing_error(key("Wbill"))->message, "pay");
    EXPECT_FALSE(st->container_state.get_billing_error(key("Wclean")));
    EXPECT_EQ(st->container_state.get_billing_error(key("Wleft")), found);
    for (const char* id : {"Wbill", "Wleft", "Sexp"}) {
        EXPECT_EQ(calls.count(std::string("sweep:") + id), 0u) << id;
        EXPECT_EQ(calls.count(std::string("activity:") + id), 0u) << id;
    }
    EXPECT_EQ(calls.count("sweep:Wclean"), 1u);
    EXPECT_EQ(calls.count("activity:Wclean"), 1u);
    EXPECT_EQ(events(capture, "Containers skipped this cycle \u2014 auth expired and could not be refreshed")[0]
                  .fields["containers"],
              "[\"Sexp\"]");
    EXPECT_EQ(events(capture, "Fast path reported a fault \u2014 next full sync will not be deferred").size(), 1u);
    EXPECT_EQ(st->cadence.take_fast_path_fault(), "full walk left containers incomplete");
}

TEST_F(CycleWorld, MarksNewerThanTheStartSurviveTheWalk) {
    mark_initial_sync_done();
    workspace("W1", "w", std::nullopt);
    std::optional<rt::Clock::Mono> started;
    services->clear_marks_covered_by_walk = [&](const std::set<std::string>& ids, rt::Clock::Mono at) {
        calls.add("clear_marks:" + joined(ids));
        started = at;
    };
    const auto before = clock->now();
    on_node_sync = [&](const std::string&) { clock->advance(5s); };
    run_cycle();
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, before);  // the start instant, not the time the walk ended
    EXPECT_EQ(calls.count("clear_marks:W1"), 1u);
}

// ---- One cycle at a time ----

// Starts while a cycle runs (a Synchronize, the run-at-start of Continue after Pause, a retry of
// failed listings): no cycle beside it, however many came, and one more after it. It is held in
// its token pre-refresh, before it sets the running flag, or in its walk.
struct OverlapCase {
    const char* name;
    bool in_refresh;
    // A start that came before the cycle took its walk request is covered by it: the start then
    // passes the gate after the cycle and is deferred.
    std::size_t cycles;
};

class OverlapTest : public CycleWorld, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlapTest, StartsDuringACycleRunOnceAfterItNeverBesideIt) {
    const auto& c = GetParam();
    mark_initial_sync_done();
    workspace("W1", "w", std::nullopt);
    workspace("W2", "w", std::nullopt);
    rt::CancellationToken refresh_gate;
    if (c.in_refresh) {
        log_in(60s);
        set_auth_refresher([&](state::AppState&, std::string token) -> rt::Task<RefreshOutcome> {
            calls.add("refresh:" + token);
            co_await refresh_gate.cancelled();
            co_return RefreshOutcome::Refreshed;
        });
    } else {
        hold_walks();
    }
    st->cadence.request_full_walk("test");
    std::thread first([&] { run_task(); });
    ASSERT_TRUE(wait_until([&] { return c.in_refresh ? calls.count("refresh:tok") == 1 : in_flight.load() == 2; }));
    if (!c.in_refresh) st->cadence.request_full_walk("again");
    for (int i = 0; i < 3; ++i) rt::spawn_detached(rt::Runtime::global().executor(), sync_task(sync_app()), "start");
    settle_runtime();
    EXPECT_EQ(calls.count("refresh:tok"), c.in_refresh ? 1u : 0u);
    EXPECT_EQ(calls.count("list:orgs"), c.in_refresh ? 0u : 1u);
    EXPECT_EQ(in_flight.load(), c.in_refresh ? 0 : 2);
    EXPECT_EQ(st->cadence.sync_running.load(), !c.in_refresh);
    EXPECT_EQ(events(capture, "Sync cycle already running \u2014 another follows it").size(), 3u);
    refresh_gate.cancel();
    release_walks();
    first.join();
    EXPECT_EQ(calls.count("list:orgs"), c.cycles);
    EXPECT_EQ(calls.count("nodes:W1"), c.cycles);
    EXPECT_LE(max_in_flight.load(), 2);
    EXPECT_FALSE(st->cadence.sync_running.load());
    EXPECT_TRUE(st->cadence.walk_set_snapshot().empty());
    // Ended, the cycle is free for the next start.
    st->cadence.request_full_walk("later");
    run_task();
    EXPECT_EQ(calls.count("list:orgs"), c.cycles + 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, OverlapTest,
                         ::testing::Values(OverlapCase{"walking", false, 2}, OverlapCase{"refreshing_its_token", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cycle that throws lets go of the cycle: the next start runs.
TEST_F(CycleWorld, ACycleThatThrowsDoesNotHoldOffTheNext) {
    mark_initial_sync_done();
    st->cadence.request_full_walk("test");
    services->reconcile_org_visibility = [](state::AppState&, db::DbConnection&) { throw std::runtime_error("boom"); };
    EXPECT_THROW(run_task(), std::runtime_error);
    fill_doubles();
    st->cadence.request_full_walk("test");
    run_task();
    EXPECT_EQ(calls.count("list:orgs"), 2u);
    EXPECT_FALSE(st->cadence.sync_running.load());
}

// ---- The incremental machinery ----

TEST_F(CycleWorld, TwoCyclesAtOnceLeaveOnePollerEachAndLogoutStopsThem) {
    mark_initial_sync_done();
    workspace("W1", "w", std::nullopt);
    hold_walks();
    std::thread a([&] { run_cycle(); });
    std::thread b([&] { run_cycle(); });
    EXPECT_TRUE(wait_until([&] { return in_flight.load() == 2; }));
    release_walks();
    a.join();
    b.join();
    EXPECT_TRUE(wait_until([&] { return live_events.load() == 1 && live_dirty.load() == 1; }));
    // The closing phases did not interleave: each "targets" is followed by its own dirty worker.
    std::vector<std::string> closing;
    for (const auto& c : calls.all())
        if (c == "targets" || c == "dirty_worker") closing.push_back(c);
    EXPECT_EQ(closing, (std::vector<std::string>{"targets", "dirty_worker", "targets", "dirty_worker"}));
    // What logout cancels is all there is.
    st->cadence.cancel_long_poll_cohort();
    st->cadence.cancel_events_poll_task();
    st->cadence.cancel_dirty_worker_task();
    EXPECT_TRUE(wait_until([&] { return live_pollers.load() == 0; }));
}

// A logout and another user's login while a cycle runs, during the walk or the reconciliation:
// the cycle writes nothing into the second user's database (whose job ids are its own and may
// equal the first user's) and applies nothing of the first user's listings to the tree.
TEST_F(CycleWorld, ACycleOutlivingItsLoginLeavesTheNextUsersDatabaseAndTreeAlone) {
    mark_initial_sync_done();
    workspace("W1", "w", std::nullopt);
    strikes_workspaces = {"W1"};
    for (const std::string moment : {"walk", "reconcile"}) {
        SCOPED_TRACE(moment);
        const auto pushed = add_job("rename", "N1", "{}", "\"Pushed\"", "pushed", "W1");
        confirm_job["W1"] = pushed;
        const auto file = dir.path / ("user_b_" + moment + ".db");
        std::filesystem::copy_file(mutations::testing::migrated_template(), file);
        auto next_user = db::DbPool::build(file, db::testing::fast_config());
        ASSERT_TRUE(next_user) << next_user.error().message;
        auto next_conn = next_user->get();
        ASSERT_TRUE(next_conn);
        mutations::testing::insert_pending_job_with_id(*next_conn, pushed, "move", "folder", "N9", "{}");
        auto log_out_and_in = [&] {
            st->cadence.stop_incremental_machinery();
            st->clear_db_pool();
            st->set_db_pool(*next_user);
        };
        if (moment == "walk") {
            on_node_sync = [&](const std::string&) { log_out_and_in(); };
        } else {
            services->reconcile_placeholders = [&](state::AppState&, db::DbConnection&, bool, bool, bool, Ops&) {
                calls.add("reconcile");
                log_out_and_in();
            };
        }
        run_cycle();
        EXPECT_EQ(dump_of(*next_conn, "SELECT id, mutation_type, status_category FROM mutation_jobs"),
                  std::vector<std::string>{std::to_string(pushed) + "|move|active"});
        EXPECT_FALSE(db::load_setting_value(*next_conn, db::kInitialSyncCompleteKey));
        for (const auto& c : calls.all())
            EXPECT_FALSE(c.starts_with("notify:") || c == "redispatch" || c == "retry_in_sync" || c.starts_with("dirty:") ||
                         c.starts_with("clear_marks:"))
                << c;
        EXPECT_FALSE(st->cadence.sync_running.load());
        // The first user's login again, for the next row.
        st->set_db_pool(pool());
        on_node_sync = nullptr;
        fill_doubles();
        calls.clear();
    }
}

}  // namespace
}  // namespace quilta::sync::testing

namespace quilta::sync::testing {
namespace {

// Each statement of a cycle fails in turn; the cycle still ends with its guard, and the next clean
// cycle leaves one events poll and one dirty worker running and every container stamped.
TEST_F(CycleWorld, EveryFailedStatementOfACycleIsFollowedByACleanOne) {
    quilta::testing::DbFaultPlan plan;  // before the pool the cycle uses opens its connections
    auto watched = db::DbPool::build(dir.path / "sync_v1.db", db::testing::fast_config());
    ASSERT_TRUE(watched) << watched.error().message;
    st->set_db_pool(*watched);
    workspace("W1", "w", std::nullopt);
    workspace("W2", "w", std::nullopt);
    share("S1", "s");
    std::uint64_t n = 0;
    for (;; ++n) {
        st->cadence.request_full_walk("test");
        plan.arm(n);
        run_cycle();
        plan.disarm();
        ASSERT_FALSE(st->cadence.sync_running.load()) << n;
        ASSERT_TRUE(st->cadence.walk_set_snapshot().empty()) << n;
        if (!plan.fired()) break;
        (void)st->cadence.take_fast_path_fault();
    }
    EXPECT_GT(n, 10u);  // the loop did reach the cycle's statements
    exec("UPDATE workspaces SET last_sync_activity = NULL");
    exec("UPDATE shares SET last_sync_activity = NULL");
    st->cadence.request_full_walk("test");
    run_cycle();
    EXPECT_EQ(dump("SELECT COUNT(*) FROM workspaces WHERE last_sync_activity IS NOT NULL"), std::vector<std::string>{"2"});
    EXPECT_EQ(dump("SELECT COUNT(*) FROM shares WHERE last_sync_activity IS NOT NULL"), std::vector<std::string>{"1"});
    EXPECT_EQ(db::load_setting_value(conn(), db::kInitialSyncCompleteKey), "1");
    EXPECT_TRUE(wait_until([&] { return live_events.load() == 1 && live_dirty.load() == 1; }));
}

}  // namespace
}  // namespace quilta::sync::testing
