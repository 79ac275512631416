// The pending set a node sync pass loads, and the confirmation of pushed jobs at its end.
#include <thread>

#include "db/helpers/db_time.hpp"
#include "db/sql.hpp"
#include "mutations/pending_set.hpp"
#include "tests/mutations/mutations_fixture.hpp"

namespace quilta::mutations::testing {
namespace {

// The payloads are JSON objects whose single key names the kind. The letters come back in the
// expected entries below: a and p are the old name and parent, b and q the new ones.
const std::string kRename = R"({"Rename":{"old_name":"a","new_name":"b"}})";
const std::string kMove = R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})";
const std::string kBoth = R"({"RenameAndMove":{"old_name":"a","new_name":"b","old_parent_id":"p","new_parent_id":"q"}})";
const std::string kDelete = R"({"Delete":{"history_id":null}})";
const std::string kTransfer = R"({"Transfer":{"dest_container_type":"share","dest_container_id":"S","dest_parent_id":"root"}})";
const std::string kMkdir = R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"n"}})";
const std::string kPushed = "\"Pushed\"";

class PendingSetTest : public MutationsTest {
protected:
    // A failed load is reported as a test failure and replaced by an empty set, so the caller goes
    // on without dereferencing an error. Tests that expect the load to fail call load_pending_set
    // themselves.
    PendingSet load() {
        auto set = load_pending_set(conn(), "workspace", "W1");
        EXPECT_TRUE(set) << set.error().message;
        return set ? std::move(*set) : PendingSet{};
    }
    std::int32_t pushed(const std::string& type, const std::string& node, const std::string& payload) {
        return add_job(type, node, payload, kPushed, "pushed");
    }
};

PendingEntry removal() { return {PendingEntry::Removal{}}; }
// The members are new name, new parent, old name, old parent, job id and whether the job was
// pushed. A plain rename leaves both parents empty.
PendingEntry rename_entry(std::int32_t job, bool was_pushed) {
    return {PendingEntry::RenameMove{"b", std::nullopt, "a", std::nullopt, job, was_pushed}};
}

