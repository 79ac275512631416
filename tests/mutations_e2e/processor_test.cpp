// The mutation processor pushing queued jobs to the fake service: the requests of each kind of
// job, the gates of a turn, the outcome of every kind of failure, and jobs that must keep their
// order or wait for a folder.
#include "db/helpers/node_tombstones.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/pending_set.hpp"
#include "quilta/api/rate_limit.hpp"
#include "tests/mutations/mutations_fixture.hpp"
#include "tests/mutations_e2e/processor_fixture.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"

namespace quilta::mutations::testing {
namespace {

// The column holds JSON, and a state without data is a JSON string, so the quotes are part of the
// stored text.
const char* const kPushed = "\"Pushed\"";

// The parameters are built before any fixture exists, so the arranging is kept as a function that
// gets the running test handed in.
struct VariantCase {
    std::string name;
    std::function<void(ProcessorTest&)> arrange;
    std::vector<std::string> requests;
    std::vector<std::string> remote;  // W1 afterwards
};

class VariantTest : public ProcessorTest, public ::testing::WithParamInterface<VariantCase> {};

// The whole request list is compared, so a surplus request, a missing one or a changed order fails
// the case just as a wrong body does. Every row of the job table is checked afterwards, including
// any the processor queued itself.
TEST_P(VariantTest, EachKindOfJobSendsItsRequestsAndEndsPushed) {
    const auto& c = GetParam();
    c.arrange(*this);
    settle();
    EXPECT_EQ(storage_requests(), c.requests);
    EXPECT_EQ(remote(), c.remote);
    for (const auto& row : dump("SELECT state_json FROM mutation_jobs")) EXPECT_EQ(row, kPushed);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, VariantTest,
    ::testing::Values(
        VariantCase{"MkdirAtTheTop",
                    [](ProcessorTest& t) {
                        // The name carries a space, an ampersand and a letter outside ASCII. An
                        // ampersand sent unencoded would split the form field in two, so the name
                        // arriving whole shows that it was encoded on the way.
                        t.folder("temp_a", "W1", std::nullopt, "a b & é");
                        t.job("mkdir", "temp_a", mkdir_payload("root", "a b & é", "temp_a"));
                    },
                    {"POST v1.0/workspace/W1/storage/root/createfolder name=a b & é"},
                    {"folder:a b & é:root"}},
        // A folder at the top names its container as its parent.
        VariantCase{"MkdirUnderTheContainerId",
                    [](ProcessorTest& t) {
                        t.folder("temp_a", "W1", std::nullopt);
                        // The payload names W1 as the parent, yet the request goes to
                        // `storage/root`: the container's own id stands for its root.
                        t.job("mkdir", "temp_a", mkdir_payload("W1", "a", "temp_a"));
                    },
                    {"POST v1.0/workspace/W1/storage/root/createfolder name=a"},
                    {"folder:a:root"}},
        VariantCase{"Rename",
                    [](ProcessorTest& t) {
                        t.add_remote("workspace", "W1", "file", "N1", "x");
                        // The node type of the job chooses the endpoint: a file goes to `update`,
                        // while the note in the next case goes to `updatenote` with the same
                        // field.
                        t.job("rename", "N1", rename_payload("x", "y & ü"), "\"Pending\"", "active", 60s, "file");
                    },
                    {"POST v1.0/workspace/W1/storage/N1/update name=y & ü"},
                    {"file:y & ü:root"}},
        VariantCase{"NoteRename",
                    [](ProcessorTest& t) {
                        t.add_remote("workspace", "W1", "note", "N1", "x");
                        t.job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "note");
                    },
                    {"POST v1.0/workspace/W1/storage/N1/updatenote name=y"},
                    {"note:y:root"}},
        VariantCase{"RenameAndMoveMovesFirst",
                    [](ProcessorTest& t) {
                        t.add_remote("workspace", "W1", "folder", "D1", "d");
                        t.add_remote("workspace", "W1", "file", "N1", "x");
                        // One job leads to two requests. The move goes out first, and the job is
                        // pushed only when the rename has followed it.
                        t.job("rename_and_move", "N1",
                              R"({"RenameAndMove":{"old_name":"x","new_name":"y","old_parent_id":"root","new_parent_id":"D1"}})",
                              "\"Pending\"", "active", 60s, "file");
                    },
                    {"POST v1.0/workspace/W1/storage/N1/move parent=D1", "POST v1.0/workspace/W1/storage/N1/update name=y"},
                    {"file:y:D1", "folder:d:root"}},
        VariantCase{"DeleteOfANodeAlreadyGone",
                    [](ProcessorTest& t) {
                        // The node is added and then deleted, so the service has known it and lost
                        // it. The request is still sent, and its answer about a missing node must
                        // settle the job as pushed, because the wanted end is already reached.
                        t.add_remote("workspace", "W1", "file", "N1", "x");
                        {
                            std::lock_guard lock(t.storage->mutex);
                            t.storage->delete_node("workspace", "W1", "N1");
                        }
                        t.job("delete", "N1", R"({"Delete":{"history_id":null}})", "\"Pending\"", "active", 60s, "file");
                    },
                    {"DELETE v1.0/workspace/W1/storage/N1/delete"},
                    {}},
        VariantCase{"DeleteUnderALiveTombstone",
                    [](ProcessorTest& t) {
                        t.add_remote("workspace", "W1", "file", "N1", "x");
                        // The tombstone is stamped 2 s ahead of the clock, and settle() moves 301
                        // s before its first turn, which makes it 299 s old. At that age it still
                        // counts, so the job ends pushed without any request and the file stays at
                        // the service.
                        auto c = t.conn();
                        // 299 seconds old by the time the job runs.
                        db::record_node_tombstone(c, {"workspace", "W1", "N1"}, "file", t.wall->wall_now() + 301s - 299s);
                        t.job("delete", "N1", R"({"Delete":{"history_id":null}})", "\"Pending\"", "active", 60s, "file");
                    },
                    {},
                    {"file:x:root"}},
        VariantCase{"TransferOfAFolder",
                    [](ProcessorTest& t) {
                        t.add_remote("workspace", "W1", "folder", "D1", "d");
                        // The file lies inside the transferred folder and has no job of its own. A
                        // single request takes the whole tree along, which is why W1 is expected
                        // to be empty afterwards.
                        t.add_remote("workspace", "W1", "file", "N1", "x", "D1");
                        t.job("transfer", "D1",
                              R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"W2","dest_parent_id":"root"}})");
                    },
                    {"POST v1.0/workspace/W1/storage/D1/transfer instance=W2&mode=move&parent=root"},
                    {}}),
    [](const auto& info) { return info.param.name; });

// A lost answer must not lead to a second folder. The first request is applied but its body is
// cut, so the job is retried; the second request is answered with the folder of that name which
// the service already has, and that id is bound to the row. Two requests, one folder, one counted
// retry.
TEST_F(ProcessorTest, AFolderCreationBindsTheRowWakesTheProcessorsAndIsSentOnceWhenRetried) {
    folder("temp_a", "W1", std::nullopt, "a");
    job("mkdir", "temp_a", mkdir_payload("root", "a", "temp_a"));
    // The first answer is lost on the way back: the service made the folder, the client saw a reset.
    fake->script("v1.0/workspace/W1/storage/root/createfolder", fake::Script::fault_of(fake::Fault::TruncateBody));
    settle();
    EXPECT_EQ(remote(), std::vector<std::string>{"folder:a:root"});
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/root/createfolder"), 2u);
    // The id is read from the local row and then looked up at the service, so the test does not
    // depend on which id the service hands out.
    const std::string server = one("SELECT server_folder_id FROM workspace_folders WHERE folder_id = 'temp_a'");
    {
        std::lock_guard lock(storage->mutex);
        EXPECT_EQ(storage->container("workspace", "W1").nodes.at(server).name, "a");
    }
    EXPECT_EQ(jobs(), std::vector<std::string>{"1|\"Pushed\"|pushed|1"});
    // Uploads and jobs may be waiting for this folder's id, so binding it signals both the upload
    // side and the processor itself. Without these signals they would sit out their regular wait.
    EXPECT_TRUE(upload_wake->try_wait());
    EXPECT_TRUE(processor->wake->try_wait());
}

