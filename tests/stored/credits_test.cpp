// Credit usage snapshots over the fake service with a stepped clock: when an organisation is
// due, what each kind of answer records, the notice after a stored snapshot, and the timer's
// run over the stored organisations. Then the upload limits record.
#include "json/time.hpp"
#include "stored/credits.hpp"
#include "stored/upload_limits.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::stored::testing {
namespace {

using namespace std::chrono_literals;
using sync::testing::SyncWorld;
using fake::Script;

// Runs the credit refresh calls and the upload limits write against a scripted server and a real
// database, then reads back what they stored. The credit tests tell a skipped, a failed and a
// stored refresh apart by two running totals: requests seen on the organisation's path, and calls
// of the event callback. Time moves when a test advances the state clock, so the due checks are
// exact to the second. The limits tests compare the table's text before and after a call,
// including one with an injected database fault.
std::string credits_path(const std::string& org) { return "v1.0/org/" + org + "/billing/usage/limits/credits/"; }

class CreditsTest : public SyncWorld {
protected:
    // The login has to follow the base set-up; without a session a refresh sends no request, as
    // LoggedOutSendsNothing shows.
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
    }
    // The callback checks the event name as well as counting, so a wrong event fails even when the
    // total matches. It captures the fixture, so it must not outlive the test.
    EmitEvent counter() {
        return [this](std::string_view event) {
            EXPECT_EQ(event, "credit-usage-changed");
            ++notices;
        };
    }
    void refresh(const std::string& org) { run(refresh_org_credit_usage(app(), org, counter())); }
    // Stores the row through which the timer's run finds an organisation. A direct refresh needs
    // none: the due table adds no row for org-a and still gets a snapshot.
    void add_org(const std::string& id) {
        auto c = conn();
        auto s = c.prepare("INSERT INTO orgs (org_id, refreshed, domain, name) VALUES (?, '2026-01-01', ?, ?)");
        s->bind(1, id);
        s->bind(2, id + ".example");
        s->bind(3, id);
        s->exec();
    }
    int notices = 0;
};

TEST_F(CreditsTest, DueTableOverAnswersAndFailures) {
    const auto refused = Script::answer(fake::FakeResponse::error(403, 1660, "not an admin"));
    const auto undecodable = Script::status(200, "not json");
    struct Step {
        const char* name;
        std::chrono::seconds advance;
        std::optional<Script> script;
        std::size_t requests;  // to the organisation so far
        int notices;           // so far
    };
    // The steps share one clock and one record, so their order matters. A snapshot at 0 s is not
    // due at 119 s and is due at 120 s. The refusal at 240 s also starts a wait, so 241 s sends
    // nothing, while the undecodable body at 361 s starts none and the next step asks again at
    // once.
    const std::vector<Step> steps{
        {"no record: fetched and stored", 0s, std::nullopt, 1, 1},
        {"119 s later: not due", 119s, std::nullopt, 1, 1},
        {"120 s later: due; equal values still notify", 1s, std::nullopt, 2, 2},
        {"120 s later, refused: recorded, snapshot kept", 120s, refused, 3, 2},
        {"right after a refusal: not due", 1s, std::nullopt, 3, 2},
        {"due, a request failure: not recorded", 120s, undecodable, 4, 2},
        {"right after a request failure: due again", 0s, std::nullopt, 5, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        state_clock->advance(s.advance);
        // A script serves one request: the last step sets none and gets the normal answer again
        // after the undecodable one.
        if (s.script) fake->script(credits_path("org-a"), *s.script);
        refresh("org-a");
        EXPECT_EQ(fake->count(credits_path("org-a")), s.requests);
        EXPECT_EQ(notices, s.notices);
        // Read after failing steps too, which proves that neither failure removes the earlier
        // snapshot.
        auto snapshot = app().credits.get_org_credit_usage("org-a");
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->credits_remaining, 90);
        EXPECT_EQ(snapshot->org_id, "org-a");
    }
    EXPECT_TRUE(capture.contains("Could not fetch credits (may lack admin permission)"));
    EXPECT_TRUE(capture.contains("Failed to fetch credit usage"));
}

