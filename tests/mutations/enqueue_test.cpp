// Recording local changes as jobs: the fold, the common insert, deletes and transfers.
#include "db/helpers/db_time.hpp"
#include "mutations/enqueue.hpp"
#include "tests/mutations/mutations_fixture.hpp"

namespace quilta::mutations::testing {
namespace {

using P = MutationPayload;

// Every incoming payload whose old side fits starts where the existing one ended, so a chain reads
// straight through: rename is a to b, rename2 is b to c, and the fold must be a to c with the
// middle value b dropped. A side that only one of the two payloads carries passes into the result
// unchanged, as p to q does when a move meets rename2.
TEST(MutationFold, EveryRuleKeepsTheEarliestOldValuesAndTheLatestNewOnes) {
    // A Mkdir has no old values to keep, so folding into it overwrites its name or parent and
    // leaves temp_1 alone. Its name is n0 while rename2 starts from b, yet the pair still folds:
    // the fold does not compare the incoming old value with the existing one.
    const P mkdir{P::Mkdir{"p0", "n0", "temp_1"}};
    const P rename{P::Rename{"a", "b"}}, move{P::Move{"p", "q"}}, both{P::RenameAndMove{"a", "b", "p", "q"}};
    const P rename2{P::Rename{"b", "c"}}, move2{P::Move{"q", "r"}}, both2{P::RenameAndMove{"b", "c", "q", "r"}};
    const P del{P::Delete{}}, transfer{P::Transfer{"share", "S", "root"}};
    // An empty folded means the pair does not combine and the change needs a job of its own. The
    // last five rows show that a Delete or Transfer on either side prevents folding, and so does
    // an incoming Mkdir.
    struct Case {
        P existing, incoming;
        std::optional<P> folded;
    } cases[] = {
        {mkdir, rename2, P{P::Mkdir{"p0", "c", "temp_1"}}},
        {mkdir, move2, P{P::Mkdir{"r", "n0", "temp_1"}}},
        {mkdir, both2, P{P::Mkdir{"r", "c", "temp_1"}}},
        {rename, rename2, P{P::Rename{"a", "c"}}},
        {rename, move2, P{P::RenameAndMove{"a", "b", "q", "r"}}},
        {rename, both2, P{P::RenameAndMove{"a", "c", "q", "r"}}},
        {move, rename2, P{P::RenameAndMove{"b", "c", "p", "q"}}},
        {move, move2, P{P::Move{"p", "r"}}},
        {move, both2, P{P::RenameAndMove{"b", "c", "p", "r"}}},
        {both, rename2, P{P::RenameAndMove{"a", "c", "p", "q"}}},
        {both, move2, P{P::RenameAndMove{"a", "b", "p", "r"}}},
        {both, both2, P{P::RenameAndMove{"a", "c", "p", "r"}}},
        {del, rename2, std::nullopt},
        {transfer, move2, std::nullopt},
        {rename, mkdir, std::nullopt},
        {mkdir, del, std::nullopt},
        {move, transfer, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both payloads go into the failure message, because the rows of the table have no names.
        SCOPED_TRACE(mutation_payload_to_json(c.existing) + " + " + mutation_payload_to_json(c.incoming));
        EXPECT_EQ(fold_mutation_payloads(c.existing, c.incoming), c.folded);
    }
}

class EnqueueTest : public MutationsTest {
protected:
    // The mutation type passed is always "rename", even where the job ends up as another type, so
    // tests can tell the caller's type from the one derived by folding.
    VoidResult rename(const std::string& node, const std::string& from, const std::string& to, WallTime at = t0) {
        return enqueue_rename_or_move_mutation(conn(), "rename", "workspace", "W1", "folder", node,
                                               P{P::Rename{from, to}}, at);
    }
    // Ordering by id gives insertion order, so the position of an entry also tells an old row from
    // a newly added one.
    std::vector<std::string> kinds() {
        return dump("SELECT mutation_type || ':' || node_id || ':' || status_category FROM mutation_jobs ORDER BY id");
    }
    long long history_rows() { return scalar("SELECT COUNT(*) FROM file_history"); }
};

// Jobs 1 and 2 are the node's pushed ones and must go. Job 3 is paused and job 4 belongs to node
// m, so both stay. Job 3 also shows that a "Pending" state is not enough for folding: its category
// is paused, so the rename gets a row of its own instead of turning the move into a
// rename_and_move.
TEST_F(EnqueueTest, ANewJobIsOnePendingRowAndReplacesTheNodesPushedJobs) {
    add_job("rename", "n", R"({"Rename":{"old_name":"x","new_name":"y"}})", "\"Pushed\"", "pushed");
    add_job("move", "n", R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})", "\"Pushed\"", "pushed");
    add_job("move", "n", R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})", "\"Pending\"", "paused");
    add_job("rename", "m", R"({"Rename":{"old_name":"x","new_name":"y"}})", "\"Pushed\"", "pushed");
    log::Capture capture;
    // A time with a fraction shows the stored format: 123456700 ns is written with all nine
    // digits, whereas a whole second is written with no fraction at all.
    ASSERT_TRUE(rename("n", "A", "B", t0 + 123456700ns));
    // The four seeded rows took ids 1 to 4, so the new job is 5.
    EXPECT_EQ(dump("SELECT mutation_type, container_type, container_id, node_type, node_id, payload_json, state_json, "
                   "status_category, retry_count, max_retries, error_message, created_at, updated_at, "
                   "confirm_missing_since FROM mutation_jobs WHERE id = 5"),
              std::vector<std::string>{"rename|workspace|W1|folder|n|{\"Rename\":{\"old_name\":\"A\",\"new_name\":\"B\"}}|"
                                       "\"Pending\"|active|0|5|<null>|2026-04-06T10:15:30.123456700+00:00|"
                                       "2026-04-06T10:15:30.123456700+00:00|<null>"});
    EXPECT_EQ(kinds(), (std::vector<std::string>{"move:n:paused", "rename:m:pushed", "rename:n:active"}));
    // The two deleted rows are reported in one line carrying their count, not in one line each.
    auto superseded = lines_with(capture, "Deleted superseded pushed mutation jobs before new insert");
    ASSERT_EQ(superseded.size(), 1u);
    EXPECT_NE(superseded[0].find(R"("node_id":"n","count":2)"), std::string::npos);
    auto enqueued = lines_with(capture, "Enqueued mutation job");
    ASSERT_EQ(enqueued.size(), 1u);
    EXPECT_NE(enqueued[0].find(R"("mutation_type":"rename","container_type":"workspace","container_id":"W1",)"
                               R"("node_type":"folder","node_id":"n")"),
              std::string::npos);
}