TEST_F(ProcessorTest, JobsUnderAFolderNotYetCreatedWaitForItAndThenCarryItsServiceId) {
    add_remote("workspace", "W1", "file", "N1", "x");
    // Older than their folders' creations, so the first turn meets them before the folders exist.
    folder("temp_p", "W1", std::nullopt, "p");
    folder("temp_c", "temp_p", std::nullopt, "c");
    // Ids follow the order of insertion: 1 creates `c` inside `p`, 2 moves N1 into `c`, and 3
    // creates `p`. Jobs are read by id, so the first turn meets 1 and 2 while neither parent has a
    // service id, and only 3 can be sent.
    const auto child = job("mkdir", "temp_c", mkdir_payload("temp_p", "c", "temp_c"));
    const auto move = job("move", "N1", move_payload("root", "temp_c"), "\"Pending\"", "active", 60s, "file");
    job("mkdir", "temp_p", mkdir_payload("root", "p", "temp_p"));

    capture.clear();
    turn();
    EXPECT_TRUE(capture.contains("Deferring mkdir: parent server_folder_id not yet populated"));
    EXPECT_TRUE(capture.contains("Deferring move: destination server_folder_id not yet populated"));
    // Deferring leaves the row as it was: still pending, with no failure recorded, so waiting for
    // a parent does not use up tries.
    EXPECT_EQ(one(fmt::format("SELECT state_json FROM mutation_jobs WHERE id = {}", child)), "\"Pending\"");
    EXPECT_EQ(storage_requests(), std::vector<std::string>{"POST v1.0/workspace/W1/storage/root/createfolder name=p"});
    EXPECT_TRUE(processor->wake->try_wait());

    // With `p` bound, job 1 can name its parent, and once `c` is bound in turn, job 2 can name its
    // destination. The list holds three requests in all, which shows that the deferrals sent
    // nothing.
    settle();
    const std::string p = one("SELECT server_folder_id FROM workspace_folders WHERE folder_id = 'temp_p'");
    const std::string c = one("SELECT server_folder_id FROM workspace_folders WHERE folder_id = 'temp_c'");
    EXPECT_EQ(storage_requests(), (std::vector<std::string>{"POST v1.0/workspace/W1/storage/root/createfolder name=p",
                                                            "POST v1.0/workspace/W1/storage/" + p + "/createfolder name=c",
                                                            "POST v1.0/workspace/W1/storage/N1/move parent=" + c}));
    // The temporary id is also replaced in the stored payload, not only in the request, so the row
    // names the folder as the service knows it.
    EXPECT_EQ(one(fmt::format("SELECT payload_json FROM mutation_jobs WHERE id = {}", move)), move_payload("root", c));
    EXPECT_EQ(remote(), (std::vector<std::string>{"file:x:" + c, "folder:c:" + p, "folder:p:root"}));
}

// Exactly one history row and one event are expected. The row carries both the new and the old
// name, and its share column stays NULL because the node belongs to a workspace.
TEST_F(ProcessorTest, ARenameIsRecordedInTheHistoryOnceAndTheFrontEndTold) {
    add_remote("workspace", "W1", "file", "N1", "x");
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    settle();
    EXPECT_EQ(dump("SELECT direction, status, file_name, old_file_name, operation_type, local_id, node_kind, workspace_id, "
                   "share_id FROM transfer_history"),
              std::vector<std::string>{"upload|completed|y|x|rename|N1|file|W1|<null>"});
    EXPECT_EQ(emitted, std::vector<std::string>{"transfer-history-changed"});
}

TEST_F(ProcessorTest, ATransferSyncsTheDestinationThenTheSource) {
    add_remote("workspace", "W1", "file", "N1", "x");
    job("transfer", "N1", R"({"Transfer":{"dest_container_type":"share","dest_container_id":"S1","dest_parent_id":"root"}})",
        "\"Pending\"", "active", 60s, "file");
    settle();
    // The order is part of the check: the destination is synced before the source. Were it the
    // other way round, the file would be gone from its old place before it turned up in the new
    // one.
    EXPECT_EQ(synced, (std::vector<std::string>{"share/S1", "workspace/W1"}));
    EXPECT_EQ(resyncs.load(), 1);
    EXPECT_EQ(remote("share", "S1").size(), 1u);
}

// ---- Gates ----

TEST_F(ProcessorTest, ANewJobWaitsOutItsQuietPeriodAndARetryItsBackoff) {
    // Three jobs are held by two gates. The first is 2 s old and needs 5 s of quiet, so 3 s
    // remain. The second failed 30 s ago and waits 40 s, so 10 s remain. The third failed 250 s
    // ago and waits 300 s, so 50 s remain.
    add_remote("workspace", "W1", "file", "N1", "x");
    add_remote("workspace", "W1", "file", "N2", "x");
    add_remote("workspace", "W1", "file", "N3", "x");
    job("rename", "N1", rename_payload("x", "a"), "\"Pending\"", "active", 2s, "file");
    // The retry count column stays 0 for both retrying jobs; only the JSON state says 3 and 9. As
    // the two waits differ, the gate must take its count from the state.
    job("rename", "N2", rename_payload("x", "b"), R"({"Retrying":{"last_error":"e","retry_count":3}})", "retrying", 30s, "file");
    job("rename", "N3", rename_payload("x", "c"), R"({"Retrying":{"last_error":"e","retry_count":9}})", "retrying", 250s, "file");
    capture.clear();
    turn();
    // It collects the remaining seconds of each event with this message in the order logged. A
    // missing field shows as -1, so it cannot pass for a real value.
    auto held = [&](const std::string& message) {
        std::vector<std::int64_t> out;
        for (const auto& e : api::testing::events(capture, message)) out.push_back(e.fields.value("remaining_secs", -1));
        return out;
    };
    EXPECT_EQ(held("Mutation job still in debounce period"), std::vector<std::int64_t>{3});
    EXPECT_EQ(held("Mutation job still in backoff"), (std::vector<std::int64_t>{10, 50}));
    EXPECT_TRUE(storage_requests().empty());

    wall->advance(3s);  // exactly 5 s after the first job's change: it goes
    turn();
    EXPECT_EQ(storage_requests(), std::vector<std::string>{"POST v1.0/workspace/W1/storage/N1/update name=a"});
    wall->advance(7s);  // 40 s after the second job's failure
    turn();
    EXPECT_EQ(storage_requests().size(), 2u);
    // The third job is 260 s past its failure by now. Another 290 s puts it at 550 s, well beyond
    // the 300 s it has to wait.
    wall->advance(290s);
    turn();
    EXPECT_EQ(storage_requests().size(), 3u);
}

TEST_F(ProcessorTest, AChangeStampedInTheFutureWaitsUntilItsQuietPeriodHasPassed) {
    add_remote("workspace", "W1", "file", "N1", "x");
    // A stamp 10 s ahead makes the job's age negative. After 14 s the age is 4 s and the job still
    // waits; one second more makes it 5 s and it goes. A negative age taken as a large positive
    // one would send it in the first turn.
    job("rename", "N1", rename_payload("x", "a"), "\"Pending\"", "active", -10s, "file");
    turn();
    wall->advance(14s);
    turn();
    EXPECT_TRUE(storage_requests().empty());
    wall->advance(1s);
    turn();
    EXPECT_EQ(storage_requests().size(), 1u);
}

// Five jobs are due and the third is answered with a rate limit. Three requests have gone out by
// then, and jobs 4 and 5 are left untried because they would run into the same limit. The limited
// job returns to pending with its count at 0.
TEST_F(ProcessorTest, ARateLimitAnswerEndsTheTurnBeforeTheNextJob) {
    for (const char* id : {"N1", "N2", "N3", "N4", "N5"}) {
        add_remote("workspace", "W1", "file", id, "x");
        job("rename", id, rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    }
    fake->script("v1.0/workspace/W1/storage/N3/update", fake::Script::rate_limited(std::nullopt));
    capture.clear();
    turn();
    EXPECT_EQ(storage_requests().size(), 3u);
    EXPECT_TRUE(capture.contains("Rate limited \u2014 pausing mutation dispatch for the rest of this batch"));
    EXPECT_EQ(jobs()[2], "3|\"Pending\"|active|0");
    EXPECT_EQ(jobs()[3], "4|\"Pending\"|active|0");
    settle();
    // The remaining three requests are N3 once more, then N4 and N5, which makes six. N1 and N2
    // are not sent again.
    EXPECT_EQ(storage_requests().size(), 6u);
}

TEST_F(ProcessorTest, NothingRunsWhileTheFullSyncRuns) {
    add_remote("workspace", "W1", "file", "N1", "x");
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    // The flag is set by hand, as no sync runs in this fixture. The job is long past its quiet
    // period, so the flag alone keeps it from being sent.
    state->cadence.sync_running = true;
    capture.clear();
    turn();
    EXPECT_TRUE(capture.contains("MutationProcessor: skipping batch, sync in progress"));
    EXPECT_TRUE(storage_requests().empty());
}

// Held-back jobs do not fill the turn: 25 jobs of a paused workspace, then one other.
TEST_F(ProcessorTest, JobsOfABlockedContainerLetTheOthersRunInTheSameTurn) {
    state->container_state.set_container_paused(state::ContainerKey::workspace("W1"), true);
    for (int i = 0; i < 25; ++i) job("rename", fmt::format("B{}", i), rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    add_remote("workspace", "W2", "file", "N1", "x");
    // This job has the highest id, so it stands behind all the held ones. It must still be reached
    // in the same turn, and the 25 that stay active afterwards are the untouched jobs of W1.
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file", "workspace", "W2");
    turn();
    EXPECT_EQ(storage_requests(), std::vector<std::string>{"POST v1.0/workspace/W2/storage/N1/update name=y"});
    EXPECT_EQ(one("SELECT COUNT(*) FROM mutation_jobs WHERE status_category = 'active'"), "25");
}

// A blocked container is found once a turn: its jobs are not read on batch after batch nor
// logged one by one, however many wait, and another container's job behind them still runs.
TEST_F(ProcessorTest, ABlockedContainerIsPassedOverOnceATurnHoweverManyOfItsJobsWait) {
    // The plan has to exist before the database is opened, because it counts statements on
    // connections opened under it. That is why the test opens a second file instead of using the
    // one from SetUp.
    quilta::testing::DbFaultPlan plan;
    open_state(db::testing::fast_config(), "held.db");  // its connections are watched
    // This follows open_state() for a reason: the call builds a new state, which would know
    // nothing of a pause set earlier.
    state->container_state.set_container_paused(state::ContainerKey::workspace("W1"), true);
    add_remote("workspace", "W2", "file", "N1", "n0");
    std::vector<std::uint64_t> statements;
    int name = 0;
    // The first case opens the pool's connections; the other two compare like with like.
    for (int blocked : {30, 30, 1000}) {
        SCOPED_TRACE(blocked);
        exec("DELETE FROM mutation_jobs");
        // The recursive query inserts all held jobs in one statement, named B1, B2 and so on.
        // Their stamps are plain letters, not times, since these jobs are only there to be passed
        // over.
        exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                         "payload_json, state_json, status_category, created_at, updated_at) "
                         "SELECT 'rename', 'workspace', 'W1', 'file', 'B' || i, '{}', '\"Pending\"', 'active', 'c', 'u' FROM n",
                         blocked, rename_payload("x", "y")));
        // Each pass renames the same file one step further, n0 to n1, n1 to n2, n2 to n3, so each
        // pass asks the service for a real change and expects a request of its own.
        const std::string to = fmt::format("n{}", ++name);
        job("rename", "N1", rename_payload(fmt::format("n{}", name - 1), to), "\"Pending\"", "active", 60s, "file",
            "workspace", "W2");
        fake->clear_requests();
        capture.clear();
        // Counting covers the turn alone. Seeding before it and the queries after it use the same
        // database and would otherwise add to the number.
        plan.count_only();
        turn();
        plan.disarm();
        statements.push_back(plan.statements_seen());
        EXPECT_EQ(storage_requests(), std::vector<std::string>{"POST v1.0/workspace/W2/storage/N1/update name=" + to});
        // A single event is expected for 30 held jobs as for 1,000: the message is logged for the
        // container, not for each job.
        EXPECT_EQ(api::testing::events(capture, "Skipping mutation \u2014 container state blocked").size(), 1u);
        EXPECT_EQ(one("SELECT COUNT(*) FROM mutation_jobs WHERE container_id = 'W1' AND status_category = 'active'"),
                  std::to_string(blocked));
    }
    // The first count is left out because it includes what opening the connections costs. Equality
    // between the other two shows that the number of statements does not grow with the number of
    // held jobs.
    EXPECT_EQ(statements[2], statements[1]) << "a turn reads no more for 1,000 held jobs than for 30";
}

