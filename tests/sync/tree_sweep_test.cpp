// The two-strike sweeps of a workspace after a complete pass and of one folder after a
// single-folder sync, and the lookups of pending strikes.
#include <fmt/format.h>

#include "db/helpers/db_time.hpp"
#include "db/helpers/settings.hpp"
#include "json/time.hpp"
#include "mutations/enqueue.hpp"
#include "sync/node_sync/sweep.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

using stored::PlaceholderOpSink;
using namespace std::chrono_literals;

// Runs the sweeps over rows in the local database, with a fake service answering the lookups, and
// checks which rows end up struck, cleared or deleted. A row whose refreshed stamp predates the
// walk start gets a first strike in missing_since. Once that strike is 60 s old, a later sweep
// asks the service about the node, then deletes the row or, if the service still has it, clears
// the strike. The tests write rows straight into the tables, put matching nodes into the fake
// storage, sweep, and read back strikes, placeholder operations, history and requests.
const std::string kWalkStart = "2027-01-15T08:00:00+00:00";
// Read as a strike, this date is far past the 60 s wait, so a row carrying it is due in the first
// sweep that meets it. The lookup of pending strikes leaves it out, as the last test shows.
const std::string kSentinel = "0001-01-01T00:00:00+00:00";

// SetUp leaves one joined workspace, W1, with no nodes, so a test adds just the rows it is about.
// The database helpers take a connection of their own for each call and can be used while a test
// holds another.
class SweepTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
        now = app().clock().wall_now();
        exec("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1)");
        exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
             "intelligence, user_status, org_domain) VALUES ('W1', 'r', 'f', 'Design', 'p', 'p', 0, 'joined', 'acme.example')");
        std::lock_guard lock(storage->mutex);
        storage->container("workspace", "W1");
    }
    // ASSERT_TRUE returns from this helper alone: after a failed statement the test is marked
    // failed but runs on, so later mismatches may be mere consequences of the first one reported.
    void exec(const std::string& sql) {
        auto c = conn();
        auto ok = c.exec(sql);
        ASSERT_TRUE(ok) << sql << ": " << ok.error().message;
    }
    // Meant for queries that yield one row, such as COUNT(*). The EXPECT does not stop the read
    // below it, so a query without a row goes on to getColumn.
    std::int64_t scalar(const std::string& sql) {
        auto c = conn();
        SQLite::Statement q(c.db(), sql);
        EXPECT_TRUE(q.executeStep()) << sql;
        return q.getColumn(0).getInt64();
    }
    std::string ago(std::chrono::seconds s) const { return format_rfc3339(now - s); }
    // A node row the pass did not refresh unless `refreshed` says so.
    void node(const std::string& table, const std::string& id, const std::string& parent,
              std::optional<std::string> missing = std::nullopt, std::string created = "2026-01-01T00:00:00+00:00",
              bool seen = true, std::string refreshed = "2027-01-15T07:00:00+00:00") {
        // Files carry five columns that folders lack. The same flag adds them to the column list
        // and to the values, and the two must stay in step. The default refreshed stamp, 07:00, is
        // an hour before kWalkStart, which is what makes a row stale.
        const bool files = table == "files";
        // The arguments are pasted into the SQL as they are, so ids must not contain a quote.
        // Nothing checks the timestamps either, which lets tests store text that is not a time.
        exec(fmt::format("INSERT INTO workspace_{} ({}, workspace_id, refreshed, name, parent, version, created, modified, "
                         "{}restricted, dmca, locked, missing_since, seen_in_listing) VALUES ('{}', 'W1', '{}', 'n-{}', '{}', "
                         "'1', '{}', 'm', {}0, 0, 0, {}, {})",
                         table, files ? "file_id" : "folder_id", files ? "size, hash, hash_algo, mimetype, mimecategory, " : "",
                         id, refreshed, id, parent, created, files ? "1, '', '', '', '', " : "",
                         missing ? "'" + *missing + "'" : "NULL", seen ? 1 : 0));
    }
    // Folds three states into one value: "gone" when the row no longer exists, nullopt when it
    // exists without a strike, and otherwise the strike text exactly as stored.
    std::optional<std::string> missing_since(const std::string& table, const std::string& id) {
        auto c = conn();
        SQLite::Statement q(c.db(), fmt::format("SELECT missing_since FROM workspace_{} WHERE {} = ?", table,
                                                table == "files" ? "file_id" : "folder_id"));
        q.bind(1, id);
        if (!q.executeStep()) return "gone";
        if (q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getString();
    }
    // The pending set is loaded anew for each sweep, so a mutation enqueued just before is taken
    // into account. listed names the parents the pass is said to have listed; by default that is
    // the workspace root alone, so nodes in subfolders are no candidates of their own.
    Ops sweep(NodeIdSet listed = {"W1"}) {
        Ops ops;
        auto c = conn();
        auto pending = mutations::load_pending_set(c, "workspace", "W1");
        EXPECT_TRUE(pending);
        run(sweep_stale_workspace_nodes(app(), c, "W1", kWalkStart, *pending, listed, ops));
        return ops;
    }
    // Counts over the whole life of the fake service, not per sweep, so a test that sweeps twice
    // sees the sum.
    std::size_t details_requests() const {
        std::size_t n = 0;
        for (const auto& r : fake->requests()) n += r.path.ends_with("/details/");
        return n;
    }

    // Taken once in SetUp and the base for ago(). The edge pairs, such as 59 s against 60 s, hold
    // only while the clock the sweep reads stays within a second of this moment.
    db::WallTime now;
};