// A queued or pushed removal wins over a rename in either order, and a pushed rename wins over a
// queued one. Ties go in opposite directions: of jobs 1 and 2, two queued renames give the entry
// of 1, two pushed ones the entry of 2. A transfer counts as a removal, like a delete.
TEST_F(PendingSetTest, EntriesFollowThePrecedenceOfRemovalsPushedJobsAndLowerIds) {
    struct Job {
        std::string type, payload, state, category;
    };
    const Job pushed_rename{"rename", kRename, kPushed, "pushed"}, pushed_delete{"delete", kDelete, kPushed, "pushed"};
    const Job active_delete{"delete", kDelete, "\"Pending\"", "active"};
    const Job active_rename{"rename", kRename, "\"Pending\"", "active"};
    // The entry and the pending flag are judged apart. A queued job whose payload does not read
    // gives no entry yet still makes its node pending, while a pushed folder creation or a failed
    // delete gives neither.
    struct Case {
        const char* what;
        std::vector<Job> jobs;  // of node "n", ids 1, 2, ...
        std::optional<PendingEntry> entry;
        bool pending;
    } cases[] = {
        {"a pushed rename, then a queued delete: the walk keeps out", {pushed_rename, active_delete}, removal(), true},
        {"a queued delete, then a pushed rename", {active_delete, pushed_rename}, removal(), true},
        {"a pushed delete, then a pushed rename", {pushed_delete, pushed_rename}, removal(), true},
        {"a pushed rename, then a pushed delete", {pushed_rename, pushed_delete}, removal(), true},
        {"a queued rename, then a queued transfer",
         {active_rename, {"transfer", kTransfer, R"({"Retrying":{"last_error":"x","retry_count":1}})", "retrying"}},
         removal(), true},
        {"two queued renames: the lower id", {active_rename, {"move", kMove, "\"Pending\"", "paused"}},
         rename_entry(1, false), true},
        {"a queued rename, then a pushed one: the pushed", {active_rename, pushed_rename}, rename_entry(2, true), true},
        {"two pushed renames: the higher id", {pushed_rename, pushed_rename}, rename_entry(2, true), true},
        {"a pushed row whose state is not Pushed", {{"delete", kDelete, "\"Pending\"", "pushed"}}, std::nullopt, false},
        {"a pushed folder creation alone", {{"mkdir", kMkdir, kPushed, "pushed"}}, std::nullopt, false},
        {"a pushed folder creation and a queued rename", {{"mkdir", kMkdir, kPushed, "pushed"}, active_rename},
         rename_entry(2, false), true},
        {"a queued payload that does not read", {{"rename", "{", "\"Pending\"", "active"}}, std::nullopt, true},
        {"a paused row reading Pending", {{"delete", kDelete, "\"Pending\"", "paused"}}, removal(), true},
        {"a failed delete", {{"delete", kDelete, R"({"Failed":{"reason":"x"}})", "failed"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the AUTOINCREMENT counter makes the ids start at 1 again, which the job numbers
        // in the expected rename entries depend on. Deleting the rows alone would let the ids run
        // on from case to case.
        exec("DELETE FROM mutation_jobs; DELETE FROM sqlite_sequence WHERE name = 'mutation_jobs'");
        for (const auto& j : c.jobs) add_job(j.type, "n", j.payload, j.state, j.category);
        // Added last, it does not shift the ids of the case. It is a removal of the same node, so
        // a load that ignored the container would return an entry where the case expects none.
        add_job("delete", "n", kDelete, kPushed, "pushed", "W2");  // another container's job
        const auto set = load();
        const PendingEntry* entry = set.entry_for("n");
        EXPECT_EQ(entry ? std::optional<PendingEntry>(*entry) : std::nullopt, c.entry);
        EXPECT_EQ(set.is_pending("n"), c.pending);
        EXPECT_EQ(set.entries.size(), c.entry ? 1u : 0u);
    }
}

TEST_F(PendingSetTest, ListsHoldThePushedJobsByKind) {
    const auto rename = pushed("rename", "r", kRename);
    const auto move = pushed("move", "m", kMove);
    const auto both = pushed("rename_and_move", "b", kBoth);
    const auto del = pushed("delete", "d", kDelete);
    const auto transfer = pushed("transfer", "t", kTransfer);
    const auto mkdir = pushed("mkdir", "k", kMkdir);
    // A pushed job whose payload does not read still counts in pushed_job_ids, but it reaches none
    // of the lists by kind, has no entry and does not make its node pending.
    const auto unreadable = pushed("rename", "u", "not json");
    exec("UPDATE mutation_jobs SET confirm_missing_since = 'x' WHERE id = " + std::to_string(transfer));
    add_job("rename", "q", kRename);  // not pushed: in no list

    const auto set = load();
    EXPECT_EQ(set.pushed_rename_move_job_ids, (std::vector<std::int32_t>{rename, move, both}));
    EXPECT_EQ(set.pushed_mkdir_job_ids, std::vector<std::int32_t>{mkdir});
    EXPECT_EQ(set.removals, (std::vector<PendingRemoval>{{"d", del, std::nullopt}, {"t", transfer, "x"}}));
    EXPECT_EQ(set.pushed_job_ids,
              (std::unordered_set<std::int32_t>{rename, move, both, del, transfer, mkdir, unreadable}));
    EXPECT_EQ(set.pending_node_ids, (NodeIdSet{"r", "m", "b", "d", "t", "q"}));
    EXPECT_EQ(*set.entry_for("m"), (PendingEntry{PendingEntry::RenameMove{{}, "q", {}, "p", move, true}}));
    EXPECT_EQ(*set.entry_for("b"), (PendingEntry{PendingEntry::RenameMove{"b", "q", "a", "p", both, true}}));
    EXPECT_EQ(set.entry_for("u"), nullptr);
}

// A mark is checked against the pushed ids the set holds, without a look at the database. A queued
// job and the id 999, which no row has, are both dropped with a log line.
TEST_F(PendingSetTest, OnlyPushedJobsCanBeMarkedForRetirement) {
    const auto job = pushed("rename", "r", kRename);
    const auto queued = add_job("rename", "s", kRename);
    auto set = load();
    log::Capture capture(log::Level::Debug);
    set.mark_confirmed(queued);
    set.mark_conflict(999);
    set.mark_confirmed(job);
    EXPECT_EQ(set.confirmed_job_ids(), std::vector<std::int32_t>{job});
    EXPECT_TRUE(set.conflict_job_ids().empty());
    auto lines = lines_with(capture, "Ignoring retirement of a mutation job that is not pushed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("job_id":)" + std::to_string(queued) + R"(,"action":"confirm")"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("job_id":999,"action":"conflict")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("level":"DEBUG")"), std::string::npos);
}

// The threads take disjoint ranges, thread 0 the ids 0 to 499 and thread 7 the ids 3500 to 3999,
// so a lost or doubled mark shows as a difference from the full run of 4000. An id can be both
// confirmed and in conflict, as the two lists are kept apart.
TEST(PendingSetMarks, EightThreadsMarkAtOnceAndEveryMarkIsKeptOnce) {
    PendingSet set;
    constexpr int kThreads = 8, kEach = 500;
    // The ids go in before a thread starts: a mark for an id not yet there would be ignored, and
    // the threads would read the container while it changes.
    for (int i = 0; i < kThreads * kEach; ++i) set.pushed_job_ids.insert(i);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&set, t] {
            for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
                set.mark_seen("n" + std::to_string(i));
                set.mark_confirmed(i);
                set.mark_conflict(i);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto confirmed = set.confirmed_job_ids(), conflict = set.conflict_job_ids();
    std::sort(confirmed.begin(), confirmed.end());
    std::sort(conflict.begin(), conflict.end());
    std::vector<std::int32_t> all(kThreads * kEach);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(confirmed, all);
    EXPECT_EQ(conflict, all);
    EXPECT_EQ(set.seen_removals().size(), static_cast<std::size_t>(kThreads * kEach));
}

// Fault: a failed read gave a smaller set, so the pass re-added the children of folders being
// deleted and swept a folder whose creation waits. The load fails instead.
TEST_F(PendingSetTest, ALockedDatabaseFailsTheLoad) {
    pushed("delete", "d", kDelete);
    conn_.reset();
    pool_.reset();
    app.state->clear_db_pool();  // every connection closed, so another process can take the file for itself
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "sync_v1.db").c_str(), &other), SQLITE_OK);
    // In exclusive locking mode SQLite keeps its file lock after a statement ends. Setting the
    // mode takes no lock by itself, so a write follows; it assigns updated_at to itself and leaves
    // the data as it was.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; UPDATE mutation_jobs SET updated_at = updated_at;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    auto config = db::testing::fast_config();
    // With no idle connection asked for and no check at checkout, building the pool and taking a
    // connection get past the locked file, which leaves the load as the step that meets the lock.
    config.min_idle = 0;
    config.test_on_checkout = false;
    auto locked = db::DbPool::build(dir.path / "sync_v1.db", config);
    ASSERT_TRUE(locked) << locked.error().message;
    auto c = locked->get();
    ASSERT_TRUE(c) << c.error().message;
    auto set = load_pending_set(*c, "workspace", "W1");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "Failed to load pending mutation jobs: database is locked");
    // Closing the other handle releases the lock. The same connection then loads the set, so the
    // failure came from the lock and did not leave the connection unusable.
    sqlite3_close(other);
    auto after = load_pending_set(*c, "workspace", "W1");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(after->entry_for("d")->is_removal());
}