// The second enqueue must change row 1 in place rather than add a row, so the job keeps its id and
// its place in the queue.
TEST_F(EnqueueTest, RenamesAndMovesFoldIntoTheNodesPendingJob) {
    log::Capture capture;
    ASSERT_TRUE(rename("n", "A", "B"));
    // A to B followed by B back to A folds to A to A. The job is kept although it no longer
    // changes the name; the fold does not treat equal old and new names as a reason to drop it.
    ASSERT_TRUE(rename("n", "B", "A", t0 + 1s));
    EXPECT_EQ(jobs(), std::vector<std::string>{R"(1|rename|n|{"Rename":{"old_name":"A","new_name":"A"}}|"Pending"|active|<null>)"});
    auto consolidated = lines_with(capture, "Consolidated mutation into existing pending job");
    ASSERT_EQ(consolidated.size(), 1u);
    EXPECT_NE(consolidated[0].find(R"("job_id":1,"old_type":"rename","new_type":"rename","node_id":"n")"),
              std::string::npos);
    // Folding stamps the row with the time of the latest change, here one second after t0.
    EXPECT_EQ(text("SELECT updated_at FROM mutation_jobs"), "2026-04-06T10:15:31+00:00");

    // The folded type comes from the folded payload, not from the caller's.
    ASSERT_TRUE(enqueue_rename_or_move_mutation(conn(), "move", "workspace", "W1", "folder", "n", P{P::Move{"p", "q"}}, t0));
    // The stored rename A to A meets a move p to q, so the row must change its type to
    // rename_and_move along with its payload. The two columns have to agree after every fold.
    EXPECT_EQ(dump("SELECT mutation_type, payload_json FROM mutation_jobs"),
              std::vector<std::string>{R"(rename_and_move|{"RenameAndMove":{"old_name":"A","new_name":"A","old_parent_id":"p","new_parent_id":"q"}})"});

    // A folder created here and renamed before the service saw it: the Mkdir carries the name.
    add_job("mkdir", "temp_1", R"({"Mkdir":{"parent_id":"root","name":"New","temp_id":"temp_1"}})");
    ASSERT_TRUE(rename("temp_1", "New", "Docs"));
    EXPECT_EQ(dump("SELECT mutation_type, payload_json FROM mutation_jobs WHERE node_id = 'temp_1'"),
              std::vector<std::string>{R"(mkdir|{"Mkdir":{"parent_id":"root","name":"Docs","temp_id":"temp_1"}})"});
}