// All the rows go through a single sweep, so the test also shows that flagging, clearing, vetoing
// and deleting do not disturb one another.
TEST_F(SweepTest, StrikeLifecycleOfOneSweep) {
    struct Row {
        const char* id;
        std::optional<std::string> missing;
        std::string created = "2026-01-01T00:00:00+00:00";
        bool seen = true;
        std::string parent = "W1";
        // what the sweep leaves in missing_since: "gone" when deleted
        std::optional<std::string> after;
    };
    // The pairs around a limit show that it is inclusive: a strike of 59 s waits and one of 60 s
    // is due; an unseen temp_ row created 299 s ago is kept and one created 300 s ago goes.
    // temp_seen, created 1 s ago, goes all the same, because a row once seen in a listing gets no
    // such grace. Times that cannot be parsed, in missing or in an unseen temp_ row's created,
    // leave the row and its strike alone.
    const std::vector<Row> rows{
        {"fresh", std::nullopt, {}, true, "W1", kWalkStart},
        {"young", ago(59s), {}, true, "W1", ago(59s)},
        {"old", ago(60s), {}, true, "W1", "gone"},
        {"still_there", ago(600s), {}, true, "W1", std::nullopt},  // vetoed by the service
        {"unparseable", "soon", {}, true, "W1", "soon"},
        {"preflagged", kSentinel, {}, true, "W1", "gone"},
        {"temp_299", ago(600s), ago(299s), false, "W1", ago(600s)},
        {"temp_300", ago(600s), ago(300s), false, "W1", "gone"},
        {"temp_bad", ago(600s), "not a time", false, "W1", ago(600s)},
        {"temp_seen", ago(600s), ago(1s), true, "W1", "gone"},
        {"unlisted_parent", ago(600s), {}, true, "D9", ago(600s)},
        {"pending_job", ago(600s), {}, true, "W1", ago(600s)},
    };
    for (const auto& r : rows) node("files", r.id, r.parent, r.missing, r.created, r.seen);
    // Stamped one second after kWalkStart, so this pass did refresh it. Its 600 s strike would
    // otherwise be due, yet it must be cleared, not acted on.
    node("files", "reappeared", "W1", ago(600s), "2026-01-01T00:00:00+00:00", true, "2027-01-15T08:00:01+00:00");
    {
        // The block gives the storage mutex back before sweep() runs and the service has to answer
        // lookups from that storage.
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "still_there", "n-still_there", 1, "h");
    }
    {
        auto c = conn();
        // The row itself is due and its parent is listed; the queued local mutation is the one
        // thing that keeps it.
        ASSERT_TRUE(mutations::enqueue_delete_mutation(c, "workspace", "W1", "file", "pending_job"));
    }
    // Read after the rows and the queued mutation are in place, so the comparison at the end
    // measures the sweep alone.
    const auto anchor_before = [&] {
        auto c = conn();
        return db::read_sync_anchor(c);
    }();
    auto ops = sweep();
    for (const auto& r : rows) EXPECT_EQ(missing_since("files", r.id), r.after) << r.id;
    EXPECT_EQ(missing_since("files", "reappeared"), std::nullopt);
    EXPECT_EQ(ops.size(), 4u);  // old, preflagged, temp_300, temp_seen
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE operation_type = 'delete'"), 4);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE json_extract(change_data, '$.kind') = 'deleted' "
                     "AND origin = 2"), 4);
    // A veto leaves a record of its own besides clearing the strike.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sweep_vetoes WHERE node_id = 'still_there'"), 1);
    // The pre-flagged is put to the service like every due strike; the unparseable and young are not due.
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/preflagged/details/"), 1u);
    for (const auto& r : fake->requests()) {
        EXPECT_EQ(r.path.find("young"), std::string::npos);
        EXPECT_EQ(r.path.find("unparseable"), std::string::npos);
    }
    auto c = conn();
    // Four deletions in one sweep move the anchor by one, not by four.
    EXPECT_EQ(db::read_sync_anchor(c), anchor_before + 1);
    EXPECT_TRUE(capture.contains("Flagged workspace files absent from this listing (delete strike 1)"));
    EXPECT_TRUE(capture.contains("Cleared delete strikes \u2014 workspace files reappeared in the listing"));
}

