// One workspace's node sync pass over the fake service: what it stores, which parents count as
// listed, how failures, billing, expiry and local faults end it, and how many listings it holds.
#include <future>
#include <thread>

#include <sqlite3.h>

#include "db/helpers/container_sync_health.hpp"
#include "mutations/enqueue.hpp"
#include "sync/mod.hpp"
#include "sync/node_sync/walk.hpp"
#include "sync/targeted.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

using namespace std::chrono_literals;

class WalkTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
        exec("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1)");
        exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
             "intelligence, user_status, org_domain) VALUES ('W1', 'r', 'f', 'Design', 'p', 'p', 0, 'joined', 'acme.example')");
    }
    void exec(const std::string& sql) {
        auto c = conn();
        auto ok = c.exec(sql);
        ASSERT_TRUE(ok) << sql << ": " << ok.error().message;
    }
    std::int64_t scalar(const std::string& sql) {
        auto c = conn();
        SQLite::Statement q(c.db(), sql);
        EXPECT_TRUE(q.executeStep());
        return q.getColumn(0).getInt64();
    }
    void add_file(const std::string& parent, const std::string& id, const std::string& name, std::uint64_t size = 5) {
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", parent, id, name, size, "h-" + id);
    }
    void empty_workspace() {
        std::lock_guard lock(storage->mutex);
        storage->container("workspace", "W1");
    }
    NodeSyncOutcome pass() {
        auto c = conn();
        return run(sync_workspace_nodes(app(), c, "W1"));
    }
    // A tree of two levels: root holds D1 (with D11 and a file) and D2, and a file of its own.
    void small_tree() {
        add_folder("W1", "root", "D1", "Docs");
        add_folder("W1", "root", "D2", "Empty");
        add_folder("W1", "D1", "D11", "Inner");
        add_file("root", "F1", "top.txt");
        add_file("D1", "F2", "doc.txt");
    }
};

TEST_F(WalkTest, ListsTheTreeStoresItAndReportsEveryParent) {
    small_tree();
    auto outcome = pass();
    EXPECT_TRUE(outcome.complete);
    EXPECT_FALSE(outcome.auth_expired);
    EXPECT_EQ(outcome.listed_parents, (NodeIdSet{"W1", "D1", "D2", "D11"}));
    EXPECT_EQ(outcome.placeholder_ops.size(), 5u);  // an Add per node
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_folders WHERE workspace_id = 'W1'"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE parent = 'D1'"), 1);
    for (const char* folder : {"root", "D1", "D2", "D11"}) EXPECT_EQ(listings("W1", folder), 1u) << folder;

    auto done = events(capture, "Completed Workspace node sync");
    ASSERT_EQ(done.size(), 1u);
    const auto& f = done[0].fields;
    EXPECT_EQ(f["folders"], 4);
    EXPECT_EQ(f["files"], 2);
    EXPECT_EQ(f["subfolders"], 3);
    EXPECT_EQ(f["anchor_bumps"], 4);  // one per listing that changed rows
    EXPECT_EQ(f["rows_changed"], 5);
    EXPECT_EQ(f["listed_parents"], 4);

    // A second pass over the same tree changes only stamps.
    capture.clear();
    auto again = pass();
    EXPECT_TRUE(again.complete);
    EXPECT_TRUE(again.placeholder_ops.empty());
    auto second = events(capture, "Completed Workspace node sync");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].fields["anchor_bumps"], 0);
    EXPECT_EQ(second[0].fields["rows_refreshed"], 5);
}

TEST_F(WalkTest, CompletedEventFieldsStandInOrder) {
    empty_workspace();
    auto outcome = pass();
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.listed_parents, NodeIdSet{"W1"});
    auto done = events(capture, "Completed Workspace node sync");
    ASSERT_EQ(done.size(), 1u);
    // The captured line keeps the emission order of the fields.
    const auto line = capture.lines();
    std::string text;
    for (const auto& l : line)
        if (l.find("Completed Workspace node sync") != std::string::npos) text = l;
    std::vector<std::size_t> at;
    for (const char* key : {"\"folders\"", "\"files\"", "\"subfolders\"", "\"duration_ms\"", "\"anchor_bumps\"",
                            "\"rows_changed\"", "\"rows_written\"", "\"rows_refreshed\"", "\"listed_parents\""})
        at.push_back(text.find(key));
    for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_EQ(done[0].fields["folders"], 1);
}