// A turn that ran a full batch is followed by the next at once, not after the regular wait; a
// batch that all came back due unchanged (moves waiting for a folder not yet made) is not.
TEST_F(ProcessorTest, AFullBatchIsFollowedByTheNextTurnAtOnceWhenItMovedTheQueueOn) {
    struct Case {
        const char* name;
        std::function<void(ProcessorTest&)> arrange;
        std::size_t renames, deferred;  // after one regular wait, the clock standing still after it
    };
    const Case cases[] = {
        {"seven renames in batches of three",
         [](ProcessorTest& t) {
             // Seven jobs in batches of three make turns of 3, 3 and 1. The first two are full and
             // moved the queue on, so the next turn starts at once; the third is short, so the
             // task goes back to its regular wait.
             for (int i = 0; i < 7; ++i) {
                 t.add_remote("workspace", "W1", "file", fmt::format("N{}", i), "x");
                 t.job("rename", fmt::format("N{}", i), rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
             }
         },
         7, 0},
        {"three moves into a folder not yet made",
         [](ProcessorTest& t) {
             // The folder has no service id and no creation queued, so all three moves are
             // deferred on every attempt. The batch is full but nothing changed; following it at
             // once would repeat the same three deferrals without end. Exactly three messages show
             // that it ran once.
             t.folder("temp_d", "W1", std::nullopt, "d");
             for (int i = 0; i < 3; ++i) {
                 t.add_remote("workspace", "W1", "file", fmt::format("M{}", i), "x");
                 t.job("move", fmt::format("M{}", i), move_payload("root", "temp_d"), "\"Pending\"", "active", 60s, "file");
             }
         },
         0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM mutation_jobs");
        fake->clear_requests();
        // The size is set before the task starts, so no turn of the running task can see the
        // earlier value.
        processor->config.batch_size = 3;
        c.arrange(*this);
        rt::CancellationToken stop;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // The coroutine gets everything as parameters and captures nothing. The lambda object is a
        // temporary that is gone while the detached task still runs, so a capture would dangle,
        // whereas parameters live in the coroutine's frame.
        rt::spawn_detached(rt::Runtime::global().executor(),
                           [](std::shared_ptr<MutationProcessor> p, rt::CancellationToken t,
                              std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
                               co_await mutation_processor_run(std::move(p), std::move(t));
                               done->store(true);
                           }(processor, stop, ended),
                           "processor under test");
        // The clock may move only once the task sleeps. An advance made earlier would be over
        // before the wait began, and the task would then sleep on with nobody to wake it.
        ASSERT_TRUE(wall->wait_sleeping(5s));
        capture.clear();
        wall->advance(5s);
        ASSERT_TRUE(wall->wait_sleeping(5s)) << "the task waits again once the queue is drained";
        std::size_t renames = 0;
        for (const auto& r : storage_requests()) renames += r.find("/update name=y") != std::string::npos;
        EXPECT_EQ(renames, c.renames);
        EXPECT_EQ(api::testing::events(capture, "Deferring move: destination server_folder_id not yet populated").size(),
                  c.deferred);
        // One timer expiry accounts for all the work above: the further batches were started by
        // the full batch before them, not by another 5 s wait.
        EXPECT_EQ(api::testing::events(capture, "MutationProcessor poll interval").size(), 1u);
        stop.cancel();
        // This waits in real time, up to about 2 s, because the task ends on a thread of the
        // runtime. The step clock stands still here, so the cancellation itself must end the task.
        for (int i = 0; i < 2000 && !ended->load(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(ended->load());
        wall->advance(5s);  // the stopped task's last wait runs out
    }
}

// ---- Order of one node's jobs ----

TEST_F(ProcessorTest, ANodesNewerJobWaitsForAnOlderOneThatHasNotSettled) {
    add_remote("workspace", "W1", "file", "N1", "A");
    // The older rename failed 10 s ago and is still backing off, while the newer one is past its
    // quiet period and could go. Sending C first would let the later retry of B overwrite it, so
    // the newer job is held and B and then C go out.
    job("rename", "N1", rename_payload("A", "B"), R"({"Retrying":{"last_error":"e","retry_count":2}})", "retrying", 10s, "file");
    job("rename", "N1", rename_payload("B", "C"), "\"Pending\"", "active", 60s, "file");
    turn();
    EXPECT_TRUE(storage_requests().empty());
    settle();
    EXPECT_EQ(storage_requests(), (std::vector<std::string>{"POST v1.0/workspace/W1/storage/N1/update name=B",
                                                            "POST v1.0/workspace/W1/storage/N1/update name=C"}));
    EXPECT_EQ(remote(), std::vector<std::string>{"file:C:root"});
}

TEST_F(ProcessorTest, ABatchHoldsTheActiveAndRetryingJobsAfterTheLastOneReadInIdOrder) {
    std::vector<std::int32_t> ids;
    // All eight rows carry the same pending state and differ only in category, so the category
    // decides. Active or retrying are the indexes 0, 1, 3, 5 and 7; paused, pushed and failed rows
    // are passed over.
    for (const char* category : {"active", "retrying", "paused", "active", "pushed", "retrying", "failed", "active"})
        ids.push_back(job("rename", "N1", rename_payload("a", "b"), "\"Pending\"", category, 60s, "file"));
    struct Case {
        std::size_t after;  // index into ids, or none with npos
        std::size_t limit;
        std::vector<std::size_t> expected;  // indexes into ids
    };
    const Case cases[] = {
        {std::string::npos, 3, {0, 1, 3}},
        {std::string::npos, 20, {0, 1, 3, 5, 7}},
        {1, 2, {3, 5}},
        {5, 20, {7}},
        {7, 20, {}},
    };
    for (const auto& c : cases) {
        // The lower bound is exclusive. Row ids start at 1, so 0 means from the beginning. After
        // index 1 with a limit of 2 the result is 3 and 5: index 2 is paused and does not count
        // towards the limit.
        const std::int32_t after = c.after == std::string::npos ? 0 : ids[c.after];
        auto connection = conn();
        auto loaded = load_processable_mutation_jobs(connection, after, c.limit);
        ASSERT_TRUE(loaded) << loaded.error().message;
        std::vector<std::int32_t> got, expected;
        for (const auto& j : *loaded) got.push_back(j.id);
        for (auto i : c.expected) expected.push_back(ids[i]);
        EXPECT_EQ(got, expected) << "after " << after << ", limit " << c.limit;
    }
}

// What counts as settled is pushed or failed. After a 404 the older rename is over for good, so
// the newer one may follow in the same turn; after a 500 it will be tried again, so the newer one
// has to wait behind it.
TEST_F(ProcessorTest, ANodesNewerJobRunsInTheSameTurnOnlyOnceTheOlderOneSettled) {
    struct Case {
        const char* name;
        std::optional<fake::Script> first_answer;  // none: the service applies it
        std::vector<std::string> first_turn;        // N1's renames sent in the first turn
    };
    const Case cases[] = {
        {"pushed", std::nullopt, {"B", "C"}},
        {"failed", fake::Script::answer(fake::FakeResponse::error(404, 1, "gone")), {"B", "C"}},
        {"retrying", fake::Script::answer(fake::FakeResponse::error(500, 1, "busy")), {"B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM mutation_jobs");
        fake->clear_requests();
        add_remote("workspace", "W1", "file", "N1", "A");
        add_remote("workspace", "W1", "file", "N2", "x");
        job("rename", "N1", rename_payload("A", "B"), "\"Pending\"", "active", 60s, "file");
        job("rename", "N1", rename_payload("B", "C"), "\"Pending\"", "active", 60s, "file");
        job("rename", "N2", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
        // The script answers one request only. In the failed case the first rename uses it up and
        // the second meets the normal service.
        if (c.first_answer) fake->script("v1.0/workspace/W1/storage/N1/update", *c.first_answer);
        turn();
        std::vector<std::string> expected;
        for (const auto& name : c.first_turn) expected.push_back("POST v1.0/workspace/W1/storage/N1/update name=" + name);
        // Another node's job is never held up by N1's.
        expected.push_back("POST v1.0/workspace/W1/storage/N2/update name=y");
        EXPECT_EQ(storage_requests(), expected);
    }
}

TEST_F(ProcessorTest, AJobChangedBetweenLoadAndClaimWaitsATurnAndSendsTheNewPayload) {
    add_remote("workspace", "W1", "file", "N1", "A");
    add_remote("workspace", "W1", "file", "N2", "x");
    // N2's job is inserted first and so runs first, while N1's job is already loaded in the same
    // batch. That gap between loading and claiming is what the test needs.
    job("rename", "N2", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    const auto id = job("rename", "N1", rename_payload("A", "B"), "\"Pending\"", "active", 60s, "file");
    // While the first job runs, the user renames N1 again and the queue folds it into the loaded job.
    processor->config.at = [&, done = false](std::string_view point, const MutationJob&) mutable {
        if (point != "answered" || done) return;
        done = true;
        // The clock stands still during the turn, so the new stamp equals the one the row had.
        // Only the payload differs, and the claim must notice that; otherwise the loaded, outdated
        // name B would be sent.
        exec(fmt::format("UPDATE mutation_jobs SET payload_json = '{}', updated_at = '{}' WHERE id = {}",
                         rename_payload("A", "C"), db::rfc3339(wall->wall_now() - 60s), id));
    };
    turn();
    EXPECT_EQ(storage_requests().size(), 1u);
    settle();
    EXPECT_EQ(storage_requests().back(), "POST v1.0/workspace/W1/storage/N1/update name=C");
    // One update in total shows that B never reached the service, neither in the first turn nor
    // later.
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/N1/update"), 1u);
}

// ---- Folders ----

TEST_F(ProcessorTest, AJobOfAFolderNamedByItsTemporaryIdWaitsForItAndThenNamesTheServiceId) {
    folder("temp_a", "W1", std::nullopt, "a");
    // The folder has no service id, so there is nothing the delete could name in a request. The
    // job waits and keeps its temporary id instead of failing.
    const auto del = job("delete", "temp_a", R"({"Delete":{"history_id":null}})");
    turn();
    EXPECT_TRUE(storage_requests().empty());
    EXPECT_EQ(one(fmt::format("SELECT node_id FROM mutation_jobs WHERE id = {}", del)), "temp_a");
    add_remote("workspace", "W1", "folder", "D9", "a");
    // The binding is written by hand where a finished creation would write it. From then on the
    // job can be sent, and its row is rewritten to D9 along with the request.
    exec("UPDATE workspace_folders SET server_folder_id = 'D9' WHERE folder_id = 'temp_a'");
    settle();
    EXPECT_EQ(storage_requests(), std::vector<std::string>{"DELETE v1.0/workspace/W1/storage/D9/delete"});
    EXPECT_EQ(one(fmt::format("SELECT node_id FROM mutation_jobs WHERE id = {}", del)), "D9");
    EXPECT_TRUE(remote().empty());
}

TEST_F(ProcessorTest, AFolderDeletedWhileItsCreationRunsIsDeletedAtTheServiceToo) {
    folder("temp_a", "W1", std::nullopt, "a");
    job("mkdir", "temp_a", mkdir_payload("root", "a", "temp_a"));
    // The row disappears after the job was claimed, too late to keep the creation from running.
    // When the answer comes there is no row to bind, so a delete of the new folder is queued;
    // without it the folder would come back with the next listing. The hook also fires for that
    // delete, where it finds nothing to remove.
    processor->config.at = [&](std::string_view point, const MutationJob&) {
        if (point == "claimed") exec("DELETE FROM workspace_folders WHERE folder_id = 'temp_a'");
    };
    settle();
    EXPECT_TRUE(remote().empty());
    EXPECT_EQ(dump("SELECT mutation_type, state_json FROM mutation_jobs ORDER BY id"),
              (std::vector<std::string>{"mkdir|\"Pushed\"", "delete|\"Pushed\""}));
}

TEST_F(ProcessorTest, AChangeQueuedUnderATemporaryIdNamesTheServiceFolderOnceItIsCreated) {
    folder("temp_a", "W1", std::nullopt, "A");
    job("mkdir", "temp_a", mkdir_payload("root", "A", "temp_a"));
    // Renamed while the creation is on the wire: queued under the temporary id, still quiet.
    processor->config.at = [&](std::string_view point, const MutationJob& j) {
        // The check on the type keeps the hook to the creation; when the rename is claimed later,
        // no further one is queued. An age of 0 s leaves the rename inside its quiet period, so
        // the first turn ends without sending it.
        if (point == "claimed" && j.mutation_type == "mkdir")
            job("rename", "temp_a", rename_payload("A", "Renamed"), "\"Pending\"", "active", 0s);
    };
    turn();
    const std::string server = one("SELECT server_folder_id FROM workspace_folders WHERE folder_id = 'temp_a'");
    // The creation must have bound its id in this one turn, or the lookups below would search for
    // a folder called "<null>".
    ASSERT_NE(server, "<null>");
    {
        // What a listing of the container meets: the folder by the service's id, with its rename.
        auto c = conn();
        // The pending set and the guard are both asked by the service's id, though the rename was
        // queued under the temporary one. If the job still carried the old id, both would find
        // nothing, and a listing that still says "A" would be free to undo the local name.
        auto set = load_pending_set(c, "workspace", "W1");
        ASSERT_TRUE(set) << set.error().message;
        const auto* entry = set->entry_for(server);
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->rename_move(), nullptr);
        EXPECT_EQ(entry->rename_move()->new_name, "Renamed");
        auto guard = db::has_pending_rename_move_jobs(c, "workspace", "W1", server);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(*guard);
    }
    settle();
    EXPECT_EQ(remote(), std::vector<std::string>{"folder:Renamed:root"});
}

// The service answers a new "New folder" with the folder made here earlier whose rename to
// "Projects" has not reached it: the two stay two.
TEST_F(ProcessorTest, AFolderWhoseRenameWaitsIsNotTakenOverByANewFolderOfItsOldName) {
    // The service still has DX as "New folder", while the local row bound to DX already says
    // "Projects". A creation of "New folder" is then answered with DX, although that folder
    // belongs to temp_1.
    add_remote("workspace", "W1", "folder", "DX", "New folder");
    folder("temp_1", "W1", "DX", "Projects");
    job("rename", "DX", rename_payload("New folder", "Projects"));
    folder("temp_2", "W1", std::nullopt, "New folder");
    job("mkdir", "temp_2", mkdir_payload("root", "New folder", "temp_2"));
    // The 500 on the first try keeps the rename waiting when the creation comes up behind it,
    // which is the situation the test is after. The second try meets the normal service.
    fake->script("v1.0/workspace/W1/storage/DX/update", fake::Script::answer(fake::FakeResponse::error(500, 1, "busy")));
    settle();
    // Once the rename has gone through, the name is free and the creation gets a folder of its
    // own, D1. Binding DX to temp_2 as well would have left two local rows for one folder at the
    // service.
    EXPECT_EQ(remote(), (std::vector<std::string>{"folder:New folder:root", "folder:Projects:root"}));
    EXPECT_EQ(dump("SELECT folder_id, name, server_folder_id FROM workspace_folders ORDER BY folder_id"),
              (std::vector<std::string>{"temp_1|Projects|DX", "temp_2|New folder|D1"}));
}

// The service answers createfolder with a same-named folder it already has: a folder removed
// here while its creation ran is deleted at the service only when this request made it.
struct RemovedInFlightCase {
    std::string name;
    std::function<void(ProcessorTest&)> service;  // what the service holds before the run
    bool make_again = false;                      // "a" is made here again while the creation runs
    bool delete_refused_once = false;             // ... or only after the first delete meets a 500
    std::vector<std::string> remote;              // W1 afterwards
    std::size_t deletes = 0;                      // delete requests sent
};

class RemovedInFlightTest : public ProcessorTest, public ::testing::WithParamInterface<RemovedInFlightCase> {};

TEST_P(RemovedInFlightTest, OnlyAFolderThisRequestMadeIsDeletedAtTheService) {
    const auto& c = GetParam();
    // An empty function means the service starts out without any folder.
    if (c.service) c.service(*this);
    folder("temp_a", "W1", std::nullopt, "a");
    job("mkdir", "temp_a", mkdir_payload("root", "a", "temp_a"));
    // The second folder has the same name but another temporary id, so it is a new row with a
    // creation of its own, not a return of the first.
    auto make_again = [this] {
        folder("temp_b", "W1", std::nullopt, "a");
        job("mkdir", "temp_b", mkdir_payload("root", "a", "temp_b"));
    };
    // D1 is the id the fake service gives the first folder it makes itself, so the script can be
    // set before the folder exists.
    if (c.delete_refused_once)
        fake->script("v1.0/workspace/W1/storage/D1/delete", fake::Script::answer(fake::FakeResponse::error(500, 1, "busy")));
    processor->config.at = [&](std::string_view point, const MutationJob& j) {
        // The folder's row and the claimed job's own row both go while the request is under way.
        // The answer then finds neither, and the processor has to judge from the answer and the
        // remaining rows whether the folder should be deleted.
        if (point == "claimed" && j.node_id == "temp_a") {
            exec("DELETE FROM mutation_jobs WHERE node_id = 'temp_a'; DELETE FROM workspace_folders WHERE folder_id = 'temp_a'");
            if (c.make_again) make_again();
        }
        // This is the later of the two moments: the delete has been answered with 500 and is about
        // to be retried. The count is 0 only on that first attempt, so the folder is made again
        // just once.
        if (point == "answered" && j.mutation_type == "delete" && c.delete_refused_once && j.retry_count == 0) make_again();
    };
    settle();
    EXPECT_EQ(remote(), c.remote);
    const auto requests = storage_requests();
    // The number of delete requests matters as much as the end result, because deleting a folder
    // and creating it again would leave the same picture in W1.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.starts_with("DELETE"); }),
              static_cast<std::ptrdiff_t>(c.deletes))
        << ::testing::PrintToString(requests);
    // When "a" was made again, its row must be bound to the one folder of that name at the
    // service. The new creation takes over the folder left by the first, so a delete still waiting
    // for that folder must not be sent again.
    if (c.make_again || c.delete_refused_once) {
        std::lock_guard lock(storage->mutex);
        const auto& nodes = storage->container("workspace", "W1").nodes;
        const auto a = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.second.name == "a"; });
        ASSERT_NE(a, nodes.end());
        EXPECT_EQ(one("SELECT server_folder_id FROM workspace_folders WHERE folder_id = 'temp_b'"), a->first);
    }
    // settle() gives up quietly at its limit, so this confirms that the queue really ran dry.
    EXPECT_EQ(one("SELECT COUNT(*) FROM mutation_jobs WHERE status_category IN ('active', 'retrying', 'paused')"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovedInFlightTest,
    ::testing::Values(
        RemovedInFlightCase{"ASameNamedFolderWithAFileMadeElsewhere",
                            [](ProcessorTest& t) {
                                t.add_remote("workspace", "W1", "folder", "DX", "a");
                                // The file shows what is at stake: deleting DX because its name
                                // matches would take away content that this request never made.
                                t.add_remote("workspace", "W1", "file", "F1", "report.pdf", "DX");
                            },
                            false, false, {"file:report.pdf:DX", "folder:a:root"}, 0},
        RemovedInFlightCase{"AnEmptySameNamedFolderMadeEarlier",
                            [](ProcessorTest& t) { t.add_remote("workspace", "W1", "folder", "DX", "a"); }, false, false,
                            {"folder:a:root"}, 0},
        RemovedInFlightCase{"MadeAgainWhileTheFirstCreationRuns", {}, true, false, {"folder:a:root"}, 0},
        RemovedInFlightCase{"MadeAgainWhileTheDeleteOfTheFirstWaits", {}, false, true, {"folder:a:root"}, 1}),
    [](const auto& info) { return info.param.name; });

// A change the service refuses for good is told: the front end hears of it, the node's history
// says the service's version was kept, and the transfer history shows it failed, not done.
struct RefusedChangeCase {
    // The arranging function returns the job's id, since the failed row and the history entry are
    // both looked up by it.
    std::string name;
    std::function<std::int32_t(ProcessorTest&)> arrange;  // the job
    std::string path;                                     // the refused endpoint
    std::string note;                                     // of the node's history entry
    std::vector<std::string> transfers;                   // operation|status|file_name|error_message
};

class RefusedChangeTest : public ProcessorTest, public ::testing::WithParamInterface<RefusedChangeCase> {};

// A 403 with this code is final, so the job fails on its first answer. Three traces follow: an
// event for the front end, one entry in the node's history that names the job, and the outcome in
// the transfer history.
TEST_P(RefusedChangeTest, IsToldAndItsHistorySaysItFailed) {
    const auto& c = GetParam();
    const auto id = c.arrange(*this);
    fake->script(c.path, fake::Script::answer(fake::FakeResponse::error(403, 1, "Not allowed")));
    settle();
    EXPECT_EQ(one(fmt::format("SELECT status_category FROM mutation_jobs WHERE id = {}", id)), "failed");
    {
        std::lock_guard lock(mutex);
        // The test searches for the event rather than comparing the whole list, because a change
        // of the transfer history may announce itself as well.
        EXPECT_NE(std::find(emitted.begin(), emitted.end(), "sync-status-changed"), emitted.end());
    }
    // The entry is found by the service's id N1 in each case, also for the folder whose local row
    // is called F1. Comparing all rows shows there is just one.
    EXPECT_EQ(dump("SELECT change_type, json_extract(change_data, '$.resolution'), json_extract(change_data, '$.note'), "
                   "json_extract(change_data, '$.mutation_job_id') FROM file_history WHERE local_id = 'N1'"),
              std::vector<std::string>{fmt::format("8|kept_remote|{}|{}", c.note, id)});
    EXPECT_EQ(dump("SELECT operation_type, status, file_name, error_message FROM transfer_history ORDER BY id"), c.transfers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedChangeTest,
    ::testing::Values(
        RefusedChangeCase{"Rename",
                          [](ProcessorTest& t) {
                              t.add_remote("workspace", "W1", "file", "N1", "x");
                              return t.job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
                          },
                          "v1.0/workspace/W1/storage/N1/update", "Rename failed: API error 1: Not allowed",
                          {"rename|failed|y|API error 1: Not allowed"}},
        RefusedChangeCase{"MoveOfAFolder",
                          [](ProcessorTest& t) {
                              t.add_remote("workspace", "W1", "folder", "D1", "d");
                              t.add_remote("workspace", "W1", "folder", "N1", "x");
                              // A move's payload holds only the two parents and no name. The row
                              // F1, bound to N1, supplies a local record with the name `x` that
                              // the transfer history is expected to show.
                              t.folder("F1", "W1", "N1", "x");
                              return t.job("move", "N1", move_payload("root", "D1"));
                          },
                          "v1.0/workspace/W1/storage/N1/move", "Move failed: API error 1: Not allowed",
                          {"move|failed|x|API error 1: Not allowed"}},
        // The delete's own row, written when the user deleted it, is the one that says so.
        RefusedChangeCase{"DeleteWithItsHistoryRow",
                          [](ProcessorTest& t) {
                              t.add_remote("workspace", "W1", "file", "N1", "x");
                              // This is the first row of a new database, so it gets id 1, the
                              // number the delete's payload gives as its history id. The failure
                              // must turn this row from completed to failed and add no second one.
                              t.exec("INSERT INTO transfer_history (direction, status, file_name, workspace_id, operation_type, "
                                     "created_at, updated_at) VALUES ('upload', 'completed', 'x', 'W1', 'delete', 'c', 'u')");
                              return t.job("delete", "N1", R"({"Delete":{"history_id":1}})", "\"Pending\"", "active", 60s,
                                           "file");
                          },
                          "v1.0/workspace/W1/storage/N1/delete", "Delete failed: API error 1: Not allowed",
                          {"delete|failed|x|API error 1: Not allowed"}}),
    [](const auto& info) { return info.param.name; });

// ---- Failures ----

struct FailureCase {
    std::string name;
    // Each script answers one request. When the list is used up the service answers normally, so a
    // case with one script and two requests is a failure followed by a success.
    std::vector<fake::Script> scripts;  // for the job's path, in order
    RefreshOutcome refresh = RefreshOutcome::Refreshed;
    std::string state_prefix;  // of the end state
    std::string category;
    int retry_count = 0;
    std::size_t requests = 0;
    std::optional<std::string> billing;  // the workspace's billing entry
};

// The HTTP status and the code in the body are given separately, because the outcome depends on
// both: a 403 fails with code 1 and is retried with code 10507.
fake::Script error_answer(int status, std::int64_t code, const std::string& text = "refused") {
    return fake::Script::answer(fake::FakeResponse::error(status, code, text));
}

class FailureTest : public ProcessorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EveryKindOfFailureEndsWhereItShould) {
    const auto& c = GetParam();
    // The refresh service reads this when it is called, so it has to be set before the first turn.
    refresh_outcome = c.refresh;
    add_remote("workspace", "W1", "file", "N1", "x");
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    for (const auto& s : c.scripts) fake->script("v1.0/workspace/W1/storage/N1/update", s);
    settle();
    const auto row = jobs().at(0);
    // The row begins with its id and a bar, "1|", so the state starts at position 2. Only a prefix
    // is compared, which lets a case leave the wording of the reason open.
    EXPECT_EQ(row.substr(2, c.state_prefix.size()), c.state_prefix) << row;
    EXPECT_NE(row.find("|" + c.category + "|" + std::to_string(c.retry_count)), std::string::npos) << row;
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/N1/update"), c.requests);
    // Each of these failures is either an answer or a broken connection to a service that was
    // reached. None may be taken for being offline, which would pause the whole queue.
    EXPECT_TRUE(state->connectivity->online.load());
    auto billing = state->container_state.get_billing_error(state::ContainerKey::workspace("W1"));
    EXPECT_EQ(billing ? std::optional(billing->to_json()) : std::nullopt, c.billing);
    // A change the service made is made once, whatever was resent.
    if (c.state_prefix == kPushed) {
        EXPECT_EQ(remote(), std::vector<std::string>{"file:y:root"});
    }
}

// Billing codes fail the job at once and are noted for the workspace, even under a 429. Refused
// tokens and rate limits are resent without raising the count. Broken connections and a plain 500
// are counted; other client errors fail on the first answer. Five 500s in a row mean five requests
// but a count of 4, since the fifth failure ends the job instead of scheduling another retry. Two
// codes go against their status: 10507 is retried despite a 403, and 164299 fails despite a 500.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        FailureCase{"SubscriptionRequired", {error_answer(402, 1688, "Pay")}, {}, "{\"Failed\"", "failed", 0, 1,
                    R"({"kind":"SubscriptionRequired","message":"Pay"})"},
        FailureCase{"UpgradeRequired", {error_answer(402, 1695, "Up")}, {}, "{\"Failed\"", "failed", 0, 1,
                    R"({"kind":"SubscriptionUpgradeRequired","message":"Up"})"},
        FailureCase{"CreditLimitWithA429", {error_answer(429, 1696, "Credits")}, {}, "{\"Failed\"", "failed", 0, 1,
                    R"({"kind":"CreditLimitExceeded","message":"Credits"})"},
        FailureCase{"TokenRefused10008Refreshed", {error_answer(401, 10008)}, RefreshOutcome::Refreshed, kPushed, "pushed", 0, 2},
        FailureCase{"TokenRefused10011AlreadyRefreshed", {error_answer(401, 10011)}, RefreshOutcome::AlreadyRefreshed, kPushed,
                    "pushed", 0, 2},
        FailureCase{"TokenRefusedRefreshImpossible", {error_answer(401, 10008)}, RefreshOutcome::AuthExpired,
                    R"({"Failed":{"reason":"Authentication expired"}})", "failed", 0, 1},
        FailureCase{"TokenRefusedTransientRefreshWithA429", {error_answer(429, 10008)}, RefreshOutcome::Failed, kPushed,
                    "pushed", 0, 2},
        FailureCase{"ResetBeforeTheHead", {fake::Script::fault_of(fake::Fault::ResetBeforeHead)}, {}, kPushed, "pushed", 1, 2},
        FailureCase{"CloseBeforeTheHead", {fake::Script::fault_of(fake::Fault::CloseBeforeHead)}, {}, kPushed, "pushed", 1, 2},
        FailureCase{"BodyCutAfterTheServiceApplied", {fake::Script::fault_of(fake::Fault::TruncateBody)}, {}, kPushed, "pushed",
                    1, 2},
        FailureCase{"RateLimitedWithExpiry", {fake::Script::rate_limited(1'800'000'100)}, {}, kPushed, "pushed", 0, 2},
        FailureCase{"RateLimitedWithoutExpiry", {fake::Script::rate_limited(std::nullopt)}, {}, kPushed, "pushed", 0, 2},
        FailureCase{"RateLimitCode1667", {error_answer(400, 1667)}, {}, kPushed, "pushed", 0, 2},
        FailureCase{"RateLimitCode1671", {error_answer(400, 1671)}, {}, kPushed, "pushed", 0, 2},
        FailureCase{"RateLimitCode10368", {error_answer(400, 10368)}, {}, kPushed, "pushed", 0, 2},
        FailureCase{"BadRequest", {error_answer(400, 1)}, {}, R"({"Failed":{"reason":"API error 1: refused"}})", "failed", 0, 1},
        FailureCase{"NotFound", {error_answer(404, 1)}, {}, "{\"Failed\"", "failed", 0, 1},
        FailureCase{"Unprocessable", {error_answer(422, 1)}, {}, "{\"Failed\"", "failed", 0, 1},
        FailureCase{"ServerErrorFiveTimes", {error_answer(500, 1).repeat(5)}, {},
                    R"({"Failed":{"reason":"Max retries exceeded: API error 1: refused"}})", "failed", 4, 5},
        // A service error whose text reads like a network failure is still the service's answer.
        FailureCase{"GatewayTimedOutIsCounted", {error_answer(500, 1, "Gateway timed out")}, {}, kPushed, "pushed", 1, 2},
        FailureCase{"Code10507With403IsCounted", {error_answer(403, 10507)}, {}, kPushed, "pushed", 1, 2},
        FailureCase{"Code164299With500Fails", {error_answer(500, 164299)}, {}, "{\"Failed\"", "failed", 0, 1}),
    [](const auto& info) { return info.param.name; });

// A cause that persists ends the job, whatever class of requeue it meets: it is sent a bounded
// number of times, and a rate-limit code without a 429 slows every caller down as a 429 does.
struct EndlessCase {
    // `repeat(-1)` in the cases keeps a script in force for every request, so the job never meets
    // a normal answer and only its own limit can end it.
    std::string name;
    fake::Script script;  // every answer of the job's path
    bool stalls = false;  // the answer never comes: the request times out
    bool pauses_dispatch = false;
    std::string reason;  // the start of the failed job's reason
};

class EndlessFailureTest : public ProcessorTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessFailureTest, EndsAsAFailedJobWithItsReason) {
    const auto& c = GetParam();
    // The timeout runs in real time, so it is cut to 100 ms; the case has to sit through it on
    // each of its sends.
    if (c.stalls) install([](api::ApiConfig& a) { a.client.request_timeout = 100ms; });
    add_remote("workspace", "W1", "file", "N1", "x");
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    fake->script("v1.0/workspace/W1/storage/N1/update", c.script);
    turn();
    // After one turn the shared rate limit must be set for the 429 and for code 1667 under a 400
    // alike, and for no other cause. It is this shared state that holds back other callers.
    EXPECT_EQ(api::rate_limit_remaining().has_value(), c.pauses_dispatch);
    // settle() is not enough here, because a timeout marks the service as unreachable and the job
    // would stay paused. The flag is therefore restored before each turn. Forty turns leave ample
    // room for the ten sends expected.
    for (int i = 0; i < 40 && one("SELECT status_category FROM mutation_jobs") != "failed"; ++i) {
        state->connectivity->online = true;  // the monitor's pings get through
        wall->advance(301s);
        clock->advance(301'000ms);
        turn();
    }
    // Requests still held by the service are let go before the test ends, so that none is left
    // hanging into the teardown.
    fake->release_held(true);
    EXPECT_EQ(one("SELECT status_category FROM mutation_jobs"), "failed");
    EXPECT_EQ(one("SELECT json_extract(state_json, '$.Failed.reason') FROM mutation_jobs").substr(0, c.reason.size()), c.reason);
    // Ten sends for each of the causes: the requeues that leave the retry count alone have a bound
    // of their own, or these jobs would circle for good.
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/N1/update"), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EndlessFailureTest,
    ::testing::Values(
        EndlessCase{"RateLimitCodeWithoutA429", error_answer(400, 1667, "slow down").repeat(-1), false, true,
                    "Max retries exceeded: API error 1667: slow down"},
        EndlessCase{"RateLimited429", fake::Script::rate_limited(std::nullopt).repeat(-1), false, true,
                    "Max retries exceeded: "},
        EndlessCase{"TokenRefusedThoughRefreshed", error_answer(401, 10008, "bad token").repeat(-1), false, false,
                    "Max retries exceeded: API error 10008: bad token"},
        EndlessCase{"AlwaysStalled", fake::Script::fault_of(fake::Fault::Hold).repeat(-1), true, false,
                    "Max retries exceeded: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcessorTest, AnUnreachableServicePausesTheJobsAndTheyResumeWhenItIsBack) {
    add_remote("workspace", "W1", "file", "N1", "x");
    add_remote("workspace", "W1", "file", "N2", "x");
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    // Nothing listens where the client now sends: the connection is refused.
    install([](api::ApiConfig& c) { c.api_base_url = fmt::format("http://127.0.0.1:{}/", api::testing::closed_port()); });
    // A refused connection says nothing about the job itself, so the job is paused with its count
    // at 0 and the service is marked as offline.
    turn();
    EXPECT_FALSE(state->connectivity->online.load());
    EXPECT_EQ(jobs(), std::vector<std::string>{"1|\"Paused\"|paused|0"});
    // A job queued while offline is paused by the next turn.
    job("rename", "N2", rename_payload("x", "z"), "\"Pending\"", "active", 60s, "file");
    turn();
    // The second job was never tried, so its state still says pending; only its category became
    // paused. The first job was tried, and both its state and its category say so.
    EXPECT_EQ(jobs()[1], "2|\"Pending\"|paused|0");
    // The monitor restores the flag before the processor's next turn; the mark still takes them up.
    install();
    // The API context points at the fake service again and the flag is back, though the processor
    // took no part in either. It must still remember that it paused jobs, or they would stay
    // paused.
    state->connectivity->online = true;
    settle();
    EXPECT_EQ(jobs(), (std::vector<std::string>{"1|\"Pushed\"|pushed|0", "2|\"Pushed\"|pushed|0"}));
    EXPECT_EQ(remote(), (std::vector<std::string>{"file:y:root", "file:z:root"}));
}

TEST_F(ProcessorTest, AStalledAnswerPausesTheJob) {
    add_remote("workspace", "W1", "file", "N1", "x");
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    install([](api::ApiConfig& c) { c.client.request_timeout = 100ms; });
    // The service takes the request and never answers, so the client runs into its timeout. That
    // is treated like an unreachable service: paused, not counted as a retry.
    fake->script("v1.0/workspace/W1/storage/N1/update", fake::Script::fault_of(fake::Fault::Hold).repeat(-1));
    turn();
    // The scripts go first, so that the resend after the pause meets the normal service instead of
    // being held again.
    fake->clear_scripts();
    fake->release_held(true);
    EXPECT_FALSE(state->connectivity->online.load());
    EXPECT_EQ(jobs(), std::vector<std::string>{"1|\"Paused\"|paused|0"});
    state->connectivity->online = true;
    settle();
    EXPECT_EQ(jobs(), std::vector<std::string>{"1|\"Pushed\"|pushed|0"});
}

TEST_F(ProcessorTest, AFailedFolderCreationFailsTheFolderCreationsBelowIt) {
    folder("temp_a", "W1", std::nullopt, "a");
    folder("temp_b", "temp_a", std::nullopt, "b");
    job("mkdir", "temp_a", mkdir_payload("root", "a", "temp_a"));
    // This creation needs the service id of temp_a, which will never come once the first one is
    // refused. Left alone it would be deferred in every turn, so it is failed with a reason of its
    // own and without a request.
    job("mkdir", "temp_b", mkdir_payload("temp_a", "b", "temp_b"));
    fake->script("v1.0/workspace/W1/storage/root/createfolder", error_answer(400, 1, "Bad name"));
    settle();
    EXPECT_EQ(dump("SELECT state_json FROM mutation_jobs ORDER BY id"),
              (std::vector<std::string>{R"({"Failed":{"reason":"API error 1: Bad name"}})",
                                        R"({"Failed":{"reason":"Ancestor folder could not be created on the server"}})"}));
    EXPECT_TRUE(remote().empty());
}

// ---- Recovery ----

TEST_F(ProcessorTest, RecoveryRequeuesInterruptedJobsAsCountedRetriesAndTakesPausedOnesUp) {
    add_remote("workspace", "W1", "file", "N1", "x");
    add_remote("workspace", "W1", "file", "N2", "x");
    add_remote("workspace", "W1", "file", "N3", "x");
    // This job was running when the program stopped, so its outcome is unknown. It goes back as a
    // retry with its count raised from 0 to 1, which bounds how often a job that keeps being
    // interrupted is resumed.
    job("rename", "N1", rename_payload("x", "a"), "\"Executing\"", "active", 60s, "file");
    // The paused jobs had not failed, so they become active again with count and state unchanged,
    // one still reading pending and the other paused.
    job("rename", "N2", rename_payload("x", "b"), "\"Pending\"", "paused", 60s, "file");
    job("rename", "N3", rename_payload("x", "c"), "\"Paused\"", "paused", 60s, "file");
    // With four retries behind it, this interruption would be the fifth failure. The job is failed
    // instead of requeued and the count stays at 4, the same arithmetic as for five server errors.
    job("rename", "N4", rename_payload("x", "d"), "\"Executing\"", "active", 60s, "file", "workspace", "W1", 4);
    job("rename", "N5", rename_payload("x", "e"), "\"Pushed\"", "pushed", 60s, "file");
    recover_incomplete_mutation_jobs(*processor);
    EXPECT_EQ(jobs(), (std::vector<std::string>{
                          R"(1|{"Retrying":{"last_error":"Interrupted before the outcome was recorded","retry_count":1}}|retrying|1)",
                          "2|\"Pending\"|active|0", "3|\"Paused\"|active|0",
                          R"(4|{"Failed":{"reason":"Max retries exceeded: Interrupted before the outcome was recorded"}}|failed|4)",
                          "5|\"Pushed\"|pushed|0"}));
    settle();
    // N4 and N5 do not exist at the service, and neither job is sent: one has failed for good and
    // the other had been pushed before.
    EXPECT_EQ(remote(), (std::vector<std::string>{"file:a:root", "file:b:root", "file:c:root"}));
}

TEST_F(ProcessorTest, ATransferResentAfterTheServiceMadeItIsSettledAsDone) {
    add_remote("workspace", "W1", "file", "N1", "x");
    // The first run's transfer went through; its outcome was never recorded.
    run(storage::transfer("tok", storage::ContainerRef::workspace("W1"), "N1", "W2", "root"));
    // The job is left as running, which is how an unrecorded outcome looks after a restart.
    // Recovery counts a retry and the transfer is sent again, but N1 is no longer in W1. That must
    // be read as the transfer having been made, not as a failure.
    job("transfer", "N1", R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"W2","dest_parent_id":"root"}})",
        "\"Executing\"", "active", 60s, "file");
    recover_incomplete_mutation_jobs(*processor);
    settle();
    EXPECT_EQ(jobs(), std::vector<std::string>{"1|\"Pushed\"|pushed|1"});
    EXPECT_EQ(remote("workspace", "W2").size(), 1u);
    // The syncs that follow a transfer still have to run, destination first, because the
    // interrupted run had no chance to start them.
    EXPECT_EQ(synced, (std::vector<std::string>{"workspace/W2", "workspace/W1"}));
}

// A move into another workspace carried an edit made as the file left: its upload waits for the
// destination's listing to bind the row it was given there. When the service refuses the transfer
// for good, that binding never comes: the edit goes up as a change of the file at its old place.
TEST_F(ProcessorTest, AnEditCarriedByATransferTheServiceRefusesGoesUpAtTheOldPlace) {
    add_remote("workspace", "W1", "file", "N1", "x");
    const auto transfer = job("transfer", "N1",
                              R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"W2","dest_parent_id":"root"}})",
                              "\"Pending\"", "active", 60s, "file");
    // The row temp_c stands in W2 for the file that was expected to arrive. It is a placeholder:
    // once the transfer is refused, no listing of W2 will ever give it an id of the service.
    exec("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, hash, "
         "hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ('temp_c', 'W2', 'r', 'x', 'W2', '1', 'c', 'm', "
         "3, 'h', 'md5', 'text/plain', 'text', 0, 0, 0)");
    // The upload still points at the placeholder in W2, and as the first upload job of this
    // database it has id 1, which the next statement relies on.
    exec("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, created_at, updated_at) VALUES "
         R"(('x', '/staged/temp_c.tmp', '{"ReplaceInWorkspace":{"workspace_id":"W2","file_id":"temp_c"}}', 'active', 'c', 'u'))");
    // This row ties the upload to its transfer and remembers where the file came from. The refusal
    // uses it to find both the job to redirect and the old place, W1 and N1.
    exec(fmt::format("INSERT INTO carried_changes (upload_job_id, transfer_job_id, source_container_type, source_container_id, "
                     "source_file_id) VALUES (1, {}, 'workspace', 'W1', 'N1')",
                     transfer));
    fake->script("v1.0/workspace/W1/storage/N1/transfer", error_answer(403, 1, "Not allowed here"));
    settle();
    EXPECT_EQ(one("SELECT state_json FROM mutation_jobs"), R"({"Failed":{"reason":"API error 1: Not allowed here"}})");
    // The upload stays active and is only given a new target, so the user's edit is kept. The
    // placeholder row and the tie are removed with it; if they stayed, W2 would show a file that
    // never came.
    EXPECT_EQ(dump("SELECT target_json, status_category FROM upload_jobs"),
              std::vector<std::string>{R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"N1"}}|active)"});
    EXPECT_EQ(one("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_c'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM carried_changes"), "0");
}