// The row is stale and without a strike, like "fresh" in the test above, so this sweep can do no
// more than flag it. A first strike alone must not produce history or move the anchor.
TEST_F(SweepTest, NothingSweptWritesNoHistoryAndLeavesTheAnchor) {
    node("files", "f", "W1");
    auto ops = sweep();
    EXPECT_TRUE(ops.empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history") + scalar("SELECT COUNT(*) FROM file_history"), 0);
    auto c = conn();
    EXPECT_EQ(db::read_sync_anchor(c), 0u);
}

// Rows the absence check did not clear keep their strike, a delete event's pre-flag as well.
TEST_F(SweepTest, OnlyCheckedRowsAreDeleted) {
    // Calls the transaction step directly with a hand-made plan, so no lookup takes place and the
    // plan's sets stand in for the service's answers. All four rows are old enough to be deleted,
    // so whatever stays does so because of the plan.
    node("files", "checked", "W1", ago(120s));
    node("files", "unchecked", "W1", ago(120s));
    node("files", "vetoed", "W1", ago(120s));
    node("files", "preflagged", "W1", kSentinel);
    SweepPlan plan;
    plan.container_id = "W1";
    plan.walk_start = kWalkStart;
    // An id in checked may be deleted unless it is also vetoed. "unchecked" and "preflagged" are
    // left out, as if the service had not been asked about them.
    plan.checked = {"checked", "vetoed"};
    plan.vetoed = {"vetoed"};
    plan.protected_ids = {"vetoed"};  // as the sweep adds them
    const NodeIdSet listed{"W1"};
    // The plan keeps a pointer to the set, so listed has to outlive each use of the plan.
    plan.listed_parents = &listed;
    plan.now = now;
    PlaceholderOpSink sink;
    auto c = conn();
    ASSERT_TRUE(sweep_stale_nodes_tx(c, SweepKind::Workspace, plan, sink));
    EXPECT_EQ(missing_since("files", "checked"), "gone");
    EXPECT_EQ(missing_since("files", "preflagged"), kSentinel);
    EXPECT_EQ(missing_since("files", "unchecked"), ago(120s));
    // A veto clears the strike, whereas a row that was merely not checked keeps it and stays due.
    EXPECT_EQ(missing_since("files", "vetoed"), std::nullopt);
}

// Two struck folders of the same age differ in one thing: a queued mutation two levels below D0.
// D0 must stay, since deleting it would take the file "work" with it, while E0 shows that the same
// sweep still deletes a folder without such work.
TEST_F(SweepTest, AFolderAboveLocalWorkKeepsItsStrikeWithEverythingBelow) {
    node("folders", "D0", "W1", ago(120s));
    node("folders", "D1", "D0", ago(120s));
    node("files", "work", "D1");
    node("files", "sibling", "D1");
    node("folders", "E0", "W1", ago(120s));
    node("files", "e_file", "E0");
    {
        auto c = conn();
        ASSERT_TRUE(mutations::enqueue_delete_mutation(c, "workspace", "W1", "file", "work"));
    }
    auto ops = sweep();
    EXPECT_EQ(missing_since("folders", "D0"), ago(120s));
    EXPECT_NE(missing_since("folders", "D1"), "gone");
    EXPECT_NE(missing_since("files", "sibling"), "gone");
    EXPECT_EQ(missing_since("folders", "E0"), "gone");
    // e_file has no strike and its parent is not among the listed ones, so it can go only as part
    // of E0's subtree. That makes two operations, one for the folder and one for the file.
    EXPECT_EQ(missing_since("files", "e_file"), "gone");
    EXPECT_EQ(ops.size(), 2u);
    EXPECT_TRUE(capture.contains("Keeping a vanished folder whose subtree holds local work"));
}

TEST_F(SweepTest, DeepSubtreesGoOnceWithTheirOperationsFirst) {
    // D0 was listed in this pass (so D1 is a candidate too) but is itself stale.
    node("folders", "D0", "W1", ago(120s));
    // D1 is reached in two ways, as a struck candidate and as part of D0's subtree. It must still
    // yield a single operation and a single history row.
    node("folders", "D1", "D0", ago(120s));
    std::string parent = "D1";
    // Builds a chain, D1 > L0 > L1 and so on to L5, with one file in each L folder. None of these
    // rows has a strike, so they go solely because of the folders above them.
    for (int i = 0; i < 6; ++i) {
        const std::string id = "L" + std::to_string(i);
        node("folders", id, parent);
        node("files", "f" + id, id);
        parent = id;
    }
    auto ops = sweep({"W1", "D0"});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_folders"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 0);
    // The folders are D0, D1 and L0 to L5, the files fL0 to fL5. A node handled twice would raise
    // this count and the history count below.
    EXPECT_EQ(ops.size(), 14u);  // 8 folders and 6 files, each once
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history"), 14);
}

TEST_F(SweepTest, ManyIdsGoInChunksAndAFailureInTheSecondLeavesAll) {
    auto c = conn();
    // One transaction holds all the inserts, so there is a single commit instead of 8001.
    ASSERT_TRUE(c.exec("BEGIN"));
    for (int i = 0; i < 8001; ++i) {
        ASSERT_TRUE(c.exec(fmt::format("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, "
                                       "created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, "
                                       "locked, missing_since) VALUES ('f{:05}', 'W1', '2027-01-15T07:00:00+00:00', 'n', 'W1', '1', 'c', 'm', 1, '', "
                                       "'', '', '', 0, 0, 0, '{}')",
                                       i, kSentinel)));
    }
    ASSERT_TRUE(c.exec("COMMIT"));
    // The ids run from f00000 to f08000, so the trigger refuses the very last one. RAISE(ABORT)
    // undoes just the statement it hits and leaves an open transaction standing; anything the
    // sweep did before that has to be rolled back by the sweep itself.
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE DELETE ON workspace_files WHEN OLD.file_id = 'f08000' BEGIN "
                       "SELECT RAISE(ABORT, 'forced'); END"));
    SweepPlan plan;
    plan.container_id = "W1";
    plan.walk_start = kWalkStart;
    for (int i = 0; i < 8001; ++i) plan.checked.insert(fmt::format("f{:05}", i));
    const NodeIdSet listed{"W1"};
    plan.listed_parents = &listed;
    plan.now = now;
    PlaceholderOpSink sink;
    EXPECT_FALSE(sweep_stale_nodes_tx(c, SweepKind::Workspace, plan, sink));
    // Neither the deletions nor the history may survive in part, or the history would tell of
    // files that are still there.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 8001);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history"), 0);
    ASSERT_TRUE(c.exec("DROP TRIGGER refuse"));
    // The same connection and plan are used again, so this also shows that the failed call left no
    // transaction open behind it.
    EXPECT_TRUE(sweep_stale_nodes_tx(c, SweepKind::Workspace, plan, sink));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 0);
}

