// The organisation listings stored into `orgs` over the fake service and the real database file:
// what an upsert keeps, the listed verdict for each kind of answer, the stale sweep it gates,
// write failures at every statement, and the visibility pass.
#include <set>

#include "db/helpers/container_sync_health.hpp"
#include "db/helpers/settings.hpp"
#include "json/time.hpp"
#include "sync/org/mod.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

using Json = nlohmann::json;

// Runs the organisation listings from a fake service into the `orgs` table and reads back the
// rows, the sync anchor, the recorded faults and the log. `listings` sets what the service
// answers, `sync` stores it and tells whether the listing was whole, and `cycle` adds the sweep
// that this verdict gates. Rows are seeded with an old stamp, so a test can see which were renewed
// and which were swept. The last fixture repeats the run with a database failure placed ever
// later, until a run meets none.
Json org(const std::string& id, Json extra = Json::object()) {
    Json o{{"id", id}, {"domain", id + ".example"}, {"name", "Name " + id}};
    // Members in `extra` replace those of the same name, and a null stays in the entry as null
    // instead of removing the member.
    o.update(extra);
    return o;
}

// Lies before the stamps these tests take from the clock, so a seeded row is stale for the sweep,
// and a row still carrying this value was not renewed.
constexpr const char* kOld = "2020-01-01T00:00:00+00:00";

class OrgSyncTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
    }
    void listings(Json user, Json external) {
        // Both listings change under one lock, so a reader holding it cannot see one new and one
        // old.
        std::lock_guard lock(account->mutex);
        account->orgs = std::move(user);
        account->external_orgs = std::move(external);
    }
    bool sync() {
        auto c = conn();
        return run(sync_orgs(app(), c));
    }
    // The cycle's use of the flag: the sweep runs only after a whole listing.
    bool cycle() {
        // Taken before the clock moves: rows the sync writes are a second newer than the stamp and
        // survive the sweep, while rows it did not touch are older and go.
        const std::string stamp = format_rfc3339(app().clock().wall_now());
        state_clock->advance(1s);
        const bool listed = sync();
        if (listed) {
            auto c = conn();
            sweep_stale_orgs(c, stamp);
        }
        return listed;
    }
    void seed(const std::string& id, const std::string& refreshed = kOld) {
        auto c = conn();
        auto s = c.prepare("INSERT INTO orgs (org_id, refreshed, domain, name) VALUES (?, ?, ?, ?)");
        s->bind(1, id);
        s->bind(2, refreshed);
        s->bind(3, id + ".example");
        s->bind(4, "seeded");
        s->exec();
    }
    void exec(const std::string& sql) {
        auto c = conn();
        ASSERT_TRUE(c.exec(sql)) << sql;
    }
    std::string text(const std::string& sql) {
        auto c = conn();
        SQLite::Statement q(c.db(), sql);
        if (!q.executeStep()) return "<no row>";
        // A missing row and a NULL each get a mark of their own, so neither can pass for an empty
        // text.
        return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
    }
    // org_id -> refreshed, for every row.
    std::map<std::string, std::string> rows() {
        auto c = conn();
        SQLite::Statement q(c.db(), "SELECT org_id, refreshed FROM orgs");
        std::map<std::string, std::string> out;
        while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
        return out;
    }
    std::uint64_t anchor() {
        auto c = conn();
        return db::read_sync_anchor(c);
    }
    std::vector<db::ContainerSyncFault> faults() {
        auto c = conn();
        return db::load_container_sync_faults(c);
    }
};