TEST_F(WalkTest, AnApiErrorGivesTheFolderUpAndLeavesThePassIncomplete) {
    small_tree();
    {
        std::lock_guard lock(storage->mutex);
        storage->errors["D1"] = fake::ForcedError{404, 132102, "Gone"};
    }
    auto outcome = pass();
    EXPECT_FALSE(outcome.complete);
    EXPECT_FALSE(outcome.listed_parents.contains("D1"));
    EXPECT_TRUE(outcome.listed_parents.contains("D2"));
    EXPECT_EQ(listings("W1", "D1"), 1u);  // not retried
    EXPECT_EQ(listings("W1", "D11"), 0u);
    EXPECT_EQ(events(capture, "API error fetching folder").size(), 1u);
}

TEST_F(WalkTest, BillingErrorStopsTheWalkAndKeepsTheOperationsSoFar) {
    small_tree();
    {
        std::lock_guard lock(storage->mutex);
        storage->errors["D11"] = fake::ForcedError{402, 1688, "Subscription required"};
    }
    auto outcome = pass();
    ASSERT_TRUE(outcome.billing_error);
    EXPECT_EQ(outcome.billing_error->message, "Subscription required");
    EXPECT_FALSE(outcome.complete);
    EXPECT_FALSE(outcome.auth_expired);
    // The root's and D1's listings were handled before D11's answer came.
    EXPECT_GE(outcome.placeholder_ops.size(), 4u);
    EXPECT_FALSE(capture.contains("Completed Workspace node sync"));
}

TEST_F(WalkTest, ExpiredAuthorisationEndsThePassWithNothing) {
    small_tree();
    log_in("stale", {"other"});
    set_auth_refresher([](state::AppState&, std::string) -> rt::Task<RefreshOutcome> { co_return RefreshOutcome::AuthExpired; });
    auto outcome = pass();
    EXPECT_TRUE(outcome.auth_expired);
    EXPECT_FALSE(outcome.complete);
    EXPECT_TRUE(outcome.placeholder_ops.empty());
    EXPECT_TRUE(outcome.listed_parents.empty());
    EXPECT_TRUE(capture.contains("Workspace auth expired \u2014 aborting node sync"));
}

TEST_F(WalkTest, AChildWithAPendingDeleteIsNotDescendedInto) {
    small_tree();
    {
        auto c = conn();
        ASSERT_TRUE(mutations::enqueue_delete_mutation(c, "workspace", "W1", "folder", "D1"));
    }
    auto outcome = pass();
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(listings("W1", "D1"), 0u);
    EXPECT_EQ(listings("W1", "D11"), 0u);
    EXPECT_TRUE(capture.contains("Skipping traversal into folder with a pending delete"));
}

TEST_F(WalkTest, AnUnreadablePendingSetEndsThePassBeforeAnyListing) {
    small_tree();
    exec("DROP TABLE mutation_jobs");
    auto outcome = pass();
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(listings("W1"), 0u);
}

// A batch or row that could not be stored keeps its folder out of the listed parents, so the
// sweep never strikes rows whose stamps stayed old.
TEST_F(WalkTest, AListingNotStoredStaysOutOfTheListedParents) {
    small_tree();
    const std::vector<std::pair<const char*, std::string>> faults{
        {"a lost row", "CREATE TRIGGER refuse BEFORE INSERT ON workspace_files WHEN NEW.name = 'doc.txt' BEGIN "
                       "SELECT RAISE(ABORT, 'forced'); END"},
        {"a failed batch", "CREATE TRIGGER refuse BEFORE INSERT ON workspace_files WHEN NEW.parent = 'D1' BEGIN "
                           "SELECT RAISE(ROLLBACK, 'forced'); END"},
    };
    for (const auto& [name, trigger] : faults) {
        SCOPED_TRACE(name);
        exec("DELETE FROM workspace_files");
        exec("DROP TRIGGER IF EXISTS refuse");
        exec(trigger);
        auto outcome = pass();
        EXPECT_FALSE(outcome.complete);
        EXPECT_FALSE(outcome.listed_parents.contains("D1"));
        EXPECT_TRUE(outcome.listed_parents.contains("W1"));
        EXPECT_TRUE(outcome.listed_parents.contains("D11"));
    }
}