// Past the first 200 the listing's word is not enough either: the rest keep their strike and are
// asked by the next sweep, which keeps the one the service still has.
TEST_F(SweepTest, AbsenceCheckAsksAtMostTwoHundredAndTheRestWait) {
    // Zero-padded ids make text order equal number order: f249 comes last and falls outside the
    // first 200.
    for (int i = 0; i < 250; ++i) node("files", fmt::format("f{:03}", i), "W1", ago(120s));
    {
        std::lock_guard lock(storage->mutex);
        // The service knows f249 under another name than the local row has, and the veto still
        // applies because the lookup goes by id.
        storage->add_file("workspace", "W1", "root", "f249", "still there", 1, "h");
    }
    sweep();
    EXPECT_EQ(details_requests(), 200u);
    // 250 rows less the 200 that were asked about and found absent. f249 is among the 50 left and
    // still has its strike, as it has not been asked about yet.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 50);
    EXPECT_EQ(missing_since("files", "f249"), ago(120s));
    sweep();
    // The total of both sweeps: 200 and then the remaining 50, of which 49 are deleted and f249 is
    // kept.
    EXPECT_EQ(details_requests(), 250u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 1);
    EXPECT_EQ(missing_since("files", "f249"), std::nullopt);  // vetoed: its strike is cleared
}