// Three ways a node's existing job can be passed over: its payload does not fold (d), its payload
// cannot be parsed (u), or it is already executing (the move of e). None of them makes the enqueue
// fail.
TEST_F(EnqueueTest, ChangesThatCannotFoldBecomeJobsOfTheirOwn) {
    add_job("delete", "d", R"({"Delete":{"history_id":null}})");
    add_job("rename", "u", "{not json");
    // Node e has a pending rename and a newer move that is executing. The lookup has to choose by
    // state and not simply take the newest row, or the change from B to C would miss the job it
    // can still join.
    const auto older = add_job("rename", "e", R"({"Rename":{"old_name":"A","new_name":"B"}})");
    add_job("move", "e", R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})", "\"Executing\"", "active");
    ASSERT_TRUE(rename("d", "A", "B"));
    ASSERT_TRUE(rename("u", "A", "B"));
    ASSERT_TRUE(rename("e", "B", "C"));
    // Only d and u gained a row, at the end. For e the count is unchanged because its rename was
    // folded into row 3.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"delete:d:active", "rename:u:active", "rename:e:active", "move:e:active",
                                                 "rename:d:active", "rename:u:active"}));
    // The unreadable payload is left exactly as it was, not overwritten by the new rename.
    EXPECT_EQ(text("SELECT payload_json FROM mutation_jobs WHERE id = 2"), "{not json");
    EXPECT_EQ(text("SELECT payload_json FROM mutation_jobs WHERE id = " + std::to_string(older)),
              R"({"Rename":{"old_name":"A","new_name":"C"}})")
        << "the older pending job, beside the newer one being executed";
}

// The state seen by the lookup may be stale by the time of the update, so the update has to check
// it again and report whether it matched a row. When it matched none, the change falls through to
// a normal insert.
TEST_F(EnqueueTest, AJobClaimedBetweenLookupAndUpdateRunsUnchanged) {
    add_job("rename", "n", R"({"Rename":{"old_name":"A","new_name":"B"}})");
    sqlite3* processor = nullptr;
    // A second connection to the same database file plays the job processor, so its write is
    // committed independently of the connection under test.
    ASSERT_EQ(sqlite3_open((dir.path / "sync_v1.db").c_str(), &processor), SQLITE_OK);
    // Without a timeout the second connection would fail at once on a lock held by the first, and
    // the claim would be lost without a sign, since the result of its statement is not checked
    // here.
    sqlite3_busy_timeout(processor, 2000);
    StatementFaults hooks(conn().handle());
    // Statement 0 is the lookup and statement 1 the update, so the action runs in the gap between
    // them. An extra statement ahead of the update in the enqueue path would shift this index.
    hooks.before(1, [&] {
        sqlite3_exec(processor, "UPDATE mutation_jobs SET state_json = '\"Executing\"'", nullptr, nullptr, nullptr);
    });
    log::Capture capture;
    ASSERT_TRUE(rename("n", "B", "C"));
    sqlite3_close(processor);
    EXPECT_TRUE(lines_with(capture, "Consolidated mutation into existing pending job").empty());
    // Job 1 keeps A to B, which is what the processor read when it claimed the job, and job 2
    // carries B to C on from there. Writing A to C into job 1 would change work already under way.
    EXPECT_EQ(jobs(), (std::vector<std::string>{R"(1|rename|n|{"Rename":{"old_name":"A","new_name":"B"}}|"Executing"|active|<null>)",
                                                R"(2|rename|n|{"Rename":{"old_name":"B","new_name":"C"}}|"Pending"|active|<null>)"}));
}

