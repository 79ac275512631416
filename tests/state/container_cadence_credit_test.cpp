/*
 * Tests the state kept per container, the cadence of sync walks and the credit figures.
 * ContainerStateTest builds a real database in a temporary directory; ContainerState is seeded
 * from it, and its checks then take just an id and combine the container's own entry with that of
 * its parent organisation. The SyncCadence tests need no database except for the activity map, and
 * cover pending walk reasons, the walk and rotation sets and the cancel tokens. The credit test
 * drives a hand-moved clock to find the exact moment when a refresh falls due.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "base/log.hpp"
#include "db/database.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace quilta::state {
namespace {

using namespace std::chrono_literals;

// A per-user database with two organisations, three workspaces and two shares.
class ContainerStateTest : public ::testing::Test {
protected:
    // Workspaces name their organisation by domain and shares by id, so the rows cover both kinds
    // of link. Organisation o1 (acme) is free and o2 (beta) is paused, which lets the tests tell a
    // parent's restriction from a container's own.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("quilta-cs-" + std::to_string(::getpid()));
        auto built = db::init_database(dir / "u.db");
        ASSERT_TRUE(built) << built.error().message;
        pool = *built;
        auto conn = pool->get();
        ASSERT_TRUE(conn);
        insert(*conn, "orgs", {{"org_id", "o1"}, {"domain", "acme"}, {"paused", "0"}});
        insert(*conn, "orgs", {{"org_id", "o2"}, {"domain", "beta"}, {"paused", "1"}});
        insert(*conn, "workspaces", {{"workspace_id", "w1"}, {"org_domain", "acme"}});
        // No organisation has the domain "nowhere", so w2 ends up without a parent and whatever
        // blocks it must come from its own entry.
        insert(*conn, "workspaces", {{"workspace_id", "w2"}, {"org_domain", "nowhere"}});
        insert(*conn, "workspaces", {{"workspace_id", "w3"}, {"org_domain", "beta"}});
        // Leaving out org_domain keeps the column null, which is a different case from a domain
        // that matches nothing.
        insert(*conn, "workspaces", {{"workspace_id", "nodomain"}});
        insert(*conn, "shares", {{"share_id", "s1"}, {"parent_org", "o1"}});
        insert(*conn, "shares", {{"share_id", "w1"}});  // same id text as a workspace, no parent
        // These columns serve the activity map test: w1 is joined with a time of its own, w2 is
        // joined with a null time and needs the fallback, and w3 has left.
        ASSERT_TRUE(conn->exec("UPDATE workspaces SET user_status = 'joined', last_sync_activity = 'A1' WHERE workspace_id = 'w1';"
                               "UPDATE workspaces SET user_status = 'joined', last_sync_activity = NULL WHERE workspace_id = 'w2';"
                               "UPDATE workspaces SET user_status = 'left' WHERE workspace_id = 'w3'"));
    }
    void TearDown() override {
        // The pool is dropped before the directory is removed, so the fixture no longer holds the
        // database when its files go.
        pool.reset();
        std::filesystem::remove_all(dir);
    }

    // Inserts a row giving every required column a neutral value unless `values` names it.
    static void insert(db::DbConnection& conn, const std::string& table, std::map<std::string, std::string> values) {
        // Asks the schema for the columns an insert cannot omit: NOT NULL, without a default and
        // outside the primary key. The tests thus keep working when a table gains such a column.
        // The name notnull is quoted because SQLite also has it as a keyword.
        auto info = conn.prepare("SELECT name, type FROM pragma_table_info(?) WHERE \"notnull\" = 1 AND dflt_value IS NULL AND pk = 0");
        info->bind(1, table);
        std::string cols, vals;
        std::map<std::string, std::string> all = values;
        while (info->executeStep()) {
            std::string name = info->getColumn(0).getString();
            std::string type = info->getColumn(1).getString();
            // A value from the caller wins; otherwise the declared type decides, so an INTEGER
            // column gets 0 and a TEXT column gets x.
            if (!all.count(name)) all[name] = (type.find("INT") != std::string::npos || type.find("BOOL") != std::string::npos) ? "0" : "x";
        }
        // Ends the read of the schema before the same connection is used for the insert.
        info->reset();
        for (const auto& [k, v] : all) {
            // Both lists are built in one pass over the same map, so the names and values stay in
            // step. Values are written as text, and SQLite's column affinity turns '0' into a
            // number where the column is an integer.
            cols += (cols.empty() ? "" : ",") + k;
            vals += (vals.empty() ? "'" : ",'") + v + "'";
        }
        auto r = conn.exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")");
        // ASSERT macros return from the enclosing function, so the helper has to be void, and a
        // failure ends this insert but not SetUp itself.
        ASSERT_TRUE(r) << r.error().message;
    }

    std::filesystem::path dir;
    // Optional because the pool can only be opened in SetUp, and so that TearDown can release it
    // early.
    std::optional<db::DbPool> pool;
};

TEST_F(ContainerStateTest, ChecksOverTheSeededHierarchy) {
    ContainerState cs;
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    // The first call records which organisation each container belongs to, the second which
    // organisations are paused. The case of w3 needs both: its link to o2 and the pause set on o2.
    cs.seed_container_hierarchy(*conn);
    cs.seed_paused_orgs(*conn);
    cs.set_container_billing_error(ContainerKey::workspace("w2"), BillingError{BillingErrorKind::CreditLimitExceeded, "over"});
    // An entry that exists but holds no error must act like no entry, otherwise w1 and s1 below
    // would be blocked through o1.
    cs.set_container_billing_error(ContainerKey::org("o1"), std::nullopt);  // an entry with nothing set

    // The flag workspace picks the pair of calls to use, so the id "w1" can be asked once as a
    // workspace and once as a share.
    struct Case {
        const char* what;
        bool workspace;
        std::string id;
        bool sync, upload;
    };
    const Case cases[] = {
        {"untouched workspace of an unrestricted organisation", true, "w1", true, true},
        {"billing error on the workspace itself blocks uploads only", true, "w2", true, false},
        {"workspace of a paused organisation", true, "w3", true, false},
        {"workspace with a null org_domain has no parent", true, "nodomain", true, true},
        {"share of an unrestricted organisation", false, "s1", true, true},
        {"share with the id of a workspace keeps its own entry", false, "w1", true, true},
        {"container nobody knows", false, "zzz", true, true},
    };
    auto check = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.workspace ? cs.is_workspace_sync_allowed(c.id) : cs.is_share_sync_allowed(c.id), c.sync);
        EXPECT_EQ(c.workspace ? cs.is_workspace_upload_allowed(c.id) : cs.is_share_upload_allowed(c.id), c.upload);
    };
    // The table runs before any error is set on o1, so it shows the seeded state plus the single
    // error on w2.
    for (const auto& c : cases) check(c);

    // A billing error on the organisation reaches its workspaces and shares; the equally named
    // share "w1" has no parent and stays free.
    cs.set_container_billing_error(ContainerKey::org("o1"), BillingError{BillingErrorKind::SubscriptionRequired, "pay"});
    // Workspace w1 reaches o1 through the domain acme, and s1 through its parent_org column.
    EXPECT_FALSE(cs.is_workspace_upload_allowed("w1"));
    EXPECT_FALSE(cs.is_share_upload_allowed("s1"));
    EXPECT_TRUE(cs.is_share_upload_allowed("w1"));
    // A billing error stops uploads, but the sync check still answers yes.
    EXPECT_TRUE(cs.is_workspace_sync_allowed("w1"));
    EXPECT_EQ(cs.get_billing_error(ContainerKey::org("o1"))->to_json(), R"({"kind":"SubscriptionRequired","message":"pay"})");

    cs.clear_billing_errors();
    EXPECT_TRUE(cs.is_workspace_upload_allowed("w1"));
    // The clear removes errors from containers of each kind set above: the one on o1 and the one
    // placed directly on w2.
    EXPECT_TRUE(cs.is_workspace_upload_allowed("w2"));
    EXPECT_TRUE(cs.get_container_state(ContainerKey::org("o2"))->paused);  // other fields stay
    // The pause on o2 is a separate field, so w3 is still held back after the billing errors are
    // gone.
    EXPECT_FALSE(cs.is_workspace_upload_allowed("w3"));

    // Afterwards the links to parents and the pause flags are gone too, and an unknown container
    // counts as allowed. Each id is therefore asked as a workspace and as a share, whatever it was
    // before.
    cs.clear_container_state();
    for (const auto& c : cases) {
        EXPECT_TRUE(cs.is_workspace_upload_allowed(c.id));
        EXPECT_TRUE(cs.is_share_upload_allowed(c.id));
    }
    EXPECT_TRUE(cs.is_org_visible("o2"));
}

TEST_F(ContainerStateTest, FailedOrganisationQueryLeavesWorkspacesWithoutParentButSharesSeeded) {
    ContainerState cs;
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    // Renaming the table makes the organisation query fail while the workspace and share tables
    // can still be read.
    ASSERT_TRUE(conn->exec("ALTER TABLE orgs RENAME TO orgs_gone"));
    log::Capture capture{log::Level::Error};
    cs.seed_container_hierarchy(*conn);
    EXPECT_TRUE(capture.contains("Failed to query orgs for hierarchy seeding"));
    // Pausing o1 shows which links were made. Turning acme into o1 needs the orgs table, so w1
    // stays free, while the row of s1 holds o1 directly and is blocked.
    cs.set_container_paused(ContainerKey::org("o1"), true);
    EXPECT_TRUE(cs.is_workspace_upload_allowed("w1"));
    EXPECT_FALSE(cs.is_share_upload_allowed("s1"));
    cs.seed_paused_orgs(*conn);
    EXPECT_TRUE(capture.contains("Failed to seed paused orgs"));
    // The pause was set by hand before the failed seeding, which must leave existing flags as they
    // were.
    EXPECT_TRUE(cs.get_container_state(ContainerKey::org("o1"))->paused);
}

TEST_F(ContainerStateTest, ActivityMapSeedsJoinedWorkspacesWithFallback) {
    SyncCadence c;
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    // The rebuild is a coroutine task, so block_on runs it to its end before the map is read.
    rt::block_on(c.rebuild_activity_map("FALLBACK", *conn));
    const auto& entries = c.last_activity_map()->entries;
    EXPECT_EQ(entries.at("w1"), "A1");
    EXPECT_EQ(entries.at("w2"), "FALLBACK");
    EXPECT_FALSE(entries.count("w3"));  // not joined
    EXPECT_FALSE(entries.count("nodomain"));
}

TEST(BillingKinds, FromServiceCodes) {
    EXPECT_EQ(billing_error_kind_from_code(1688), BillingErrorKind::SubscriptionRequired);
    EXPECT_EQ(billing_error_kind_from_code(1695), BillingErrorKind::SubscriptionUpgradeRequired);
    EXPECT_EQ(billing_error_kind_from_code(1696), BillingErrorKind::CreditLimitExceeded);
    // An unlisted code yields no kind, so a caller can tell a billing refusal from other errors.
    EXPECT_FALSE(billing_error_kind_from_code(10008));
}

TEST(SyncCadence, FullWalkReasonPrecedence) {
    SyncCadence c;
    int asked = 0;
    // Wraps a fixed answer in a callback and counts its calls, so the test sees both the reason
    // chosen and whether the question was asked at all.
    auto strikes = [&](std::optional<bool> answer) {
        return std::function<std::optional<bool>()>([&asked, answer] {
            ++asked;
            return answer;
        });
    };
    EXPECT_EQ(c.full_walk_reason(strikes(std::nullopt)), std::nullopt);  // no database connection
    EXPECT_EQ(c.full_walk_reason(strikes(false)), std::nullopt);
    // The steps from here add one stronger reason at a time while the strikes stay true: strikes
    // alone give PendingStrikes, a recorded fault outranks them, and an explicit request outranks
    // both.
    EXPECT_EQ(c.full_walk_reason(strikes(true)), Trigger::PendingStrikes);
    c.record_fast_path_fault("connectivity lost");
    EXPECT_EQ(c.full_walk_reason(strikes(true)), Trigger::Degraded);
    c.request_full_walk("user pressed Synchronize");
    // Earlier calls have raised the counter, so it starts again from zero for the next check.
    asked = 0;
    EXPECT_EQ(c.full_walk_reason(strikes(true)), Trigger::Requested);
    EXPECT_EQ(asked, 0);  // the database is not consulted when a request stands
    EXPECT_EQ(c.take_fast_path_fault(), "connectivity lost");  // the reason was not taken
}

TEST(SyncCadence, FirstFaultWinsUntilTakenAndRequestsLogOnce) {
    log::Capture capture{log::Level::Info};
    SyncCadence c;
    c.record_fast_path_fault("long-poll request failed");
    c.record_fast_path_fault("events poll request failed");
    // The second fault arrives while the first is still waiting, so it neither replaces the reason
    // nor writes a log line.
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("\"reason\":\"long-poll request failed\""), std::string::npos);
    EXPECT_EQ(c.take_fast_path_fault(), "long-poll request failed");
    EXPECT_EQ(c.take_fast_path_fault(), std::nullopt);
    // Taking the fault emptied the slot, so this text, ignored before, is now stored and logged as
    // the second line.
    c.record_fast_path_fault("events poll request failed");
    EXPECT_EQ(c.take_fast_path_fault(), "events poll request failed");
    EXPECT_EQ(capture.lines().size(), 2u);

    c.request_full_walk("a");
    c.request_full_walk("b");
    // Request "a" adds the third line; "b" finds a request already standing and adds none.
    EXPECT_EQ(capture.lines().size(), 3u);
    EXPECT_TRUE(c.full_walk_requested.load());
}

TEST(SyncCadence, WalkSetRotationAndTokens) {
    SyncCadence c;
    c.set_walk_set({"w1", "s1"});
    EXPECT_TRUE(c.is_in_walk_set("w1"));
    // Setting the walk set replaces it as a whole, so an empty set removes w1 instead of merging
    // with it.
    c.set_walk_set({});
    EXPECT_FALSE(c.is_in_walk_set("w1"));

    // With false the ids add up over calls, giving a and b. With true the rotation is complete and
    // the record is emptied, including the c passed in the same call.
    c.update_rotation_walked(false, {"a"});
    c.update_rotation_walked(false, {"b"});
    EXPECT_EQ(c.rotation_walked_snapshot(), (std::set<std::string>{"a", "b"}));
    c.update_rotation_walked(true, {"c"});
    EXPECT_TRUE(c.rotation_walked_snapshot().empty());

    // Renewing installs a new token and cancels the one it displaces, so an older poll stops when
    // its successor starts.
    auto old_token = c.renew_long_poll_cancel_token();
    auto fresh = c.renew_long_poll_cancel_token();
    EXPECT_TRUE(old_token.is_cancelled());  // a displaced token never outlives its slot
    EXPECT_FALSE(fresh.is_cancelled());
    // Cancelling twice is allowed; the second call changes nothing.
    c.cancel_long_poll_cohort();
    c.cancel_long_poll_cohort();
    EXPECT_TRUE(fresh.is_cancelled());
    // The events poll and the dirty worker have separate slots: renewing and cancelling the worker
    // leaves the events token live until its own cancel call.
    auto events = c.renew_events_poll_token();
    auto worker = c.renew_dirty_worker_token();
    EXPECT_FALSE(c.renew_dirty_worker_token().is_cancelled());
    EXPECT_TRUE(worker.is_cancelled());
    c.cancel_dirty_worker_task();
    EXPECT_FALSE(events.is_cancelled());
    c.cancel_events_poll_task();
    EXPECT_TRUE(events.is_cancelled());
}

TEST(CreditUsageState, RefreshIsDueAfter120WholeSeconds) {
    rt::ManualClock clock(rt::Runtime::global().executor());
    // The clock lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // clock is declared before credits and is therefore destroyed after it.
    auto shared = std::shared_ptr<rt::Clock>(&clock, [](rt::Clock*) {});
    CreditUsageState credits(shared);
    // An organisation that was never fetched is due at once; o2 below shows that the fetch time is
    // kept per organisation.
    EXPECT_TRUE(credits.is_credit_refresh_due("o1"));
    credits.mark_credit_usage_fetched("o1");
    EXPECT_FALSE(credits.is_credit_refresh_due("o1"));
    // The age is cut to whole seconds before it is compared with 120, so 119 s and 119.999 s are
    // both too early and the last millisecond tips it over.
    clock.advance(119s);
    EXPECT_FALSE(credits.is_credit_refresh_due("o1"));
    clock.advance(999ms);
    EXPECT_FALSE(credits.is_credit_refresh_due("o1"));  // 119.999 s counts as 119
    clock.advance(1ms);
    EXPECT_TRUE(credits.is_credit_refresh_due("o1"));
    EXPECT_TRUE(credits.is_credit_refresh_due("o2"));

    // The values are given by position, in the same order as the keys of the JSON text below.
    CreditUsage usage{"o1", true, false, "pro", 5, 100, 95, 5.5, "2026-12-31", 16};
    credits.store_org_credit_usage("o1", usage);
    EXPECT_EQ(credits.get_org_credit_usage("o1"), usage);
    EXPECT_EQ(usage.to_json(),
              R"({"org_id":"o1","credit_limits_enabled":true,"over_limit":false,"plan":"pro","credits_used":5,)"
              R"("free_credit_allowance":100,"credits_remaining":95,"usage_percentage":5.5,"period_end":"2026-12-31","days_remaining":16})");
    credits.clear_credit_usage();
    EXPECT_TRUE(credits.snapshot_credit_usage().empty());
    EXPECT_TRUE(credits.is_credit_refresh_due("o1"));
}

}  // namespace
}  // namespace quilta::state
