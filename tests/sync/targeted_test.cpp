// One container's targeted sync against recording doubles.
#include "sync/targeted.hpp"
#include "tests/sync/cycle_world.hpp"

namespace quilta::sync::testing {
namespace {

using api::testing::events;

// One reason for a targeted sync to stop early. The name both selects the setup in the test body
// and becomes the suffix of the generated test name, so renaming a case means changing its branch
// as well.
struct TargetedGate {
    const char* name;
    const char* logged;
    const char* level;
};

// Runs the same check for each gate on top of the recording doubles from CycleWorld, where an
// empty call list shows that the sync stopped before doing any work.
class TargetedGateTest : public CycleWorld, public ::testing::WithParamInterface<TargetedGate> {};

TEST_P(TargetedGateTest, EachGateLogsItsLineAndDoesNothingElse) {
    const auto& c = GetParam();
    const std::string name = c.name;
    if (name == "logged_out") st->clear_auth_session();
    // W1 has no row in this case or in no_pool, yet the line logged is the gate's own, so both
    // gates are decided before the check for a followed container.
    if (name == "walked_by_the_cycle") st->cadence.set_walk_set({"W1"});
    if (name == "no_pool") st->clear_db_pool();
    // Stored, but only invited: not followed.
    if (name == "not_followed") {
        // The seeder stores the workspace as 'joined', so the update is what makes it unfollowed.
        // Without it the row would pass the gate.
        workspace("W1", "w", std::nullopt);
        exec("UPDATE workspaces SET user_status = 'invited'");
    }
    // Drops whatever the setup logged, because the test demands exactly one event from the sync.
    capture.clear();
    rt::block_on(run_targeted_sync(sync_app(), storage::ContainerRef::workspace("W1")));
    EXPECT_TRUE(calls.all().empty());
    auto all = events(capture);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message, c.logged);
    EXPECT_EQ(all[0].level, c.level);
}

// The last argument names the cases. GoogleTest accepts only letters, digits and underscores there
// and needs the names to be unique, so the readable texts stay in the logged field.
INSTANTIATE_TEST_SUITE_P(
    Gates, TargetedGateTest,
    ::testing::Values(TargetedGate{"logged_out", "Not logged in; skipping targeted sync", "WARN"},
                      TargetedGate{"walked_by_the_cycle", "Skipping targeted sync \u2014 the full cycle is walking this container",
                               "DEBUG"},
                      TargetedGate{"no_pool", "No DB connection for targeted sync", "WARN"},
                      TargetedGate{"not_followed", "Skipping targeted sync \u2014 not a joined workspace or an external share",
                                   "INFO"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CycleWorld, TargetedSyncOfACleanListingSweepsStampsAndApplies) {
    share("S1", "s");
    const state::BillingError old{state::BillingErrorKind::CreditLimitExceeded, "old"};
    // An error left from an earlier sync is planted so that the test can see it removed: this
    // listing reports none, and the stored one must not outlive it.
    st->container_state.set_container_billing_error(state::ContainerKey::share("S1"), old);
    rt::block_on(run_targeted_sync(sync_app(), storage::ContainerRef::share("S1")));
    // The order matters as well as the set of calls: the sweep runs after the walk, the stamp
    // after the sweep, and the notification comes last, carrying the walk's operation before the
    // sweep's.
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"nodes:S1", "sweep:S1", "activity:S1", "event:sync-complete",
                                                     "notify:/walk/S1 /swept/S1 "}));
    EXPECT_FALSE(st->container_state.get_billing_error(state::ContainerKey::share("S1")));
    EXPECT_EQ(dump("SELECT last_sync_activity FROM shares"), std::vector<std::string>{"2027-01-15T09:00:00.000000Z"});
    auto done = events(capture, "Targeted sync completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].fields["label"], "share");
    EXPECT_FALSE(st->cadence.take_fast_path_fault());
}

TEST_F(CycleWorld, TargetedSyncOfAnUncleanListingKeepsRowsButAppliesItsOperations) {
    workspace("W1", "w", std::nullopt);
    // Marks the listing as not complete. Rows absent from such a listing are not known to be gone,
    // so a sweep on its strength could delete live ones.
    incomplete = {"W1"};
    billing["W1"] = {state::BillingErrorKind::SubscriptionRequired, "pay"};
    // The walk confirms this pending rename. The job is gone at the end, so settling a confirmed
    // job does not wait for a complete listing.
    confirm_job["W1"] = add_job("rename", "N1", "{}", "\"Pushed\"", "active", "W1");
    rt::block_on(run_targeted_sync(sync_app(), storage::ContainerRef::workspace("W1")));
    // Compared with the clean run, the sweep and activity calls are missing and only the walk's
    // path is handed on.
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"nodes:W1", "event:sync-complete", "notify:/walk/W1 "}));
    // The fault is recorded on the cadence state, although the sync still logs its completion line
    // below.
    EXPECT_EQ(st->cadence.take_fast_path_fault(), "targeted sync did not complete cleanly");
    EXPECT_EQ(st->container_state.get_billing_error(state::ContainerKey::workspace("W1"))->message, "pay");
    EXPECT_EQ(dump("SELECT last_sync_activity FROM workspaces"), std::vector<std::string>{"<null>"});
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(events(capture, "Targeted sync completed")[0].fields["label"], "workspace");
}

}  // namespace
}  // namespace quilta::sync::testing