// The result has three outcomes: true when the payload was rewritten, false when there is no
// pending creation to rewrite, and an error when the stored payload cannot be read.
TEST_F(EnqueueTest, APendingFolderCreationTakesTheNewNameAndParent) {
    const auto mkdir = add_job("mkdir", "temp_1", R"({"Mkdir":{"parent_id":"root","name":"New","temp_id":"temp_1"}})");
    log::Capture capture;
    // An absent parent means the parent stays as it is, here root; the name is always given.
    EXPECT_EQ(update_pending_mkdir_payload(conn(), "temp_1", "Docs", std::nullopt, t0), true);
    EXPECT_EQ(text("SELECT payload_json FROM mutation_jobs"), R"({"Mkdir":{"parent_id":"root","name":"Docs","temp_id":"temp_1"}})");
    // The new parent may itself be a temporary folder id, and it is stored as given.
    EXPECT_EQ(update_pending_mkdir_payload(conn(), "temp_1", "Docs", "temp_2", t0), true);
    EXPECT_EQ(text("SELECT payload_json FROM mutation_jobs"), R"({"Mkdir":{"parent_id":"temp_2","name":"Docs","temp_id":"temp_1"}})");
    EXPECT_TRUE(capture.lines().empty());

    // Executing: the caller queues a rename under the temporary id instead.
    exec("UPDATE mutation_jobs SET state_json = '\"Executing\"' WHERE id = " + std::to_string(mkdir));
    EXPECT_EQ(update_pending_mkdir_payload(conn(), "temp_1", "Other", std::nullopt, t0), false);
    EXPECT_TRUE(capture.lines().empty());

    // The job found is pending but is a rename, not a creation. That is answered with false and a
    // warning, and its payload is left alone.
    add_job("rename", "temp_3", R"({"Rename":{"old_name":"a","new_name":"b"}})");
    EXPECT_EQ(update_pending_mkdir_payload(conn(), "temp_3", "c", std::nullopt, t0), false);
    auto warned = lines_with(capture, "Expected Mkdir payload for temp folder; skipping payload update");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(R"("mutation_type":"rename")"), std::string::npos);

    // Unparsable JSON is reported as an error rather than false, so the caller cannot mistake it
    // for a job that has simply started.
    add_job("mkdir", "temp_4", "[");
    auto unreadable = update_pending_mkdir_payload(conn(), "temp_4", "c", std::nullopt, t0);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message.rfind("Failed to parse MutationPayload: ", 0), 0u);
}