// One row with a null where text is required fails the whole load, unlike a payload that does not
// read, which the load tolerates.
TEST_F(PendingSetTest, AnUndecodableRowFailsTheLoad) {
    add_job("rename", "n", kRename);
    exec("PRAGMA writable_schema = ON");  // the table's NOT NULL would refuse the NULL otherwise
    exec("UPDATE sqlite_schema SET sql = replace(sql, 'node_type TEXT NOT NULL', 'node_type TEXT') "
         "WHERE name = 'mutation_jobs'");
    // SQLite compares the schema version with the one it parsed, so raising it after the edit
    // makes the changed table definition take effect before the NULL is written.
    exec("PRAGMA schema_version = " + std::to_string(scalar("PRAGMA schema_version") + 1));
    exec("PRAGMA writable_schema = OFF");
    exec("UPDATE mutation_jobs SET node_type = NULL");
    auto set = load_pending_set(conn(), "workspace", "W1");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "Failed to load pending mutation jobs: Unexpected null for non-null column");
}

// ---- confirmation across passes ------------------------------------------------------------

class ConfirmTest : public PendingSetTest {
protected:
    std::string walk(int second) { return db::rfc3339(t0 + std::chrono::seconds(second)); }
    // One pass: load, let the listings mark, confirm.
    void pass(int second, bool clean, const std::function<void(PendingSet&)>& marks = {}) {
        // The set is loaded afresh, so a strike from an earlier pass arrives through
        // confirm_missing_since in the database and not through memory.
        auto set = load();
        if (marks) marks(set);
        confirm_pending_jobs(set, conn(), walk(second), clean);
    }
    std::string strike_of(std::int32_t id) {
        auto rows = dump("SELECT confirm_missing_since FROM mutation_jobs WHERE id = " + std::to_string(id));
        return rows.empty() ? "<gone>" : rows[0];
    }
    static std::vector<std::string> retired(const log::Capture& capture) {
        std::vector<std::string> out;
        for (const auto& line : lines_with(capture, "Confirmed and deleted pushed mutation job")) {
            auto at = line.find("\"job_id\":");
            // The 9 is the length of "job_id": with its quotes and colon. In "job_id":12, the
            // digits run from at + 9 up to the comma, giving 12; a closing brace ends them when
            // the id is the last field.
            out.push_back(line.substr(at + 9, line.find_first_of(",}", at) - at - 9));
        }
        return out;
    }
};