TEST_F(ProcessorTest, ACreatedFolderAnswerLackingAFieldCountsAsAFailedCreationAndTheRetryBindsOnce) {
    folder("temp_a", "W1", std::nullopt, "a");
    // Two incomplete answers come first and each counts as a failed creation, hence a count of 2.
    // The third request meets the service itself, which answers with the folder of that name it
    // already has. Binding on a partial answer would have ended the job at the first or second
    // request.
    job("mkdir", "temp_a", mkdir_payload("root", "a", "temp_a"));
    // The service made the folder, but its answer lacks `locked`; then one with `parent` null.
    for (const auto& node : {fake::Json{{"id", "D77"}, {"name", "a"}, {"parent", "root"}, {"version", "1"}, {"created", "c"},
                                        {"modified", "m"}, {"restricted", false}, {"dmca", false}},
                             fake::Json{{"id", "D77"}, {"name", "a"}, {"parent", nullptr}, {"version", "1"}, {"created", "c"},
                                        {"modified", "m"}, {"restricted", false}, {"dmca", false}, {"locked", false}}})
        fake->script("v1.0/workspace/W1/storage/root/createfolder", fake::Script::answer(fake::FakeResponse::ok({{"node", node}})));
    // Scripted answers change nothing at the service, so the folder they speak of is put there by
    // hand, under the same id D77.
    add_remote("workspace", "W1", "folder", "D77", "a");
    settle();
    EXPECT_EQ(jobs(), std::vector<std::string>{"1|\"Pushed\"|pushed|2"});
    EXPECT_EQ(one("SELECT server_folder_id FROM workspace_folders WHERE folder_id = 'temp_a'"), "D77");
    EXPECT_EQ(remote(), std::vector<std::string>{"folder:a:root"});
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/root/createfolder"), 3u);
}