// A delete takes one of three paths: it cancels a creation that is still queued or retrying, it is
// skipped because a recent tombstone covers the node, or it becomes a job. Cancelling requires the
// exact lower-case prefix temp_ in the id. A tombstone 299 s old still counts and one 301 s old
// does not, so the limit lies between them.
TEST_F(EnqueueTest, DeleteOutcomes) {
    // The field jobs_after uses the format of kinds(), and an empty logged means no log line is
    // checked. The field history is 1 in every successful case, because the deletion is recorded
    // even when no job is queued for it.
    struct Case {
        const char* what;
        std::string node;
        std::function<void()> arrange;
        bool ok;
        std::vector<std::string> jobs_after;
        long long history;
        const char* logged;
    } cases[] = {
        {"a new folder whose creation is queued",
         "temp_a",
         [&] { add_job("mkdir", "temp_a", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"temp_a"}})"); },
         true, {}, 1, "Cancelled pending mkdir instead of enqueuing delete"},
        {"a new folder whose creation is being retried",
         "temp_a",
         [&] {
             // A creation waiting for a retry is cancelled just like a queued one, whereas the
             // paused creation in the next case stays and the delete is queued behind it.
             add_job("mkdir", "temp_a", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"temp_a"}})",
                     R"({"Retrying":{"last_error":"x","retry_count":1}})", "retrying");
         },
         true, {}, 1, "Cancelled pending mkdir instead of enqueuing delete"},
        {"a new folder whose creation is paused",
         "temp_a",
         [&] { add_job("mkdir", "temp_a", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"temp_a"}})", "\"Pending\"", "paused"); },
         true, {"mkdir:temp_a:paused", "delete:temp_a:active"}, 1, "Enqueued mutation job"},
        {"an id that is temporary only ignoring case",
         "TEMP_a",
         [&] { add_job("mkdir", "TEMP_a", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"TEMP_a"}})"); },
         true, {"mkdir:TEMP_a:active", "delete:TEMP_a:active"}, 1, "Enqueued mutation job"},
        {"an id shorter than the prefix",
         "temp",
         [&] { add_job("mkdir", "temp", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"temp"}})"); },
         true, {"mkdir:temp:active", "delete:temp:active"}, 1, "Enqueued mutation job"},
        {"a tombstone 299 s old",
         "n",
         [&] { exec("INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) "
                    "VALUES ('workspace', 'W1', 'n', 'folder', '" + db::micros_z(t0 - 299s) + "')"); },
         true, {}, 1, "Skipping delete mutation — node is already tombstoned as deleted server-side"},
        {"a tombstone 301 s old",
         "n",
         [&] { exec("INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) "
                    "VALUES ('workspace', 'W1', 'n', 'folder', '" + db::micros_z(t0 - 301s) + "')"); },
         true, {"delete:n:active"}, 1, "Enqueued mutation job"},
        {"an unreadable tombstone table",
         "n",
         [&] { exec("ALTER TABLE node_tombstones RENAME TO gone"); },
         true, {"delete:n:active"}, 1, "Could not check delete tombstone before enqueue — enqueuing anyway"},
        {"a failing insert",
         "n",
         [&] { exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON mutation_jobs BEGIN SELECT RAISE(ABORT, 'full'); END"); },
         false, {}, 0, ""},
        {"a second delete of the same node",
         "n",
         [&] { add_job("delete", "n", R"({"Delete":{"history_id":null}})"); },
         true, {"delete:n:active", "delete:n:active"}, 1, "Enqueued mutation job"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one database, so each starts by emptying the three tables they write to.
        exec("DELETE FROM mutation_jobs; DELETE FROM file_history; DELETE FROM node_tombstones");
        c.arrange();
        // The capture starts after the arrangement, so only lines logged by the delete itself can
        // satisfy the check.
        log::Capture capture;
        auto r = enqueue_delete_mutation(conn(), "workspace", "W1", "folder", c.node, t0);
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(kinds(), c.jobs_after);
        // A refused insert must leave no history row either, or the history would show a deletion
        // that was neither queued nor reported as successful.
        EXPECT_EQ(history_rows(), c.history);
        if (*c.logged) { EXPECT_TRUE(capture.contains(c.logged)); }
        conn().exec("DROP TRIGGER IF EXISTS refuse");
        // The renamed table has to come back before the next case, whose first statement deletes
        // from node_tombstones by that name.
        if (scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'gone'")) exec("ALTER TABLE gone RENAME TO node_tombstones");
    }
    // The loop cleans up only at the start of a case, so the history row of the last case is still
    // here to be examined.
    EXPECT_EQ(dump("SELECT node_kind, local_id, workspace_id, share_id, change_type, origin, change_data FROM file_history"),
              std::vector<std::string>{R"(folder|n|W1|<null>|2|1|{"kind":"deleted","last_known_name":null,)"
                                       R"("last_known_parent_id":null,"last_known_hash":null})"});
    // Descending order puts the job just written ahead of the seeded delete.
    EXPECT_EQ(text("SELECT payload_json FROM mutation_jobs ORDER BY id DESC"), R"({"Delete":{"history_id":null}})");
}

// The kind strings are compared exactly. Only "share" fills share_id and everything else, "Share"
// included, goes to workspace_id; in the same way "Folder" is not taken for a folder. At most one
// of the two container ids is set.
TEST(FileHistoryTarget, NamesTheContainerByItsKind) {
    auto share = build_file_history_target("share", "S1", "folder", "f");
    EXPECT_TRUE(share.is_folder);
    EXPECT_EQ(share.local_id, "f");
    EXPECT_EQ(share.share_id, "S1");
    EXPECT_EQ(share.workspace_id, std::nullopt);
    EXPECT_EQ(share.server_id, std::nullopt);
    EXPECT_EQ(share.current_path, std::nullopt);
    auto other = build_file_history_target("Share", "W1", "Folder", "f");
    EXPECT_FALSE(other.is_folder);
    EXPECT_EQ(other.workspace_id, "W1");
    EXPECT_EQ(other.share_id, std::nullopt);
}

// Settling is a best-effort step: problems end in a warning, not in an error for the caller to
// handle. The app version finds a connection and sends the event, while the row version only
// writes, with the connection and time passed in.
TEST_F(EnqueueTest, SettlingADeletesTransferHistoryRowTellsTheFrontEnd) {
    exec("INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at) "
         "VALUES ('upload', 'pending', 'f', 'c', 'u')");
    std::vector<std::string> events;
    app.emit = [&](std::string_view e) { events.emplace_back(e); };
    log::Capture capture;

    // Without a history id there is nothing to settle, so neither an event nor a log line appears.
    settle_delete_transfer_history(app, std::nullopt, "completed", std::nullopt);
    EXPECT_TRUE(events.empty());
    settle_delete_transfer_history(app, 1, "failed", "boom");
    // The event is sent once the update has been attempted, whether or not a row matched, which is
    // why two events are expected although only row 1 changed.
    settle_delete_transfer_history(app, 42, "completed", std::nullopt);  // no such row
    EXPECT_EQ(events, (std::vector<std::string>{"transfer-history-changed", "transfer-history-changed"}));
    EXPECT_EQ(dump("SELECT status, error_message FROM transfer_history"), std::vector<std::string>{"failed|boom"});
    EXPECT_TRUE(capture.lines().empty());

    // Passing no error message writes NULL, so the earlier "boom" does not linger on a row that is
    // now completed.
    settle_delete_transfer_history_row(conn(), 1, "completed", std::nullopt, t0);
    EXPECT_EQ(dump("SELECT status, error_message, updated_at FROM transfer_history"),
              std::vector<std::string>{"completed|<null>|2026-04-06T10:15:30.000000Z"});

    // The trigger makes the update itself fail, to show that the database's message reaches the
    // warning.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON transfer_history BEGIN SELECT RAISE(ABORT, 'refused'); END");
    settle_delete_transfer_history_row(conn(), 1, "failed", "x", t0);
    auto warned = lines_with(capture, "Failed to settle delete transfer-history row");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(R"("history_id":1,"status":"failed","error":"refused")"), std::string::npos);

    events.clear();
    // With no pool there is no connection, so nothing was written and the front end must not be
    // told of a change.
    app.state->clear_db_pool();
    settle_delete_transfer_history(app, 1, "completed", std::nullopt);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(lines_with(capture, "No DB connection to settle delete transfer-history row").size(), 1u);
}

