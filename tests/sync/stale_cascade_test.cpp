// Containers gone from a successful listing leave with all their rows in one transaction.
#include <sqlite3.h>

#include "db/helpers/settings.hpp"
#include "sync/share/stale_cascade.hpp"
#include "sync/workspace/stale_cascade.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using cloud_filter::DeleteOp;
using cloud_filter::PlaceholderOp;
using mutations::testing::StatementFaults;

// Seeds containers whose row counts are known, calls the sweeps directly on the fixture's
// connection, and reads the outcome from three places: the tables, the sync anchor and the
// operation list. The sweeps append to a list that the caller owns, so a test can tell a sweep
// that handed on nothing from one that replaced what was there.
class StaleCascadeTest : public SyncDbTest {
protected:
    void SetUp() override {
        SyncDbTest::SetUp();
        org("O1", "Acme", "acme");
        // A named workspace gets exactly three rows: its own, a folder parented directly on the
        // workspace id, and a file inside that folder. That is where the 3 expected from rows_of
        // comes from.
        for (const char* id : {"W1", "W2", "W3", "KEEP"}) {
            workspace(id, std::string("ws-") + id, "acme");
            folder("workspace", std::string("F-") + id, id, id, "f");
            file("workspace", std::string("file-") + id, id, std::string("F-") + id, "x");
        }
        // With no org domain the workspace's root path cannot be resolved, though its two rows can
        // still be deleted.
        workspace("NOORG", "ws-noorg", std::nullopt);
        folder("workspace", "F-NOORG", "NOORG", "NOORG", "f");
        for (const char* id : {"S1", "S2"}) {
            share(id, std::string("share-") + id);
            folder("share", std::string("SF-") + id, id, id, "f");
            file("share", std::string("sfile-") + id, id, std::string("SF-") + id, "x");
        }
        // Starting from 41, a committed sweep shows as 42 and a rolled back or skipped one as 41.
        exec("INSERT INTO settings (key, value) VALUES ('sync_anchor', '41')");
    }

    // Rows of every node and container table that belong to `id`.
    long long rows_of(const std::string& id) {
        // The positional {0} puts the same quoted id into six counts, so one helper serves
        // workspaces and shares. Share folders are counted by share_id, the holding share, and not
        // by share_id_field.
        return scalar(fmt::format(
            "SELECT (SELECT COUNT(*) FROM workspaces WHERE workspace_id = {0}) + "
            "(SELECT COUNT(*) FROM workspace_folders WHERE workspace_id = {0}) + "
            "(SELECT COUNT(*) FROM workspace_files WHERE workspace_id = {0}) + "
            "(SELECT COUNT(*) FROM shares WHERE share_id = {0}) + "
            "(SELECT COUNT(*) FROM share_folders WHERE share_id = {0}) + "
            "(SELECT COUNT(*) FROM share_files WHERE share_id = {0})",
            q(id)));
    }
    std::uint64_t anchor() { return db::read_sync_anchor(conn()); }
    // Messages outside the per-root debug lines, in order.
    static std::vector<std::string> sweep_messages(const log::Capture& capture) {
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start, so this is a prefix test and a
        // message that merely contains the text is kept.
        for (auto& m : capture.messages())
            if (m.rfind("diff_emit:", 0) != 0) out.push_back(m);
        return out;
    }

    // Stands for work queued before the sweep; it has to stay first and unchanged, so a size of 1
    // means that nothing was added.
    std::vector<PlaceholderOp> ops{DeleteOp{"/earlier"}};
};

TEST_F(StaleCascadeTest, AnEmptyListRunsNothing) {
    StatementFaults trace(conn().handle());
    log::Capture capture;
    sweep_stale_workspaces_with_cascade(conn(), {}, ops);
    sweep_stale_shares_with_cascade(conn(), {}, ops);
    // The early return comes before any SQL, which is also why the anchor stays at 41 here, unlike
    // a sweep whose ids match no row.
    EXPECT_TRUE(trace.statements().empty());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(anchor(), 41u);
    EXPECT_EQ(ops.size(), 1u);
}

