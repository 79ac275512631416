// The fault-injection helpers the sync tests share: the N-th statement on any pooled connection,
// the N-th request on any path.
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

// Two connections are held at the same time and their serials compared, so the test really spans
// the pool: a plan that counted per connection would miss the totals below. The statement count
// starts at zero and runs across both connections.
TEST(DbFaultPlan, FailsTheNthStatementOnAnyConnectionOfThePool) {
    quilta::testing::DbFaultPlan plan;
    db::testing::TempDir dir;
    auto pool = db::init_database(dir.path / "sync_v1.db", db::testing::fast_config());
    ASSERT_TRUE(pool) << pool.error().message;
    auto a = pool->get();
    auto b = pool->get();
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->serial(), b->serial());

    plan.count_only();
    ASSERT_TRUE(a->exec("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE(b->exec("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(plan.statements_seen(), 2u);

    // The three inserts alternate a, b, a, and just the one at index n fails. With n=1 the insert
    // on b fails and ok is {true, false, true}, so a fault on one connection leaves the other
    // usable.
    for (std::uint64_t n = 0; n < 3; ++n) {
        plan.arm(n);
        std::vector<bool> ok{bool(a->exec("INSERT INTO t VALUES (2)")), bool(b->exec("INSERT INTO t VALUES (3)")),
                             bool(a->exec("INSERT INTO t VALUES (4)"))};
        plan.disarm();
        EXPECT_TRUE(plan.fired());
        for (std::uint64_t i = 0; i < 3; ++i) { EXPECT_EQ(ok[i], i != n) << "n=" << n << " i=" << i; }
    }
    // Index 10 lies beyond the single statement run here, so the plan stays unfired and the SELECT
    // succeeds.
    plan.arm(10);
    EXPECT_TRUE(a->exec("SELECT 1"));
    EXPECT_FALSE(plan.fired());
    plan.disarm();
    SQLite::Statement q(a->db(), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(q.executeStep());
    // One row from the counting step plus two surviving inserts in each of three rounds gives 7.
    EXPECT_EQ(q.getColumn(0).getInt(), 1 + 3 * 2);
}

TEST_F(SyncWorld, ScriptForTheNthRequestOnAnyPath) {
    log_in("tok");
    add_folder("W1", "root", "F1", "Docs");
    // The index is zero-based, so 1 hits the second fetch. Three requests for three fetches also
    // show that the 500 is not retried.
    fake->script_nth(1, fake::Script::status(500, R"({"result":false,"error":{"code":1,"text":"boom"}})"));
    storage::ListingBreaker breaker;
    auto first = run(fetch_node_details(app(), ContainerRef::workspace("W1"), "F1"));
    auto second = run(fetch_node_details(app(), ContainerRef::workspace("W1"), "F1"));
    auto third = run(fetch_node_details(app(), ContainerRef::workspace("W1"), "F1"));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(third);
    EXPECT_EQ(fake->requests_seen(), 3u);
}

}  // namespace
}  // namespace quilta::sync::testing