// A transfer clears the node's pending and retrying jobs before adding its own. The failed delete
// is already finished, so it stays and is not counted: two cancelled, not three.
TEST_F(EnqueueTest, ATransferReplacesTheNodesUnfinishedJobs) {
    add_job("rename", "n", R"({"Rename":{"old_name":"a","new_name":"b"}})");
    add_job("move", "n", R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})",
            R"({"Retrying":{"last_error":"x","retry_count":1}})", "retrying");
    add_job("delete", "n", R"({"Delete":{"history_id":null}})", R"({"Failed":{"reason":"x"}})", "failed");
    log::Capture capture;
    auto transfer = [&](const std::string& node, const std::string& dest) {
        return enqueue_transfer_mutation(conn(), "workspace", "W1", "folder", node, "share", dest, "root", t0);
    };
    ASSERT_TRUE(transfer("n", "S1"));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"delete:n:failed", "transfer:n:active"}));
    auto cancelled = lines_with(capture, "Cancelled stale mutations before transfer");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_NE(cancelled[0].find(R"("node_id":"n","count":2)"), std::string::npos);

    // The first transfer is itself an unfinished job of the node, so the second one cancels it
    // instead of queuing behind it.
    ASSERT_TRUE(transfer("n", "S2"));  // the second destination wins
    EXPECT_EQ(dump("SELECT payload_json FROM mutation_jobs WHERE status_category = 'active'"),
              std::vector<std::string>{
                  R"({"Transfer":{"dest_container_type":"share","dest_container_id":"S2","dest_parent_id":"root"}})"});

    capture.clear();
    // A node without earlier jobs logs only the insert; no cancellation with a count of 0 is
    // reported.
    ASSERT_TRUE(transfer("lone", "S1"));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Enqueued mutation job"});
}