TEST_F(StaleCascadeTest, StaleWorkspacesGoWithTheirRowsAndTheirRootsAreDeletedAfterTheCommit) {
    log::Capture capture;
    // The order is not sorted, and the expected deletes follow it: W3, W1, W2. NOORG has rows but
    // no org, and NOT-THERE has no row, so these two give the two unresolved lines and no
    // operation.
    const std::vector<std::string> stale{"W3", "W1", "NOORG", "W2", "NOT-THERE"};
    sweep_stale_workspaces_with_cascade(conn(), stale, ops);
    for (const auto& id : stale) EXPECT_EQ(rows_of(id), 0) << id;
    EXPECT_EQ(rows_of("KEEP"), 3);
    // The anchor moves by one for the whole sweep, not by one for each container.
    EXPECT_EQ(anchor(), 42u);
    const fs::path acme = root / "Acme";
    // The path is built from the org's name "Acme", not its domain "acme", and from the
    // workspace's name, not the folder_name column that the seeder fills with another text.
    EXPECT_EQ(texts(ops), texts({DeleteOp{"/earlier"}, DeleteOp{acme / "ws-W3"}, DeleteOp{acme / "ws-W1"},
                                 DeleteOp{acme / "ws-W2"}}));
    EXPECT_EQ(lines_with(capture, "diff_emit: workspace root path unresolved").size(), 2u);
    auto swept = lines_with(capture, "Swept stale workspaces (with cascade)");
    ASSERT_EQ(swept.size(), 1u);
    // Five ids went in, but only W3, W1, NOORG and W2 had a workspace row, so the count is of rows
    // deleted and not of ids asked for.
    EXPECT_THAT(swept[0], ::testing::HasSubstr(R"("count":4)"));
    EXPECT_THAT(swept[0], ::testing::HasSubstr("quilta_desktop_lib::sync::workspace::sweep"));
}

TEST_F(StaleCascadeTest, StaleSharesGoByTheirHoldingShare) {
    // A folder of another share that names S1 in its share_id_field stays.
    folder("share", "NAMES-S1", "S2", "SF-S2", "m", "S1");
    log::Capture capture;
    sweep_stale_shares_with_cascade(conn(), std::vector<std::string>{"S1"}, ops);
    EXPECT_EQ(rows_of("S1"), 0);
    // The share, its seeded folder and file, and NAMES-S1 make 4. A delete that matched on
    // share_id_field would leave 3.
    EXPECT_EQ(rows_of("S2"), 4);
    EXPECT_EQ(anchor(), 42u);
    EXPECT_EQ(texts(ops), texts({DeleteOp{"/earlier"}, DeleteOp{root / "Shared with me" / "share-S1"}}));
    EXPECT_EQ(sweep_messages(capture), std::vector<std::string>{"Swept stale shares (with cascade)"});
}

TEST_F(StaleCascadeTest, NoMatchingRowStillCommitsAndAdvancesTheAnchorWithoutTheSuccessLine) {
    log::Capture capture;
    sweep_stale_workspaces_with_cascade(conn(), std::vector<std::string>{"NOT-THERE"}, ops);
    // The bump does not depend on rows having been deleted; only the success line does.
    EXPECT_EQ(anchor(), 42u);
    EXPECT_TRUE(sweep_messages(capture).empty());
    EXPECT_EQ(ops.size(), 1u);
}

TEST_F(StaleCascadeTest, MoreThan8000IdsRunEachStatementOncePerChunk) {
    std::vector<std::string> stale;
    for (int i = 0; i < 8000; ++i) stale.push_back(fmt::format("none-{}", i));
    // 8000 fillers fill the first chunk exactly, which leaves W1 alone in the second. Its rows
    // disappear only if the remainder after a full chunk is processed too.
    stale.push_back("W1");
    StatementFaults trace(conn().handle());
    sweep_stale_workspaces_with_cascade(conn(), stale, ops);
    EXPECT_EQ(rows_of("W1"), 0);
    std::map<std::string, int> deletes;
    // "DELETE FROM " is 12 characters long, so the table name runs from index 12 to the next
    // space: in "DELETE FROM workspaces WHERE" that space is at 22, giving 10 characters.
    for (const auto& sql : trace.statements())
        if (sql.rfind("DELETE FROM ", 0) == 0) ++deletes[sql.substr(12, sql.find(' ', 12) - 12)];
    EXPECT_EQ(deletes, (std::map<std::string, int>{{"workspace_files", 2}, {"workspace_folders", 2}, {"workspaces", 2}}));
}