TEST_F(OrgSyncTest, UpsertKeepsWhatTheListingLeavesOutAndTheLocalMarks) {
    // The storage figure is the largest unsigned 32-bit number; it comes back whole only if no
    // step narrows it to a signed one.
    listings(Json::array({org("A", {{"description", "kept text"}, {"storage", 4294967295u}}), org("B")}), Json::array());
    ASSERT_TRUE(sync());
    EXPECT_EQ(text("SELECT description FROM orgs WHERE org_id = 'B'"), "<null>");
    EXPECT_EQ(text("SELECT storage FROM orgs WHERE org_id = 'A'"), "4294967295");
    // `||` joins texts in SQL, so "10" reads as visible 1 and paused 0, the marks of a newly
    // stored organisation.
    EXPECT_EQ(text("SELECT visible || paused FROM orgs WHERE org_id = 'B'"), "10");
    exec("UPDATE orgs SET visible = 0, paused = 1 WHERE org_id = 'A'");
    const auto first = rows().at("A");

    // A null description, no other change, and the organisation twice: the second entry wins.
    state_clock->advance(2s);
    listings(Json::array({org("A", {{"description", nullptr}, {"name", "first"}}), org("A", {{"name", "second"}})}),
             Json::array());
    ASSERT_TRUE(sync());
    EXPECT_EQ(text("SELECT COUNT(*) FROM orgs WHERE org_id = 'A'"), "1");
    // The null description and the absent storage keep their stored values, the name is the later
    // entry's, and 01 are the marks set by hand above. A NULL in any part would make the whole
    // text NULL.
    EXPECT_EQ(text("SELECT description || '|' || name || '|' || visible || paused || '|' || storage FROM orgs WHERE org_id = 'A'"),
              "kept text|second|01|4294967295");
    EXPECT_GT(rows().at("A"), first);
}

TEST_F(OrgSyncTest, ListedVerdictAndTheSweepItGates) {
    struct Case {
        const char* name;
        Json user, external;
        std::optional<fake::Script> user_fails, external_fails;
        bool listed;
        std::set<std::string> renewed;    // rows carrying this run's stamp
        std::set<std::string> remaining;  // rows after the gated sweep
        // Whether a dropped entry is still on record after the run.
        bool fault;
        // Whether the anchor stands above 0 afterwards, whichever of the upserts or the sweep
        // moved it: with both listings empty only the sweep can.
        bool anchor_moves;
    };
    const auto refused = fake::Script::answer(fake::FakeResponse::error(403, 7, "no"));
    // A failed user listing leaves even X unrenewed, though the external listing could have
    // answered. A failed external listing still stores U, yet the verdict is false, so "gone"
    // stays. An entry without an id spoils the verdict too, but the good entries around it are
    // written.
    const std::vector<Case> cases{
        {"user listing fails", Json::array({org("U")}), Json::array({org("X")}), refused, std::nullopt, false, {},
         {"U", "X", "gone"}, false, false},
        {"external listing fails", Json::array({org("U")}), Json::array({org("X")}), std::nullopt, refused, false, {"U"},
         {"U", "X", "gone"}, false, true},
        {"an entry without id", Json::array({org("U"), Json{{"domain", "d"}, {"name", "n"}}}), Json::array({org("X")}),
         std::nullopt, std::nullopt, false, {"U", "X"}, {"U", "X", "gone"}, true, true},
        {"both empty", Json::array(), Json::array(), std::nullopt, std::nullopt, true, {}, {}, false, true},
        {"in both listings", Json::array({org("U"), org("X", {{"name", "user"}})}), Json::array({org("X", {{"name", "external"}})}),
         std::nullopt, std::nullopt, true, {"U", "X"}, {"U", "X"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one database, so rows and settings left by one would otherwise colour the
        // next.
        exec("DELETE FROM orgs; DELETE FROM settings");
        for (const char* id : {"U", "X", "gone"}) seed(id);
        listings(c.user, c.external);
        if (c.user_fails) fake->script("v1.0/orgs/list", *c.user_fails);
        if (c.external_fails) fake->script("v1.0/orgs/list/external", *c.external_fails);
        // Clearing per case also means that the "Synced organizations" line checked after the loop
        // is the last case's alone.
        capture.clear();
        EXPECT_EQ(cycle(), c.listed);
        std::set<std::string> renewed, remaining;
        for (const auto& [id, refreshed] : rows()) {
            remaining.insert(id);
            if (refreshed != kOld) renewed.insert(id);
        }
        EXPECT_EQ(renewed, c.renewed);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(faults().empty(), !c.fault);
        EXPECT_EQ(anchor() > 0, c.anchor_moves);
    }
    // The last case wrote X twice in one transaction: the external entry came second.
    EXPECT_EQ(text("SELECT name FROM orgs WHERE org_id = 'X'"), "external");
    auto synced = events(capture, "Synced organizations");
    ASSERT_EQ(synced.size(), 1u);
    // The count is of entries, not rows: U, X and X again make 3, while the table holds two.
    EXPECT_EQ(synced[0].fields["count"], 3);
}

TEST_F(OrgSyncTest, BothEmptyCommitsNothingAndTheSweepTakesEveryRow) {
    seed("A");
    seed("B");
    listings(Json::array(), Json::array());
    ASSERT_TRUE(sync());
    // Nothing was listed, so no row was written and the anchor has not moved; the verdict is true
    // all the same, because both answers were whole.
    EXPECT_EQ(anchor(), 0u);
    auto synced = events(capture, "Synced organizations");
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0].fields["count"], 0);
    auto c = conn();
    sweep_stale_orgs(c, format_rfc3339(app().clock().wall_now()));
    EXPECT_TRUE(rows().empty());
    // The anchor moves once per sweep, not once per row: two rows went and it stands at 1.
    EXPECT_EQ(anchor(), 1u);
    auto swept = events(capture, "Swept stale orgs");
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].fields["count"], 2);
}