// Every enqueue, its N-th statement failing inside the caller's transaction, then the caller's
// rollback: the tables are as they were, whatever the failing statement was.
TEST_F(EnqueueTest, AFailingStatementInsideTheCallersTransactionLeavesNothingBehind) {
    // Each operation finds the rows that lead it down its own path: n has a pushed job to
    // supersede, r a pending one to fold into, temp_1 a creation to cancel, and temp_2 a paused
    // creation that forces the delete into the queue.
    auto seed = [&] {
        exec("DELETE FROM mutation_jobs; DELETE FROM file_history");
        add_job("rename", "n", R"({"Rename":{"old_name":"x","new_name":"y"}})", "\"Pushed\"", "pushed");
        add_job("rename", "r", R"({"Rename":{"old_name":"a","new_name":"b"}})");
        add_job("move", "r", R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})", "\"Pending\"", "paused");
        add_job("rename", "r", R"({"Rename":{"old_name":"a","new_name":"b"}})", "\"Pushed\"", "pushed");
        add_job("mkdir", "temp_1", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"temp_1"}})");
        add_job("mkdir", "temp_2", R"({"Mkdir":{"parent_id":"root","name":"n","temp_id":"temp_2"}})", "\"Pending\"", "paused");
    };
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"enqueue_mutation",
         [&] { return enqueue_mutation(conn(), "delete", "workspace", "W1", "folder", "n", P{P::Delete{3}}, t0).has_value(); }},
        {"a rename that folds", [&] { return rename("r", "b", "c").has_value(); }},
        {"a rename of its own", [&] { return rename("n", "y", "z").has_value(); }},
        {"a pending folder's new name",
         [&] { return update_pending_mkdir_payload(conn(), "temp_1", "m", std::nullopt, t0).has_value(); }},
        {"a delete that cancels a creation",
         [&] { return enqueue_delete_mutation(conn(), "workspace", "W1", "folder", "temp_1", t0).has_value(); }},
        {"a delete that is queued",
         [&] { return enqueue_delete_mutation(conn(), "workspace", "W1", "folder", "temp_2", t0).has_value(); }},
        {"a transfer",
         [&] {
             return enqueue_transfer_mutation(conn(), "workspace", "W1", "folder", "r", "share", "S", "root", t0)
                 .has_value();
         }},
    };
    for (const auto& [what, operation] : operations) {
        // The index rises until a run completes with no fault fired, which means n has passed the
        // operation's last statement. New statements are therefore covered without changing a
        // number here.
        for (int n = 0;; ++n) {
            SCOPED_TRACE(std::string(what) + ", statement " + std::to_string(n));
            seed();
            const auto before = jobs();
            // The transaction opens before the fault hooks are installed, so BEGIN is not counted
            // as one of the operation's statements.
            exec("BEGIN IMMEDIATE");
            bool fired = false;
            {
                // The inner scope removes the hooks before the rollback, so the cleanup and the
                // checks run undisturbed.
                StatementFaults faults(conn().handle());
                faults.fail_at(n);
                // The result is ignored on purpose: some failures are tolerated by the operation,
                // such as an unreadable tombstone table, and only the state after the rollback
                // matters.
                operation();
                fired = faults.fired();
            }
            // SQLite rolls back the whole transaction by itself when a write in it is interrupted,
            // and a second ROLLBACK would then be an error.
            if (conn().in_transaction()) exec("ROLLBACK");
            EXPECT_EQ(jobs(), before);
            EXPECT_EQ(history_rows(), 0);
            if (!fired) {
                // If even index 0 did not fire, the operation ran no statement and the test would
                // have proved nothing.
                EXPECT_GT(n, 0);
                break;
            }
        }
    }
}

}  // namespace
}  // namespace quilta::mutations::testing