TEST_F(StaleCascadeTest, AnyFailureRollsEverythingBackAndHandsOnNoOperation) {
    enum Fault { FolderSecondChunk, AnchorBump, Commit, WriteLockHeld };
    // The messages are listed in log order and the last one must be the failure line, because the
    // checks below look it up with back(). The success line can precede a failure: for workspaces
    // it is logged before the anchor bump, for shares after the bump but before the commit.
    const struct {
        const char* what;
        bool share;
        Fault fault;
        std::vector<std::string> messages;
        std::string error;
    } cases[] = {
        {"folder statement, second chunk", false, FolderSecondChunk, {"Failed to sweep stale workspaces"}, "injected"},
        {"anchor, workspaces", false, AnchorBump,
         {"Swept stale workspaces (with cascade)", "Failed to sweep stale workspaces"}, "injected"},
        {"anchor, shares", true, AnchorBump, {"Failed to sweep stale shares"}, "injected"},
        {"commit, workspaces", false, Commit, {"Swept stale workspaces (with cascade)", "Failed to sweep stale workspaces"},
         "Failed to commit transaction: constraint failed"},
        {"commit, shares", true, Commit, {"Swept stale shares (with cascade)", "Failed to sweep stale shares"},
         "Failed to commit transaction: constraint failed"},
        {"begin", false, WriteLockHeld, {"Failed to sweep stale workspaces"},
         "Failed to begin transaction: database is locked"},
    };
    // The cases share one database without reseeding, so a later case relies on the earlier ones
    // having been rolled back completely.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> stale = c.share ? std::vector<std::string>{"S1", "S2"} : std::vector<std::string>{"W1", "W2"};
        std::optional<db::DbConnection> other;
        switch (c.fault) {
            case FolderSecondChunk:
                stale.insert(stale.begin(), 7999, "none");  // W1 ends the first chunk, W2 is the second
                // The trigger fires only for W2, after the first chunk has already removed W1's
                // folder, so W1 must come back as well. RAISE(ABORT) undoes just the failing
                // statement and leaves the transaction open; the sweep itself has to roll back.
                exec("CREATE TEMP TRIGGER fault BEFORE DELETE ON main.workspace_folders WHEN OLD.workspace_id = 'W2' "
                     "BEGIN SELECT RAISE(ABORT, 'injected'); END");
                break;
            case AnchorBump:
                // SQLite fires BEFORE INSERT triggers for an upsert or REPLACE even when the key
                // exists, so the existing sync_anchor row does not keep such a write from failing.
                exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON main.settings BEGIN SELECT RAISE(ABORT, 'injected'); END");
                break;
            // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback and
            // report a constraint error, hence the "constraint failed" text.
            case Commit: sqlite3_commit_hook(conn().handle(), [](void*) { return 1; }, nullptr); break;
            case WriteLockHeld:
                // The second connection is moved into an optional declared outside the switch, so
                // its write lock is still held while the sweep tries to begin.
                other.emplace(std::move(*pool().get()));
                ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
                break;
        }
        log::Capture capture;
        if (c.share) sweep_stale_shares_with_cascade(conn(), stale, ops);
        else sweep_stale_workspaces_with_cascade(conn(), stale, ops);
        // The hook must go before any further write on this connection, or that write's commit
        // would be refused too. Clearing it is harmless in cases that set none.
        sqlite3_commit_hook(conn().handle(), nullptr, nullptr);
        if (other) {
            ASSERT_TRUE(other->exec("ROLLBACK"));
        }
        exec("DROP TRIGGER IF EXISTS temp.fault");

        EXPECT_EQ(sweep_messages(capture), c.messages);
        auto failed = lines_with(capture, c.messages.back());
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_THAT(failed[0], ::testing::HasSubstr(fmt::format(R"("error":"{})", c.error)));
        EXPECT_THAT(failed[0], ::testing::HasSubstr(c.share ? "sync::share::sweep" : "sync::workspace::sweep"));
        // The last two ids are the seeded containers in all the cases, also where 7999 fillers
        // come before them.
        for (const auto& id : {stale.end()[-2], stale.back()}) EXPECT_EQ(rows_of(id), 3) << id;
        EXPECT_EQ(anchor(), 41u);
        EXPECT_EQ(ops.size(), 1u);
        // A transaction left open would make the next case fail at its begin instead of at its own
        // fault.
        EXPECT_FALSE(conn().in_transaction());
    }
}

}  // namespace
}  // namespace quilta::sync::testing