// A lookup the service could not answer deletes nothing: the rows after it keep their strike
// through every sweep until the service answers again.
TEST_F(SweepTest, AFailingLookupKeepsEveryStrikeNotYetConfirmed) {
    for (const auto* id : {"a", "b", "c"}) node("files", id, "W1", ago(120s));
    {
        std::lock_guard lock(storage->mutex);
        // The forced error stays in place until errors is cleared below, so "b" fails in all three
        // sweeps.
        storage->errors["b"] = fake::ForcedError{503, 1, "Service unavailable"};
    }
    for (int sweep_no = 0; sweep_no < 3; ++sweep_no) {
        SCOPED_TRACE(sweep_no);
        auto ops = sweep();
        // "a" is confirmed absent before the failure and goes in the first sweep. After that "b"
        // and "c" are left, and neither may go while the lookup of "b" fails.
        EXPECT_EQ(ops.size(), sweep_no == 0 ? 1u : 0u);
        EXPECT_EQ(missing_since("files", "a"), "gone");
        EXPECT_EQ(missing_since("files", "b"), ago(120s));
        EXPECT_EQ(missing_since("files", "c"), ago(120s));
    }
    {
        std::lock_guard lock(storage->mutex);
        storage->errors.clear();
    }
    // With the error lifted, the strikes of "b" and "c" are still old enough, so both go in this
    // one sweep without a new wait.
    EXPECT_EQ(sweep().size(), 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 0);
}

