// The account's workspace listing stored into `workspaces`: the whole-listing verdict, the fault
// record, the anchor step and what each kind of answer writes.
#include "db/helpers/container_sync_health.hpp"
#include "db/helpers/settings.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

using Json = nlohmann::json;

// Members in `extra` replace the defaults of the same name, so {{"name", "first"}} changes only
// the name. `description`, `closed` and `storage` are absent unless a test passes them.
Json workspace(const std::string& id, Json extra = Json::object()) {
    Json w{{"id", id},
           {"folder_name", "f-" + id},
           {"name", "Name " + id},
           {"perm_join", "member"},
           {"perm_member_manage", "admin"},
           {"intelligence", true}};
    w.update(extra);
    return w;
}

// Runs the workspace sync against the fake account and reads the results back from the database.
// Each helper opens its own connection, and SetUp logs in because a sync without a session fails
// before it sends a request.
class WorkspaceListTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
    }
    // Replaces the whole listing, which then stays the answer for later syncs until it is replaced
    // or a script overrides it.
    void listing(Json rows) {
        std::lock_guard lock(account->mutex);
        account->workspaces = std::move(rows);
    }
    bool sync() {
        auto c = conn();
        return run(sync_all_workspaces(app(), c));
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void. The query must yield a row, or reading the column throws.
    std::int64_t scalar(const std::string& sql) {
        auto c = conn();
        SQLite::Statement q(c.db(), sql);
        EXPECT_TRUE(q.executeStep()) << sql;
        return q.getColumn(0).getInt64();
    }
    // SQL NULL comes back as "<null>", which keeps it apart from an empty string.
    std::string text(const std::string& sql) {
        auto c = conn();
        SQLite::Statement q(c.db(), sql);
        EXPECT_TRUE(q.executeStep()) << sql;
        return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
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

TEST_F(WorkspaceListTest, SevenDroppedOfTwentyStoreTheRestAndRecordTheFault) {
    Json rows = Json::array();
    for (int i = 0; i < 20; ++i) {
        if (i % 3 == 0) rows.push_back(Json{{"id", "bad" + std::to_string(i)}, {"name", "broken"}});  // 7 rows
        else rows.push_back(workspace("W" + std::to_string(i)));
    }
    listing(rows);
    // A partial listing returns false even though its 13 good rows are stored and the anchor
    // moves.
    EXPECT_FALSE(sync());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), 13);
    EXPECT_EQ(anchor(), 1u);
    auto f = faults();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].listing, "workspaces");
    EXPECT_EQ(f[0].kept, 13u);
    EXPECT_EQ(f[0].dropped, 7u);
    // The fault keeps only five of the seven dropped rows as samples, while `dropped` counts them
    // all and the log has one event for each.
    EXPECT_EQ(f[0].rows.size(), 5u);
    EXPECT_EQ(f[0].rows[0].id, "bad0");
    EXPECT_EQ(events(capture, "Dropped an unparseable row from a container listing").size(), 7u);
}

TEST_F(WorkspaceListTest, AnswersAndWhatTheyLeave) {
    struct Case {
        const char* name;
        Json rows;
        // Expected both as the sync's return value and as the absence of a fault record. An empty
        // listing counts as whole; one whose rows were all dropped does not.
        bool whole;
        std::int64_t stored;
        // The anchor moves by one when a listing stores something and stays at 0 when nothing was
        // stored, whole or not.
        std::uint64_t anchor;
    };
    // The duplicate-id case must stay last, because the check after the loop reads the row it
    // leaves behind.
    const std::vector<Case> cases{
        {"empty listing", Json::array(), true, 0, 0},
        {"all dropped", Json::array({Json(7), Json("x"), Json{{"id", "W1"}}}), false, 0, 0},
        {"positional row", Json::array({Json::array({"W1", nullptr, nullptr, nullptr, nullptr, "f", nullptr, nullptr,
                                                     "N", "p", "m", nullptr, nullptr, false, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr})}),
         true, 1, 1},
        {"one id twice, the later wins", Json::array({workspace("W1", {{"name", "first"}}), workspace("W1", {{"name", "second"}})}),
         true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The expected counts and anchors are absolute, so each case starts with both tables
            // empty. Without this, a second storing case would find the anchor at 2 instead of 1.
            auto conn_ = conn();
            ASSERT_TRUE(conn_.exec("DELETE FROM workspaces; DELETE FROM settings"));
        }
        listing(c.rows);
        EXPECT_EQ(sync(), c.whole);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), c.stored);
        EXPECT_EQ(anchor(), c.anchor);
        EXPECT_EQ(faults().empty(), c.whole);
    }
    EXPECT_EQ(text("SELECT name FROM workspaces"), "second");
}