TEST_F(OrgSyncTest, DroppedEntriesAreRecordedAndTheNextCleanRunClearsThem) {
    Json user = Json::array({org("U"), Json{{"domain", "d"}, {"name", "no id"}}});
    // These have an id but neither domain nor name. With the entry that lacks an id, six are
    // dropped, and U and X are kept.
    for (int i = 0; i < 5; ++i) user.push_back(Json{{"id", "bad" + std::to_string(i)}});
    listings(user, Json::array({org("X")}));
    EXPECT_FALSE(sync());
    auto f = faults();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].listing, "orgs");
    EXPECT_EQ(f[0].kept, 2u);
    EXPECT_EQ(f[0].dropped, 6u);
    // The record holds details of five dropped rows at most here, although `dropped` counts all
    // six and the log below has a line for each.
    EXPECT_EQ(f[0].rows.size(), 5u);
    auto dropped = events(capture, "Dropped an unparseable row from a container listing");
    ASSERT_EQ(dropped.size(), 6u);
    EXPECT_EQ(dropped[0].fields["id"], "<none>");
    EXPECT_EQ(dropped[0].fields["listing"], "orgs");
    EXPECT_EQ(text("SELECT COUNT(*) FROM orgs"), "2");

    listings(Json::array({org("U")}), Json::array({org("X")}));
    EXPECT_TRUE(sync());
    EXPECT_TRUE(faults().empty());
}

TEST_F(OrgSyncTest, LoggedOutSendsNothing) {
    ASSERT_TRUE(app().replace_auth_session_if_unchanged(app().get_auth_session(), std::nullopt));
    EXPECT_FALSE(sync());
    // A refusal by the service would also give false; no request at all shows that the run ended
    // before asking.
    EXPECT_EQ(fake->count("v1.0/orgs/list"), 0u);
    auto failed = events(capture, "Failed to fetch orgs");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields["error"], std::string(kNotLoggedIn));
}