// A delete event is no proof either: the service answers for the nodes it named. One it still
// has stays, loses its pre-flag and its tombstone, so the next listing refreshes it; one it
// reports deleted goes at once.
TEST_F(SweepTest, APreFlaggedNodeGoesOnlyWhenTheServiceSaysItIsGone) {
    {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "alive", "n-alive", 1, "h");
        // The service reports this node as deleted, whereas most rows in these tests are simply
        // unknown to it. Both answers let the row go.
        storage->container("workspace", "W1").deleted.insert("dead");
    }
    for (const auto* id : {"alive", "dead"}) {
        node("files", id, "W1", kSentinel);
        // Both nodes get a tombstone, so the checks below can tell the one the sweep removes from
        // the one it leaves.
        exec(fmt::format("INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) "
                         "VALUES ('workspace', 'W1', '{}', 'file', '{}')", id, db::micros_z(now)));
    }
    auto ops = sweep();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(missing_since("files", "dead"), "gone");
    EXPECT_EQ(missing_since("files", "alive"), std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_tombstones WHERE node_id = 'alive'"), 0);
    // The tombstone of a node that is really gone stays, as a single row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_tombstones WHERE node_id = 'dead'"), 1);
    EXPECT_EQ(details_requests(), 2u);
}

// A node this client uploaded keeps its local id: the service is asked by the id it gave.
TEST_F(SweepTest, AnUploadedNodeIsAskedForByItsServiceId) {
    {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "S-up", "n-temp_up", 1, "h");
    }
    // Seen in a listing, so the grace for young temp_ rows does not apply and the strike of 120 s
    // is due.
    node("files", "temp_up", "W1", ago(120s));
    exec("UPDATE workspace_files SET server_file_id = 'S-up' WHERE file_id = 'temp_up'");
    EXPECT_TRUE(sweep().empty());
    EXPECT_EQ(missing_since("files", "temp_up"), std::nullopt);
    // Had the sweep asked for temp_up, the service would not have known it and the row would have
    // been lost. The strike is cleared on the row with the local id.
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/S-up/details/"), 1u);
}