// One row that can never be stored keeps its folder out of the sweep, not the whole container:
// a file removed at the service elsewhere still goes after its two strikes, and the stuck folder
// is reported among the container sync faults until its listing is stored again.
TEST_F(WalkTest, ARowNeverStoredKeepsOnlyItsOwnFolderFromTheSweepAndIsReported) {
    small_tree();
    add_file("D2", "F3", "gone.txt");
    exec("CREATE TRIGGER refuse BEFORE INSERT ON workspace_files WHEN NEW.name = 'doc.txt' BEGIN "
         "SELECT RAISE(ABORT, 'forced'); END");
    SyncApp sapp{session->app_state_ptr(), make_sync_services(), rt::Runtime::global().executor()};
    auto targeted = [&] { run(run_targeted_sync(sapp, storage::ContainerRef::workspace("W1"))); };
    targeted();
    {
        std::lock_guard lock(storage->mutex);
        storage->delete_node("workspace", "W1", "F3");
    }
    for (int i = 0; i < 2; ++i) {
        state_clock->advance(61s);
        targeted();
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'F3'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'F1'"), 1);
    auto c = conn();
    auto faults = db::load_container_sync_faults(c);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].listing, "workspace W1");
    EXPECT_EQ(faults[0].dropped, 1u);
    ASSERT_EQ(faults[0].rows.size(), 1u);
    EXPECT_EQ(faults[0].rows[0].id, "D1");

    exec("DROP TRIGGER refuse");
    targeted();
    EXPECT_TRUE(db::load_container_sync_faults(c).empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'F2'"), 1);
}

