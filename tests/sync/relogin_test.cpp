// A logout and a new login of the same account: the next cycle starts the long polls again; a
// cycle still running when the exit or a logout stopped them does not start them again.
#include "tests/sync/sync_world.hpp"
#include "sync/mod.hpp"

namespace quilta::sync::testing {
namespace {

TEST_F(SyncWorld, LongPollsRunAgainAfterLogoutAndLoginOfTheSameAccount) {
    auto services = std::make_shared<SyncServices>();
    std::atomic<int> cohorts{0};
    services->load_long_poll_targets = [](db::DbConnection&) -> Result<std::set<state::LongPollTarget>> {
        return std::set<state::LongPollTarget>{{state::LongPollTarget::Kind::Workspace, "W1"}};
    };
    services->start_long_poll_cohort = [&](state::AppState&, std::shared_ptr<state::ActivityMap>, rt::CancellationToken) {
        ++cohorts;
    };
    SyncApp sync{session->app_state_ptr(), services, rt::Runtime::global().executor()};
    for (int login = 1; login <= 2; ++login) {
        ASSERT_TRUE(log_in_directly(session));
        run(run_sync_cycle(sync));
        EXPECT_EQ(cohorts.load(), login);
        ASSERT_TRUE(run(authorization::perform_logout(session)));
        EXPECT_TRUE(app().cadence.get_long_poll_cohort_members().empty());
    }
}

TEST_F(SyncWorld, ACycleOutlivingTheExitStartsNoPollsOrWorkerAfterIt) {
    auto services = std::make_shared<SyncServices>();
    std::atomic<int> cohorts{0}, events_polls{0}, dirty_workers{0};
    bool stop_midway = true;
    services->load_long_poll_targets = [](db::DbConnection&) -> Result<std::set<state::LongPollTarget>> {
        return std::set<state::LongPollTarget>{{state::LongPollTarget::Kind::Workspace, "W1"}};
    };
    services->start_long_poll_cohort = [&](state::AppState&, std::shared_ptr<state::ActivityMap>, rt::CancellationToken) {
        ++cohorts;
    };
    // Counted when the cycle makes the task, not when it first runs.
    auto nothing = []() -> rt::Task<void> { co_return; };
    services->run_events_poll = [&](state::AppState&, rt::CancellationToken) {
        ++events_polls;
        return nothing();
    };
    services->run_dirty_worker = [&](state::AppState&, rt::CancellationToken) {
        ++dirty_workers;
        return nothing();
    };
    // The exit's stop arrives while the cycle reconciles the tree.
    services->reconcile_placeholders = [&](state::AppState& st, db::DbConnection&, bool, bool, bool, Ops&) {
        if (stop_midway) st.cadence.stop_incremental_machinery();
    };
    SyncApp sync{session->app_state_ptr(), services, rt::Runtime::global().executor()};
    ASSERT_TRUE(log_in_directly(session));
    run(run_sync_cycle(sync));
    EXPECT_EQ(cohorts.load(), 0);
    EXPECT_EQ(events_polls.load(), 0);
    EXPECT_EQ(dirty_workers.load(), 0);
    EXPECT_TRUE(app().cadence.get_long_poll_cohort_members().empty());

    // A cycle that begins after the stop (the next login's) starts them as usual.
    stop_midway = false;
    run(run_sync_cycle(sync));
    EXPECT_EQ(cohorts.load(), 1);
    EXPECT_EQ(events_polls.load(), 1);
    EXPECT_EQ(dirty_workers.load(), 1);
}

}  // namespace
}  // namespace quilta::sync::testing