TEST_F(WorkspaceListTest, OptionalMembersAreWrittenOnlyWhenGiven) {
    listing(Json::array({workspace("W1", {{"description", "kept"}, {"closed", true}, {"storage", 5}})}));
    ASSERT_TRUE(sync());
    // This answer omits `description` and `storage`, so their stored values must survive, while an
    // explicit false must still overwrite `closed`.
    listing(Json::array({workspace("W1", {{"closed", false}})}));
    ASSERT_TRUE(sync());
    // Reads as "kept", closed 0, storage 5, intelligence 1. A NULL in any operand would turn the
    // whole concatenation into NULL.
    EXPECT_EQ(text("SELECT description || closed || storage || intelligence FROM workspaces"), "kept051");
    listing(Json::array({workspace("W2")}));
    ASSERT_TRUE(sync());
    EXPECT_EQ(text("SELECT coalesce(description, closed, storage, 'all null') FROM workspaces WHERE workspace_id = 'W2'"),
              "all null");
}

TEST_F(WorkspaceListTest, RefusedAnswersWriteNothing) {
    // A valid row is waiting in the account, so a refusal that was not honoured would show up as a
    // stored workspace.
    listing(Json::array({workspace("W1")}));
    const std::vector<std::pair<const char*, fake::Script>> refusals{
        {"envelope error", fake::Script::status(200, R"({"result":false,"error":{"code":1,"text":"nope"}})")},
        {"429", fake::Script::rate_limited(std::nullopt)},
    };
    for (const auto& [name, script] : refusals) {
        SCOPED_TRACE(name);
        fake->script("v1.0/workspaces/all", script);
        EXPECT_FALSE(sync());
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), 0);
        EXPECT_EQ(anchor(), 0u);
    }
    auto failed = events(capture, "Failed to fetch workspaces");
    ASSERT_FALSE(failed.empty());
    // `rfind` with position 0 tests for a prefix. The first event belongs to the envelope error,
    // the first refusal run.
    EXPECT_EQ(failed[0].fields["error"].get<std::string>().rfind("API error: ApiError {", 0), 0u);
}

TEST_F(WorkspaceListTest, LoggedOutSendsNothing) {
    ASSERT_TRUE(app().replace_auth_session_if_unchanged(app().get_auth_session(), std::nullopt));
    EXPECT_FALSE(sync());
    EXPECT_EQ(fake->count("v1.0/workspaces/all"), 0u);
    EXPECT_TRUE(capture.contains("Failed to fetch workspaces"));
}

// A row left with its old stamp would look vanished to the stale sweep after a "whole" answer.
TEST_F(WorkspaceListTest, AFailedUpsertMakesTheListingNotWhole) {
    listing(Json::array({workspace("W1"), workspace("W2"), workspace("W3")}));
    ASSERT_TRUE(sync());
    {
        auto c = conn();
        // The trigger fires on updates only, so the first sync has to insert the rows before it.
        // In the second sync W2 aborts while W1 and W3 are still refreshed.
        ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE UPDATE ON workspaces WHEN NEW.workspace_id = 'W2' BEGIN "
                           "SELECT RAISE(ABORT, 'forced'); END"));
    }
    const auto before = anchor();
    EXPECT_FALSE(sync());
    // The anchor still advances, since the other two rows were written.
    EXPECT_EQ(anchor(), before + 1);
    EXPECT_EQ(events(capture, "Failed to insert/update workspace").size(), 1u);
}

TEST_F(WorkspaceListTest, StaleWorkspacesAreThoseBeforeTheCutoff) {
    auto c = conn();
    ASSERT_TRUE(c.exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
                       "intelligence) VALUES ('old', '2027-01-01T00:00:00+00:00', 'f', 'n', 'p', 'p', 0), "
                       "('same', '2027-01-02T00:00:00+00:00', 'f', 'n', 'p', 'p', 0), "
                       "('new', '2027-01-03T00:00:00+00:00', 'f', 'n', 'p', 'p', 0)"));
    // The comparison is strict: a row stamped exactly at the cutoff is not stale.
    EXPECT_EQ(load_stale_workspace_ids(c, "2027-01-02T00:00:00+00:00"), (Ids{"old"}));
    ASSERT_TRUE(c.exec("DROP TABLE workspaces"));
    // A failed query gives an empty list and a log entry, so an error never marks a workspace as
    // stale.
    EXPECT_TRUE(load_stale_workspace_ids(c, "2027-01-02T00:00:00+00:00").empty());
    EXPECT_TRUE(capture.contains("Failed to query stale workspace IDs"));
}

}  // namespace
}  // namespace quilta::sync::testing