// The task itself, on the step clock: a wake ends the regular wait at once, two wakes during a
// turn end only the next wait, and without a database it waits in 2-second steps.
TEST_F(ProcessorTest, TheTaskWaitsForADatabaseThenTurnsOnWakesAndEveryFiveSeconds) {
    // The pool is taken away before the task starts, so its first look finds no database.
    state->clear_db_pool();
    rt::CancellationToken stop;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    rt::spawn_detached(rt::Runtime::global().executor(),
                       [](std::shared_ptr<MutationProcessor> p, rt::CancellationToken t, std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
                           co_await mutation_processor_run(std::move(p), std::move(t));
                           done->store(true);
                       }(processor, stop, ended),
                       "processor under test");
    ASSERT_TRUE(wall->wait_sleeping(2s));
    EXPECT_TRUE(capture.contains("MutationProcessor waiting for DB pool..."));
    // Recovery reads and rewrites job rows, so it must not have been reported before there is a
    // database to do it on.
    EXPECT_FALSE(capture.contains("MutationProcessor: recovering incomplete jobs from previous run"));
    // The pool is back before the clock moves, so the check after this 2 s step finds it. The task
    // then recovers the interrupted jobs and goes over to its 5 s wait.
    state->set_db_pool(*pool);
    wall->advance(2s);
    ASSERT_TRUE(wall->wait_sleeping(5s));
    EXPECT_TRUE(capture.contains("MutationProcessor: recovering incomplete jobs from previous run"));

    add_remote("workspace", "W1", "file", "N1", "x");
    job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    processor->wake->notify();
    processor->wake->notify();
    ASSERT_TRUE(wall->wait_sleeping(5s));
    // The turn runs on the runtime's threads, so the request is awaited in real time for up to
    // about 2 s. The step clock has not moved since the wake, so the wake alone set this turn off.
    for (int i = 0; i < 2000 && fake->count("v1.0/workspace/W1/storage/N1/update") == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(fake->count("v1.0/workspace/W1/storage/N1/update"), 1u);
    ASSERT_TRUE(wall->wait_sleeping(5s));
    // Both wakes were spent on one wait: the next one lasts its full 5 seconds.
    const auto woken = api::testing::events(capture, "MutationProcessor woken by notify").size();
    // Had the second signal been kept for later, the task would have been woken again at once and
    // a second event would have been logged.
    EXPECT_EQ(woken, 1u);
    stop.cancel();
    // The clock is not advanced after the cancellation, so the task must leave its 5 s wait
    // because of the cancellation and not because the time ran out.
    for (int i = 0; i < 2000 && !ended->load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ended->load());
    EXPECT_TRUE(capture.contains("MutationProcessor stopping"));
}

TEST_F(ProcessorTest, FolderReferencesResolveFromTheTableOfTheJobsContainerKind) {
    // One folder has no service id and the other is bound to D5, which gives the two good outcomes
    // of a lookup: wait, or use this id.
    folder("temp_new", "W1", std::nullopt);
    folder("temp_made", "W1", std::string("D5"));
    exec("INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, restricted, "
         "dmca, locked, server_folder_id) VALUES ('temp_sh', 'S1', 'r', 'n', 'S1', '1', 'c', 'm', 0, 0, 0, 'D6')");
    struct Case {
        std::string type, folder, expected;
    };
    // "root" is accepted before the container kind is looked at, so even a nonsense kind resolves
    // it. The container's own id also means the root. Other names are matched exactly: "Root" is
    // looked up as a folder and not found, and a kind with a trailing space is unknown.
    for (const auto& c : std::vector<Case>{{"workspace", "root", "root"},
                                           {"nonsense", "root", "root"},
                                           {"workspace", "W1", "root"},
                                           {"workspace", "temp_new", "<none>"},
                                           {"workspace", "temp_made", "D5"},
                                           {"share", "temp_sh", "D6"},
                                           {"workspace", "temp_sh", "error: Parent folder row not found for temp_sh"},
                                           {"workspace", "Root", "error: Parent folder row not found for Root"},
                                           {"workspace ", "temp_new", "error: Unknown container type: workspace "}}) {
        // The container id passed is W1 throughout, even for the share folder that belongs to S1,
        // and it still resolves to D6. The kind picks the table, and the folder id alone finds the
        // row.
        auto r = resolve_server_folder_id(processor->app, c.type, "W1", c.folder);
        const std::string got = !r ? "error: " + r.error().message : (*r ? **r : "<none>");
        EXPECT_EQ(got, c.expected) << c.type << " " << c.folder;
    }
    state->clear_db_pool();
    auto none = resolve_server_folder_id(processor->app, "share", "W1", "temp_sh");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No DB connection for mkdir parent resolve");
    // The root needs no lookup, so it resolves even while there is no database, unlike the folder
    // just before.
    EXPECT_TRUE(resolve_server_folder_id(processor->app, "share", "W1", "root"));
}

TEST_F(ProcessorTest, FailuresAreSortedByWhatTheyCarryNotByHowTheirTextReads) {
    // Builds a failure as the service's own answer, with a code and, where given, an HTTP status.
    // The cases made from plain text carry neither.
    auto service = [](std::int64_t code, std::optional<std::uint16_t> status, std::string text = "t") {
        return api::GeneralError::from_api(api::ZorvApiError{api::ApiError{code, std::move(text), {}, {}}, status});
    };
    struct Case {
        std::string name;
        api::GeneralError failure;
        int max_retries;
        std::string state;
        bool online;
    };
    // "os error 111" in a plain text pauses the job and marks the service offline, while
    // "CONNECTION REFUSED" in capitals is just a counted retry. Code 1696 fails the job even under
    // a 429, whereas an unlisted code under a 429 goes back to pending uncounted. 408 is the
    // client error here that gets another try; 409 does not. With one try allowed, the first
    // failure is the last.
    const std::vector<Case> cases{
        {"plain os error 111", api::GeneralError("send: os error 111"), 5, "\"Paused\"|paused|0", false},
        {"capital letters", api::GeneralError("CONNECTION REFUSED"), 5,
         R"({"Retrying":{"last_error":"CONNECTION REFUSED","retry_count":1}}|retrying|1)", true},
        {"billing over 429", service(1696, 429, "No credits"), 5, R"({"Failed":{"reason":"API error 1696: No credits"}}|failed|0)",
         true},
        {"429 without a code of its own", service(7, 429), 5, "\"Pending\"|active|0", true},
        // The service timed out waiting for the request: a later try may deliver it.
        {"408 request timeout", service(7, 408, "Request Timeout"), 5,
         R"({"Retrying":{"last_error":"API error 7: Request Timeout","retry_count":1}}|retrying|1)", true},
        {"another 4xx", service(7, 409, "Conflict"), 5, R"({"Failed":{"reason":"API error 7: Conflict"}}|failed|0)", true},
        {"one try allowed", service(1, 500), 1, R"({"Failed":{"reason":"Max retries exceeded: API error 1: t"}}|failed|0)", true},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM mutation_jobs");
        // The first case leaves the flag off, so it is set again; otherwise the later cases would
        // report a state that is not theirs.
        state->connectivity->online = true;
        const auto id = job("rename", "N1", rename_payload("x", "y"), "\"Executing\"");
        exec(fmt::format("UPDATE mutation_jobs SET max_retries = {} WHERE id = {}", c.max_retries, id));
        auto c2 = conn();
        auto loaded = db::load_mutation_job_by_id(c2, id);
        // The connection goes back to the pool before the handler runs, so the handler does not
        // have to compete with the test for one.
        c2.release();
        ASSERT_TRUE(loaded && *loaded);
        run(handle_mutation_error(*processor, **loaded, c.failure));
        EXPECT_EQ(one("SELECT state_json, status_category, retry_count FROM mutation_jobs"), c.state) << c.name;
        EXPECT_EQ(state->connectivity->online.load(), c.online) << c.name;
    }
    // The billing error outlasts the cases that came after it: a failure of another kind, or a
    // later one in the same container, does not clear it.
    EXPECT_EQ(state->container_state.get_billing_error(state::ContainerKey::workspace("W1"))->message, "No credits");
}

// A logout and another user's login while a turn waits on the service: the failure that answer
// brings is written nowhere, least of all into the next user's job of the same id.
TEST_F(ProcessorTest, ATurnOutlivingItsLoginWritesNothingIntoTheNextUsersDatabase) {
    add_remote("workspace", "W1", "file", "N1", "x");
    const auto id = job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
    // The answer is a 500 that the service holds back until told otherwise. Its kind would
    // normally be written to the job as a counted retry, so a write to the wrong database would be
    // visible.
    auto held = error_answer(500, 500, "Internal error");
    held.fault = fake::Fault::Hold;
    fake->script("v1.0/workspace/W1/storage/N1/update", held);
    auto next_user = db::init_database(dir.path / "next_user.db", db::testing::fast_config());
    ASSERT_TRUE(next_user) << next_user.error().message;
    auto next_conn = next_user->get();
    ASSERT_TRUE(next_conn);
    // The next user's job gets the same id on purpose. An update by id alone would find a row
    // there and change a job that has nothing to do with the failure.
    insert_pending_job_with_id(*next_conn, id, "move", "file", "N9", move_payload("D1", "D2"));
    // The turn blocks until its answer comes, so it runs on a thread of its own while the test
    // swaps the database underneath it.
    std::thread running([&] { turn(); });
    // The swap must wait until the request has reached the service. Only then has the turn claimed
    // its job in the first user's database and is surely waiting for the answer.
    for (int i = 0; i < 5000 && fake->held() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(fake->held(), 1u);
    state->clear_db_pool();
    state->set_db_pool(*next_user);
    fake->release_held();
    running.join();
    // The check reads through the connection opened before the swap, straight from the next user's
    // file. The single row must still be pending and active with a count of 0, and no second row
    // may have been added.
    SQLite::Statement q(next_conn->db(), "SELECT id, state_json, status_category, retry_count FROM mutation_jobs");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(fmt::format("{}|{}|{}|{}", q.getColumn(0).getInt(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                          q.getColumn(3).getInt()),
              fmt::format("{}|\"Pending\"|active|0", id));
    EXPECT_FALSE(q.executeStep());
}

}  // namespace
}  // namespace quilta::mutations::testing
