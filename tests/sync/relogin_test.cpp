// A logout and a new login of the same account: the next cycle starts the long polls again.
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

}  // namespace
}  // namespace quilta::sync::testing