// The folder is named by its service id S1 while its children refer to it by the local id temp_d,
// so the sweep has to translate one into the other before it can find them.
TEST_F(SweepTest, ScopedSweepTouchesOnlyTheFolderChildren) {
    exec("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
         "restricted, dmca, locked, server_folder_id) VALUES ('temp_d', 'W1', 'r', 'd', 'W1', '1', 'c', 'm', 0, 0, 0, 'S1')");
    node("files", "in59", "temp_d", ago(59s));
    node("files", "in60", "temp_d", ago(60s));
    node("files", "new", "temp_d");
    node("files", "top", "W1", ago(600s));
    // The cases run in this order over the same rows. A folder without a local row deletes
    // nothing, S1 loses in60, and W1 loses "top", a file directly in the root.
    const struct {
        const char* folder;
        std::int64_t deleted;
    } cases[] = {{"unknown", 0}, {"S1", 1}, {"W1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Ops ops;
        mutations::PendingSet pending;
        // Counted anew for each case, so the difference does not include what earlier cases
        // deleted.
        const auto before = scalar("SELECT COUNT(*) FROM workspace_files");
        auto conn_ = conn();
        run(sweep_workspace_folder_scoped(app(), conn_, "W1", c.folder, kWalkStart, pending, ops));
        EXPECT_EQ(before - scalar("SELECT COUNT(*) FROM workspace_files"), c.deleted);
        EXPECT_EQ(ops.size(), static_cast<std::size_t>(c.deleted));
    }
    // Still struck after the W1 case as well: a sweep of the root does not reach into temp_d.
    EXPECT_EQ(missing_since("files", "in59"), ago(59s));
    EXPECT_EQ(missing_since("files", "in60"), "gone");
    EXPECT_EQ(missing_since("files", "new"), kWalkStart);
    EXPECT_EQ(missing_since("files", "top"), "gone");
    // The history names the parent by its local id, temp_d, not by S1. The one row is that of
    // in60.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE json_extract(change_data, '$.last_known_parent_id') = 'temp_d'"), 1);
}

// A folder gone from one re-listed folder may only have moved: the service still has it, so it
// stays with everything below it, and only its strike goes.
TEST_F(SweepTest, AScopedSweepKeepsAFolderThatMovedElsewhere) {
    {
        std::lock_guard lock(storage->mutex);
        // At the service X now lies under B, while the local row still has it under A. The veto
        // depends on X existing there at all, not on where it is.
        storage->add_folder("workspace", "W1", "root", "B", "Bravo");
        storage->add_folder("workspace", "W1", "B", "X", "Xray");
    }
    node("folders", "A", "W1");
    node("folders", "X", "A", ago(120s));
    node("files", "one", "X");
    node("files", "gone", "A", ago(120s));
    Ops ops;
    mutations::PendingSet pending;
    auto c = conn();
    run(sweep_workspace_folder_scoped(app(), c, "W1", "A", kWalkStart, pending, ops));
    EXPECT_EQ(missing_since("folders", "X"), std::nullopt);
    EXPECT_EQ(missing_since("files", "one"), std::nullopt);
    EXPECT_EQ(missing_since("files", "gone"), "gone");
    ASSERT_EQ(ops.size(), 1u);
    // One lookup each for X and "gone", the two struck children of A. The file "one" has no strike
    // and is not asked about.
    EXPECT_EQ(details_requests(), 2u);
}

// The lookup finds workspaces that still need another sweep, so a strike counts before it is due:
// "plain" is just 10 s old.
TEST_F(SweepTest, PendingStrikesCountUnlessPreflaggedOrAYoungUnseenTemp) {
    struct Case {
        const char* id;
        std::string missing;
        std::string created;
        bool seen;
        bool counts;
    };
    // The created time matters only for unseen temp_ ids: "x" does no harm to "plain" or temp_seen
    // but keeps temp_unparseable out. The limit is the sweep's own, 300 s inclusive.
    const std::vector<Case> cases{
        {"plain", ago(10s), "x", true, true},
        {"temp_old", ago(10s), ago(300s), false, true},
        {"temp_young", ago(10s), ago(299s), false, false},
        {"temp_unparseable", ago(10s), "x", false, false},
        {"temp_seen", ago(10s), "x", true, true},
        {"temp", ago(10s), "x", false, true},  // four characters: not a temporary id
        {"flagged", kSentinel, "x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A strike left over from the case before would bring W1 in and hide a wrong answer, so
        // both tables start empty.
        exec("DELETE FROM workspace_files; DELETE FROM workspace_folders");
        node("files", c.id, "W1", c.missing, c.created, c.seen);
        // The folder twin checks the same rule on the other table. For "temp" the twin is called
        // temp_d, which does look like a temporary id, so there the file alone brings W1 in.
        node("folders", std::string(c.id) + "_d", "W1", c.missing, c.created, c.seen);
        auto conn_ = conn();
        // Where a case counts, both the file and the folder may point to W1, yet the workspace
        // must be returned once.
        EXPECT_EQ(load_workspaces_with_pending_strikes(conn_, now), c.counts ? Ids{"W1"} : Ids{});
    }
    // With the files table gone the first query fails. The failure is logged and the folders are
    // still searched, so a fault in one table does not hide the strikes in the other.
    exec("DROP TABLE workspace_files");
    node("folders", "x", "W1", ago(10s));
    auto c = conn();
    EXPECT_EQ(load_workspaces_with_pending_strikes(c, now), Ids{"W1"});
    EXPECT_TRUE(capture.contains("Failed to query workspace files with pending strikes"));
}

}  // namespace
}  // namespace quilta::sync::testing