// A container's first walk is an import: with a hand-off its operations go on as it stores them
// (folders before what they hold), none stay in the outcome, and nothing enters the history.
// A first walk hands its operations on as it stores them; once a walk completed, what a walk finds
// new is kept for the caller. Each walk records what it brought new in the history.
TEST_F(WalkTest, AFirstWalkHandsItsOperationsOnAndLaterWalksKeepThem) {
    small_tree();
    std::vector<stored::PlaceholderOp> handed;
    std::size_t batches = 0;
    const HandOff hand_off = [&](std::vector<stored::PlaceholderOp> ops) {
        ++batches;
        for (auto& op : ops) handed.push_back(std::move(op));
        rt::CancellationToken applied;
        applied.cancel();
        return applied;
    };
    auto c = conn();
    auto first = run(sync_workspace_nodes(app(), c, "W1", hand_off));
    EXPECT_TRUE(first.complete);
    EXPECT_TRUE(first.placeholder_ops.empty());
    EXPECT_GE(batches, 1u);
    std::vector<std::string> ops;
    for (const auto& op : handed) ops.push_back(cloud_filter::debug_string(op));
    ASSERT_EQ(ops.size(), 5u);
    auto at = [&](const std::string& name) {
        return std::find_if(ops.begin(), ops.end(),
                            [&](const auto& op) { return op.find("name: \"" + name + "\"") != std::string::npos; });
    };
    ASSERT_NE(at("Docs"), ops.end());
    EXPECT_LT(at("Docs"), at("doc.txt"));
    EXPECT_LT(at("Docs"), at("Inner"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE json_extract(change_data, '$.reason') = 'remote_add'"), 5);

    exec("UPDATE workspaces SET last_sync_activity = '2027-01-15T08:55:00.000000Z'");
    add_file("D2", "F3", "new.txt");
    handed.clear();
    batches = 0;
    auto later = run(sync_workspace_nodes(app(), c, "W1", hand_off));
    EXPECT_TRUE(later.complete);
    EXPECT_EQ(batches, 0u);
    ASSERT_EQ(later.placeholder_ops.size(), 1u);
    EXPECT_NE(cloud_filter::debug_string(later.placeholder_ops[0]).find("new.txt"), std::string::npos);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history WHERE local_id = 'F3' AND "
                     "json_extract(change_data, '$.reason') = 'remote_add'"),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_history"), 6);
}

// How many of the listings that finished meanwhile share one commit: up to eight, and no more
// rows than kRowsPerCommit, so other writers never wait for more; a listing larger than that goes
// alone (its pieces then commit one by one), and a failed listing has no rows.
TEST(ListingsForOneCommit, UpToEightAndTheRowLimit) {
    const std::size_t limit = kRowsPerCommit, chunk = kRowsPerStoredChunk;
    struct Case {
        const char* name;
        std::vector<std::size_t> rows;
        std::size_t taken;
    };
    const std::vector<Case> cases{
        {"none", {}, 0},
        {"one", {3}, 1},
        {"nine small ones", std::vector<std::size_t>(9, 10), 8},
        {"up to the limit", {chunk, chunk, chunk, chunk, chunk, chunk, chunk, chunk}, 8},
        {"one row past it", {limit - 1, 1, 1}, 2},
        {"a large one first goes alone", {limit + 1, 5}, 1},
        {"a large one after small ones waits", {5, 5, limit}, 2},
        {"failed listings count no rows", {0, 0, limit}, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(listings_for_one_commit(c.rows), c.taken) << c.name;
}

// A listing over the commit limit that finishes beside others is stored on its own, piece by
// piece: right after a commit, with its rows part-way stored, another connection that does not
// wait at all gets its write in. The small listings around it are stored too.
TEST_F(WalkTest, AListingOverTheCommitLimitLetsAnotherWriterIn) {
    constexpr int kBig = static_cast<int>(kRowsPerCommit) + 1;
    add_folder("W1", "root", "Big", "Big");
    {
        std::lock_guard lock(storage->mutex);
        for (int i = 0; i < kBig; ++i)
            storage->add_file("workspace", "W1", "Big", "B" + std::to_string(i), "b" + std::to_string(i), 5, "h");
    }
    for (int i = 0; i < 7; ++i) {
        const std::string id = "S" + std::to_string(i);
        add_folder("W1", "root", id, "small " + std::to_string(i));
        add_file(id, "F" + id, "f.txt");
    }
    // The small listings and the last of the large one's 17 pages are held, then answered at once,
    // so they finish together.
    for (const char* id : {"S0", "S1", "S2", "S3", "S4", "S5", "S6"})
        fake->script(std::string("v1.0/workspace/W1/storage/") + id + "/list", fake::Script::fault_of(fake::Fault::Hold));
    fake->script("v1.0/workspace/W1/storage/Big/list", fake::Script::fault_of(fake::Fault::Hold).one_in(17));
    struct Other {
        SQLite::Database db;
        int written = 0;
        std::int64_t big_when_written = -1;
    } other{SQLite::Database((db_dir.path / "sync_v1.db").string(), SQLite::OPEN_READWRITE)};
    other.db.exec("PRAGMA busy_timeout = 0");
    auto c = conn();
    // Called after each commit of the walk's connection, once its write lock is released.
    sqlite3_wal_hook(
        c.db().getHandle(),
        [](void* self, sqlite3*, const char*, int) {
            auto& o = *static_cast<Other*>(self);
            if (o.written > 0) return SQLITE_OK;
            SQLite::Statement count(o.db, "SELECT COUNT(*) FROM workspace_files WHERE parent = 'Big'");
            const std::int64_t big = count.executeStep() ? count.getColumn(0).getInt64() : 0;
            if (big == 0) return SQLITE_OK;
            if (o.db.tryExec("INSERT INTO settings (key, value) VALUES ('other_writer', 'in')") == SQLITE_OK) {
                ++o.written;
                o.big_when_written = big;
            }
            return SQLITE_OK;
        },
        &other);
    auto running = std::async(std::launch::async, [&] { return run(sync_workspace_nodes(app(), c, "W1")); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fake->held() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fake->held(), 8u);
    fake->release_held(true);
    auto outcome = running.get();
    sqlite3_wal_hook(c.db().getHandle(), nullptr, nullptr);
    sqlite3_wal_autocheckpoint(c.db().getHandle(), 1000);

    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(other.written, 1);
    EXPECT_GT(other.big_when_written, 0);
    EXPECT_LT(other.big_when_written, kBig) << "the other writer only got in once the large listing was stored";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE parent = 'Big'"), kBig);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE parent LIKE 'S%'"), 7);
}

TEST_F(WalkTest, NeverHoldsMoreThanEightListings) {
    for (int i = 0; i < 20; ++i) {
        const std::string id = "D" + std::to_string(i);
        add_folder("W1", "root", id, "folder " + std::to_string(i));
        fake->script("v1.0/workspace/W1/storage/" + id + "/list", fake::Script::fault_of(fake::Fault::Hold));
    }
    auto running = std::async(std::launch::async, [&] { return pass(); });
    std::size_t peak = 0;
    for (int i = 0; i < 400 && running.wait_for(0ms) != std::future_status::ready; ++i) {
        peak = std::max(peak, fake->held());
        if (peak == 8 && i > 50) fake->release_held();
        std::this_thread::sleep_for(5ms);
    }
    fake->release_held(true);
    auto outcome = running.get();
    EXPECT_EQ(peak, 8u);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.listed_parents.size(), 21u);
}

}  // namespace
}  // namespace quilta::sync::testing