// A first absence stores the start of that pass as a strike, and a second one in a row deletes the
// job: t is struck at 10 and gone at 20. Being listed at 20 sets d back, so it takes the passes at
// 30 and 40 to retire it.
TEST_F(ConfirmTest, APushedDeleteIsRetiredAtItsSecondAbsenceAndAStrikeClearsWhenListed) {
    const auto del = pushed("delete", "d", kDelete);
    const auto transfer = pushed("transfer", "t", kTransfer);
    pass(10, true);
    EXPECT_EQ(strike_of(del), walk(10));
    EXPECT_EQ(strike_of(transfer), walk(10));
    // Listed again: the strike clears; missing once more: a new strike, not a retirement.
    pass(20, true, [](PendingSet& s) { s.mark_seen("d"); });
    EXPECT_EQ(strike_of(del), "<null>");
    EXPECT_EQ(strike_of(transfer), "<gone>");
    pass(30, true);
    EXPECT_EQ(strike_of(del), walk(30));
    log::Capture capture;
    pass(40, true);
    EXPECT_EQ(strike_of(del), "<gone>");
    EXPECT_EQ(retired(capture), std::vector<std::string>{std::to_string(del)});
}

// A strike counts as an earlier absence only if it lies before the start of the pass that judges
// it. One equal to the start or after it is replaced by the start, so both jobs stay and end with
// walk(10).
TEST_F(ConfirmTest, AStrikeNotBeforeTheStartIsRewritten) {
    const auto equal = pushed("delete", "e", kDelete), later = pushed("delete", "l", kDelete);
    exec("UPDATE mutation_jobs SET confirm_missing_since = '" + walk(10) + "' WHERE id = " + std::to_string(equal));
    // With .5 after the zone offset this is no valid time, but strikes are compared as text, and a
    // string that extends another sorts after it.
    exec("UPDATE mutation_jobs SET confirm_missing_since = '" + walk(10) + ".5' WHERE id = " + std::to_string(later));
    pass(10, true);
    EXPECT_EQ(strike_of(equal), walk(10));
    EXPECT_EQ(strike_of(later), walk(10));
}