TEST_F(CreditsTest, LoggedOutSendsNothing) {
    add_org("org-a");
    // The replacement takes effect if the session is still the one passed in, so the one just read
    // is handed back, with nullopt as the new state.
    ASSERT_TRUE(app().replace_auth_session_if_unchanged(app().get_auth_session(), std::nullopt));
    refresh("org-a");
    run(refresh_all_org_credit_usage(app(), counter()));
    EXPECT_EQ(fake->count(credits_path("org-a")), 0u);
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE(app().credits.get_org_credit_usage("org-a"));
}

TEST_F(CreditsTest, TimerRunAsksOnlyTheDueOrganisationsAndNotifiesOnce) {
    for (const char* id : {"org-a", "org-b", "org-c"}) add_org(id);
    refresh("org-b");
    ASSERT_EQ(notices, 1);
    // 60 s is half the 120 s wait, so org-b is still fresh while the other two have no record.
    state_clock->advance(60s);
    run(refresh_all_org_credit_usage(app(), counter()));
    EXPECT_EQ(fake->count(credits_path("org-a")), 1u);
    EXPECT_EQ(fake->count(credits_path("org-b")), 1u);
    EXPECT_EQ(fake->count(credits_path("org-c")), 1u);
    // One notice from org-b's own refresh and one for the whole run, although the run stored two
    // organisations.
    EXPECT_EQ(notices, 2);
    EXPECT_TRUE(app().credits.get_org_credit_usage("org-c"));
}

class UploadLimitsTest : public SyncWorld {
protected:
    quilta::testing::DbFaultPlan plan;  // before the pool opens its connections
    // Joins the rows into one string, each ended by a semicolon, so a second row for the same
    // instance would show up as well as a wrong value.
    std::string rows() {
        auto c = conn();
        SQLite::Statement q(c.db(), "SELECT instance_id || ':' || max_file_size || ':' || chunk_size || ':' || updated_at FROM upload_limits");
        std::string out;
        while (q.executeStep()) out += q.getColumn(0).getString() + ";";
        return out;
    }
};

TEST_F(UploadLimitsTest, OneRowPerInstanceWithTheLatestValues) {
    const auto first = format_rfc3339(app().clock().wall_now());
    persist_upload_limits(app(), "ws-1", 100, 10);
    // More than a whole second, so the two formatted times differ even if fractions are dropped.
    state_clock->advance(1500ms);
    const auto second = format_rfc3339(app().clock().wall_now());
    ASSERT_NE(first, second);
    persist_upload_limits(app(), "ws-1", 200, 20);
    EXPECT_EQ(rows(), "ws-1:200:20:" + second + ";");
    EXPECT_FALSE(capture.contains("Failed to persist upload limits to DB"));
}

TEST_F(UploadLimitsTest, AFailedWriteWarnsAndKeepsTheEarlierRow) {
    plan.count_only();
    persist_upload_limits(app(), "ws-1", 100, 10);
    // Taken before rows() runs, so that its SELECT is not counted. The fault index starts at zero:
    // with 3 statements seen, arming 2 hits the last.
    const auto seen = plan.statements_seen();
    ASSERT_GT(seen, 0u);
    const auto before = rows();
    // The same call with its last statement, the replace, failing.
    plan.arm(seen - 1);
    persist_upload_limits(app(), "ws-1", 555, 55);
    plan.disarm();
    ASSERT_TRUE(plan.fired());
    EXPECT_TRUE(capture.contains("Failed to persist upload limits to DB"));
    EXPECT_EQ(rows(), before);
    // Shows that the first write did store a row; otherwise two empty tables would compare equal.
    EXPECT_NE(before.find("ws-1:100:10:"), std::string::npos);
}

TEST_F(UploadLimitsTest, WithoutAPoolNothingHappens) {
    app().clear_db_pool();
    persist_upload_limits(app(), "ws-1", 100, 10);
    // Not even the failed-write warning is logged: a missing pool is not treated as an error.
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quilta::stored::testing
