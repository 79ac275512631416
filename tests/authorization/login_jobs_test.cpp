/*
 * Runs the jobs that belong to a login one at a time, heartbeat, credit refresh and file history
 * pruning, and checks the requests, events and database rows they leave. Tests that count requests
 * or seed rows use install_login, which sets up the database and session but no timers, so no
 * background run disturbs the numbers. Due times and ages come from the clock the test moves.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "json/time.hpp"
#include "tests/authorization/session_fixture.hpp"

namespace quilta::authorization::testing {
namespace {

using fake::Script;

class LoginJobsTest : public SessionFixture {
protected:
    // A session and the user's database without the timers a login starts.
    void install_login() {
        auto& state = session->app_state();
        auto pool = db::init_database(dir / "data" / "vfs" / "user-1" / "sync_v1.db");
        ASSERT_TRUE(pool) << pool.error().message;
        state.set_db_pool(*pool);
        state.replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"a0", {}, "user-1", "user@example.com", "r0"});
    }
    // Derives the domain from the id, so "org-a" gets "org-a.example" and two organisations never
    // share one.
    void add_org(db::DbConnection& conn, const std::string& org_id) {
        auto s = conn.prepare("INSERT INTO orgs (org_id, refreshed, domain, name) VALUES (?, '2026-01-01', ?, ?)");
        s->bind(1, org_id);
        s->bind(2, org_id + ".example");
        s->bind(3, org_id);
        s->exec();
    }
};

TEST_F(LoginJobsTest, HeartbeatWhileLoggedOutSendsNothing) {
    run(send_app_heartbeat_job(session));
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_TRUE(capture.lines().empty());

    ASSERT_TRUE(log_in_directly(session));
    run(send_app_heartbeat_job(session));
    auto beats = fake->requests_to("v1.0/user/apps/heartbeat");
    // The login starts a heartbeat timer that may send beats of its own, so the test requires at
    // least one and inspects the last instead of counting.
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats.back().bearer(), "a0");
}

TEST_F(LoginJobsTest, CreditRefreshAsksEachDueOrganisationAndEmitsOnce) {
    install_login();
    auto& state = session->app_state();
    {
        auto conn = state.get_db_connection();
        ASSERT_TRUE(conn);
        add_org(*conn, "org-a");
        add_org(*conn, "org-b");
    }
    auto credit_requests = [&] {
        std::size_t n = 0;
        // The comparison adds 1 for a matching path and 0 otherwise, so unrelated requests do not
        // count.
        for (const auto& r : fake->requests()) n += r.path.find("billing/usage/limits/credits") != std::string::npos;
        return n;
    };
    const std::size_t before = 0;

    run(refresh_credit_usage_job(session));
    EXPECT_EQ(credit_requests(), 2u);
    // Two organisations were fetched, but the event is sent once for the whole run.
    EXPECT_EQ(recorder->count("credit-usage-changed"), before + 1);
    ASSERT_TRUE(state.credits.get_org_credit_usage("org-b"));
    EXPECT_EQ(state.credits.get_org_credit_usage("org-b")->period_end, "2026-12-31");

    // Within 120 s nothing is due again.
    state_clock->advance(119s);
    run(refresh_credit_usage_job(session));
    EXPECT_EQ(credit_requests(), 2u);

    // Due again, both refused: counted as fetched, nothing stored, no event.
    state_clock->advance(1s);
    state.credits.clear_credit_usage();
    for (const char* org : {"org-a", "org-b"})
        fake->script(std::string("v1.0/org/") + org + "/billing/usage/limits/credits/",
                     Script::answer(fake::FakeResponse::error(403, 1660, "not an admin")));
    run(refresh_credit_usage_job(session));
    EXPECT_EQ(credit_requests(), 4u);
    EXPECT_EQ(recorder->count("credit-usage-changed"), before + 1);
    EXPECT_FALSE(state.credits.is_credit_refresh_due("org-a"));
}

TEST_F(LoginJobsTest, FileHistoryPruneRemovesOnlyOldDeletedItems) {
    install_login();
    auto conn = session->app_state().get_db_connection();
    ASSERT_TRUE(conn);
    // Ages are counted back from the test's clock, not the real one, so they stay exact.
    const auto now = state_clock->wall_now();
    auto days_ago = [&](int d) { return format_utc_timestamp(now - std::chrono::hours(24 * d)); };
    auto add = [&](const std::string& local_id, int change_type, int age_days) {
        auto s = conn->prepare(
            "INSERT INTO file_history (node_kind, local_id, change_type, origin, change_data, created) VALUES ('file', ?, ?, 0, '{}', ?)");
        s->bind(1, local_id);
        s->bind(2, change_type);
        s->bind(3, days_ago(age_days));
        s->exec();
    };
    // An item goes when its newest row has change type 2 and is old enough. "gone-long-ago"
    // (newest 8 days) loses both rows, hence the count of 2. "gone-recently" (newest 6 days) keeps
    // even its 10-day-old row. "renamed" stays because a row of type 3 follows its type 2.
    add("gone-long-ago", 0, 10);
    add("gone-long-ago", 2, 8);
    add("gone-recently", 0, 10);
    add("gone-recently", 2, 6);
    add("renamed", 2, 12);
    add("renamed", 3, 10);
    // Gives the seeding connection back before the job needs one.
    conn->release();

    run(prune_file_history_job(session));
    auto events = api::testing::events(capture, "Pruned old file_history rows");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields["count"], 2);

    auto check = session->app_state().get_db_connection();
    auto q = check->prepare("SELECT local_id, COUNT(*) FROM file_history GROUP BY local_id ORDER BY local_id");
    std::vector<std::pair<std::string, int>> left;
    while (q->executeStep()) left.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getInt());
    EXPECT_EQ(left, (std::vector<std::pair<std::string, int>>{{"gone-recently", 2}, {"renamed", 2}}));
    check->release();

    // The second run finds nothing to remove and must stay silent; the first run's line has to be
    // cleared or it would match.
    capture.clear();
    run(prune_file_history_job(session));
    EXPECT_FALSE(capture.contains("Pruned old file_history rows"));
}

}  // namespace
}  // namespace quilta::authorization::testing