// Absence from an unclean listing proves nothing, so such a pass sets no strike, clears none and
// retires nothing for being missing. The strike at 1 would let a clean pass delete the job of d at
// once.
TEST_F(ConfirmTest, AnUncleanPassRetiresOnlyWhatItMarked) {
    const auto del = pushed("delete", "d", kDelete);
    const auto rename = pushed("rename", "r", kRename), move = pushed("move", "m", kMove);
    const auto mkdir = pushed("mkdir", "k", kMkdir);
    exec("UPDATE mutation_jobs SET confirm_missing_since = '" + walk(1) + "' WHERE id = " + std::to_string(del));
    const auto before = jobs();
    {
        auto set = load();
        // The counter is attached after the load, so it sees the statements of the confirmation
        // alone. The argument -1 makes none of them fail; the object serves purely to count.
        StatementFaults counter(conn().handle());
        counter.fail_at(-1);
        confirm_pending_jobs(set, conn(), walk(10), false);
        EXPECT_EQ(counter.started(), 0);
    }
    EXPECT_EQ(jobs(), before);
    pass(20, false, [&](PendingSet& s) {
        s.mark_seen("d");
        s.mark_confirmed(move);
    });
    EXPECT_EQ(strike_of(del), walk(1));
    EXPECT_EQ(strike_of(move), "<gone>");
    EXPECT_EQ(strike_of(rename), "<null>");
    EXPECT_EQ(strike_of(mkdir), "<null>");
}

TEST_F(ConfirmTest, ACleanPassRetiresInItsOrderAndEachMarkDeletesOnce) {
    const auto conflict = pushed("rename", "c", kRename);
    const auto twice = pushed("move", "w", kMove);
    const auto unmarked = pushed("rename_and_move", "u", kBoth);
    const auto mkdir = pushed("mkdir", "k", kMkdir);
    const auto gone = pushed("delete", "d", kDelete);
    exec("UPDATE mutation_jobs SET confirm_missing_since = '" + walk(1) + "' WHERE id = " + std::to_string(gone));
    const auto waiting = add_job("rename", "x", kRename);  // not pushed: stays
    log::Capture capture;
    pass(10, true, [&](PendingSet& s) {
        s.mark_conflict(conflict);
        s.mark_confirmed(twice);
        s.mark_confirmed(twice);
    });
    // The order is confirmed marks, conflict marks, unmarked renames and moves, removals missed
    // twice, then folder creations. Counted by creation, that is job 2, 2, 1, 3, 5, 4, so it does
    // not follow the ids. The repeated mark logs a second line although there was one row to
    // delete.
    EXPECT_EQ(retired(capture), (std::vector<std::string>{std::to_string(twice), std::to_string(twice),
                                                          std::to_string(conflict), std::to_string(unmarked),
                                                          std::to_string(gone), std::to_string(mkdir)}));
    auto auto_confirmed = lines_with(capture, "Auto-confirming rename/move job: node not seen in server listing");
    ASSERT_EQ(auto_confirmed.size(), 1u);
    EXPECT_NE(auto_confirmed[0].find("\"job_id\":" + std::to_string(unmarked)), std::string::npos);
    EXPECT_EQ(dump("SELECT id FROM mutation_jobs"), std::vector<std::string>{std::to_string(waiting)});
}

TEST_F(ConfirmTest, FailingStatementsAreLoggedAndTheRestGoesOn) {
    const auto del = pushed("delete", "d", kDelete);
    const auto rename = pushed("rename", "r", kRename);
    // RAISE(ABORT) undoes the statement that fired the trigger. Setting a strike is an UPDATE and
    // is refused, while retiring the confirmed rename is a DELETE and goes through.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON mutation_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    log::Capture capture;
    pass(10, true, [&](PendingSet& s) { s.mark_confirmed(rename); });
    EXPECT_EQ(lines_with(capture, "Failed to flag delete jobs as missing").size(), 1u);
    EXPECT_EQ(strike_of(del), "<null>");
    EXPECT_EQ(strike_of(rename), "<gone>");

    exec("DROP TRIGGER refuse");
    exec("CREATE TRIGGER refuse BEFORE DELETE ON mutation_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The rename is gone by now, so this strikes the delete job alone. The first trigger has to be
    // dropped before it, or the update would be refused.
    exec("UPDATE mutation_jobs SET confirm_missing_since = '" + walk(1) + "'");
    capture.clear();
    pass(20, true);
    auto failed = lines_with(capture, "Failed to delete confirmed mutation job");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("\"job_id\":" + std::to_string(del) + ",\"error\":\"refused"), std::string::npos);
    EXPECT_EQ(strike_of(del), walk(1)) << "judged again by the next pass";
}