TEST_F(OrgSyncTest, SweepTakesOnlyOlderRowsAndMovesTheAnchorOnlyWhenSomeWent) {
    seed("old", "2026-01-01T00:00:00+00:00");
    // Half a second past the second cut-off below. It is later as text as well, since '.' sorts
    // after '+' where the two first differ.
    seed("new", "2026-01-01T00:00:01.5+00:00");
    auto c = conn();
    // This cut-off is a second before the older row, so nothing goes, and a sweep that removes
    // nothing must neither move the anchor nor log.
    sweep_stale_orgs(c, "2025-12-31T23:59:59+00:00");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(anchor(), 0u);
    EXPECT_FALSE(capture.contains("Swept stale orgs"));
    sweep_stale_orgs(c, "2026-01-01T00:00:01+00:00");
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"new", "2026-01-01T00:00:01.5+00:00"}}));
    EXPECT_EQ(anchor(), 1u);
}

TEST_F(OrgSyncTest, VisibilityWritesOnlyChangedRows) {
    seed("hidden-row");
    seed("paused-row");
    seed("right-row");
    // Two rows now hold the wrong value, and the third keeps the column's default, so exactly two
    // changes are expected.
    exec("UPDATE orgs SET visible = 0 WHERE org_id IN ('hidden-row', 'paused-row')");
    // A pause is neither blocked nor hidden: the organisation stays shown.
    app().container_state.set_container_paused(state::ContainerKey::org("paused-row"), true);
    auto c = conn();
    reconcile_org_visibility(app(), c);
    EXPECT_EQ(text("SELECT group_concat(org_id || visible) FROM (SELECT * FROM orgs ORDER BY org_id)"),
              "hidden-row1,paused-row1,right-row1");
    auto changed = events(capture, "Reconciling org visibility");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].fields["visible"], true);
    capture.clear();
    // The rows are right by now, so a second pass has nothing to write and stays silent.
    reconcile_org_visibility(app(), c);
    EXPECT_FALSE(capture.contains("Reconciling org visibility"));
}

class OrgSyncFaultTest : public OrgSyncTest {
protected:
    // A fixture member is built before `SetUp` runs, so the plan is in place when that logs in.
    quilta::testing::DbFaultPlan plan;  // before the pool opens its connections
};

// A write that did not commit must not let the sweep treat its organisations as unlisted.
TEST_F(OrgSyncFaultTest, AFailedStatementAnywhereNeverLetsTheSweepDeleteAListedOrganisation) {
    listings(Json::array({org("U"), org("V")}), Json::array({org("X")}));
    bool some_failed_write = false;
    // Each round arms the plan with the next number. There is no fixed bound: the loop ends at the
    // first round in which the plan did not fire, which means that the run got through untouched.
    for (std::uint64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        exec("DELETE FROM orgs; DELETE FROM settings");
        for (const char* id : {"U", "V", "X", "gone"}) seed(id);
        const std::string stamp = format_rfc3339(app().clock().wall_now());
        state_clock->advance(1s);
        bool listed = false;
        {
            auto c = conn();
            // Armed once the connection is taken and disarmed before the sweep, so a failure can
            // only hit the sync itself and a missing row can never be blamed on a broken sweep.
            plan.arm(n);
            listed = run(sync_orgs(app(), c));
            plan.disarm();
            if (listed) sweep_stale_orgs(c, stamp);
        }
        if (!plan.fired()) {
            EXPECT_TRUE(listed);
            // The clean run renews U, V and X and sweeps "gone", which leaves three.
            EXPECT_EQ(rows().size(), 3u);
            break;
        }
        some_failed_write |= !listed;
        const auto left = rows();
        for (const char* id : {"U", "V", "X"}) EXPECT_TRUE(left.contains(id)) << id;
        // A failure may hit a statement that the verdict does not depend on. A true verdict then
        // still has to mean that the three listed rows were renewed.
        if (listed) {
            for (const char* id : {"U", "V", "X"}) EXPECT_NE(left.at(id), kOld) << id;
        }
    }
    // Without this the test could pass while no failure ever reached a write that matters.
    EXPECT_TRUE(some_failed_write);
}

}  // namespace
}  // namespace quilta::sync::testing