TEST_F(ConfirmTest, StrikesBindEightThousandIdsAStatement) {
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20001) "
         "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
         "state_json, status_category, created_at, updated_at) "
         "SELECT 'delete', 'workspace', 'W1', 'folder', 'd' || i, '" + kDelete + "', '\"Pushed\"', 'pushed', 'c', 'u' FROM n");
    auto set = load();
    ASSERT_EQ(set.removals.size(), 20001u);
    StatementFaults counter(conn().handle());
    counter.fail_at(-1);
    confirm_pending_jobs(set, conn(), walk(10), true);
    // At 8000 ids a statement, 20001 ids split into 8000, 8000 and 4001, which makes three
    // updates. No job had a strike before, so no deletion adds to the count.
    EXPECT_EQ(counter.started(), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs WHERE confirm_missing_since = '" + walk(10) + "'"), 20001);
}

// Retiring thousands of pushed jobs is one statement a chunk of ids, not one commit each. A
// chunk that fails part way keeps every job of it pushed (its nodes stay guarded and the next
// pass judges them again), and the changes still waiting to be sent are never touched.
TEST_F(ConfirmTest, PushedJobsRetireAChunkAStatementAndAChunkThatFailsKeepsThemAll) {
    // One full chunk plus ten jobs gives two statements, so that one can fail while the other
    // succeeds.
    const auto n = static_cast<int>(db::kIdChunkSize) + 10;
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") "
         "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
         "state_json, status_category, created_at, updated_at) "
         "SELECT 'rename', 'workspace', 'W1', 'file', 'r' || i, '" + kRename + "', '\"Pushed\"', 'pushed', 'c', 'u' FROM n");
    // The user renamed some of the nodes again: those jobs wait to be sent.
    std::vector<std::int32_t> waiting;
    // These nodes have a pushed job as well, r1 in the first chunk and the last one in the second.
    // Deleting by node id instead of job id would take the waiting rows along.
    for (const char* category : {"active", "retrying", "paused"})
        for (int node : {1, 8005, n}) waiting.push_back(add_job("rename", "r" + std::to_string(node), kRename, "\"Pending\"", category));
    const auto waiting_rows = dump("SELECT * FROM mutation_jobs WHERE status_category <> 'pushed' ORDER BY id");
    ASSERT_EQ(waiting_rows.size(), waiting.size());
    const auto first = scalar("SELECT MIN(id) FROM mutation_jobs");
    // The pushed ids follow one another from first, so this is the fifth job of the second chunk.
    // The abort also undoes what the statement had deleted before reaching it, which is why all
    // ten jobs stay.
    const auto refused = first + static_cast<std::int64_t>(db::kIdChunkSize) + 4;  // inside the second chunk
    exec("CREATE TRIGGER refuse BEFORE DELETE ON mutation_jobs WHEN OLD.id = " + std::to_string(refused) +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    log::Capture capture;
    {
        auto set = load();
        StatementFaults counter(conn().handle());
        counter.fail_at(-1);
        confirm_pending_jobs(set, conn(), walk(10), true);
        EXPECT_EQ(counter.started(), 2);
    }
    std::vector<std::string> second_chunk;
    for (auto id = first + static_cast<std::int64_t>(db::kIdChunkSize); id < first + n; ++id)
        second_chunk.push_back(std::to_string(id) + "|\"Pushed\"");
    EXPECT_EQ(dump("SELECT id, state_json FROM mutation_jobs WHERE status_category = 'pushed' ORDER BY id"), second_chunk);
    // The one failed statement is logged once for each of its ten jobs, while retirement lines
    // appear for the first chunk alone.
    EXPECT_EQ(lines_with(capture, "Failed to delete confirmed mutation job").size(), 10u);
    EXPECT_EQ(retired(capture).size(), db::kIdChunkSize);
    EXPECT_EQ(dump("SELECT * FROM mutation_jobs WHERE status_category <> 'pushed' ORDER BY id"), waiting_rows);

    exec("DROP TRIGGER refuse");
    pass(20, true);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs WHERE status_category = 'pushed'"), 0);
    EXPECT_EQ(dump("SELECT * FROM mutation_jobs ORDER BY id"), waiting_rows);
}

}  // namespace
}  // namespace quilta::mutations::testing
