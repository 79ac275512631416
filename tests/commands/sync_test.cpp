// The sync status, Synchronize, Pause, Continue, dropping every unfinished upload, and the three
// health reports, through the dispatcher on a real database.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "base/timers.hpp"
#include "db/helpers/container_sync_health.hpp"
#include "tests/commands/commands_world.hpp"

namespace quilta::commands::testing {
namespace {

namespace fs = std::filesystem;

// State of a job part way through its chunks. The status category is a separate column, so tests
// pair this state with active, paused or failed as they need.
constexpr const char* kUploading2 = R"({"Uploading":{"next_chunk_order":2}})";

// The tests seed jobs, history and mutations as rows, set the cadence and connectivity flags
// directly, and read the result through the commands. Time comes from the fixture's clock and
// spawned work waits on timer_io, so ages are exact and a task runs when the test lets it.
class SyncCommandsTest : public CommandsWorld {
protected:
    // Returns the raw JSON text, so comparisons cover key order and value types as well as the
    // numbers.
    std::string status() {
        auto r = call("get_sync_status");
        EXPECT_TRUE(r.ok) << r.text;
        return r.text;
    }
    // Age is measured back from the fixture's clock, and both timestamps get the same value, so a
    // row falls inside or outside a window whichever column is read.
    void download(std::chrono::seconds ago, const std::string& status = "completed", const std::string& direction = "download") {
        const auto stamp = db::micros_z(clock->wall_now() - ago);
        sql(fmt::format("INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at) "
                        "VALUES ({}, {}, 'f', {}, {})",
                        q(direction), q(status), q(stamp), q(stamp)));
    }
    // The category is all that varies. 'c' and 'u' are not timestamps, so these rows suit the
    // tests as long as the pending count does not read their times. The doubled braces reach SQL
    // as an empty JSON object.
    void mutation(const std::string& category) {
        sql(fmt::format("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                        "payload_json, status_category, created_at, updated_at) VALUES ('Mkdir', 'workspace', 'W1', "
                        "'folder', 'temp_1', '{{}}', {}, 'c', 'u')",
                        q(category)));
    }
    // Builds the whole expected answer, with its keys in the order the command writes them. Adding
    // a field to the status means changing this one place.
    static std::string syncing(int processing, int uploading, int total, int completed, bool active, int recent, int mutations) {
        return fmt::format(R"({{"Syncing":{{"processing_count":{},"uploading_count":{},"total_chunks":{},"completed_chunks":{},)"
                           R"("downloading_active":{},"recently_downloaded":{},"pending_mutations":{}}}}})",
                           processing, uploading, total, completed, active, recent, mutations);
    }
};

// The cases fix the precedence: offline beats paused, paused beats a running pass, and the counts
// matter after that. Logged out, a running pass still reads as Syncing, with zeros because there
// is no database to count in.
TEST_F(SyncCommandsTest, StatusFlagsDecideBeforeAnyCount) {
    // This job would make every logged-in answer Syncing if counts were looked at first. It shows
    // up in the last case alone, as one processing job.
    upload_job("\"Pending\"", "active");
    struct Case {
        bool online, paused, running, logged_in;
        std::string expected;
    } cases[] = {
        {false, true, true, true, R"("Offline")"},
        {true, true, true, true, R"("Paused")"},
        {true, false, false, false, R"("Connected")"},
        {true, false, true, false, syncing(0, 0, 0, 0, false, 0, 0)},
        {true, false, false, true, syncing(1, 0, 0, 0, false, 0, 0)},
    };
    for (const auto& c : cases) {
        app->connectivity->online = c.online;
        app->cadence.sync_paused_by_user = c.paused;
        app->cadence.sync_running = c.running;
        // Being logged in means having a database pool in this test. The auth session plays no
        // part in it.
        if (!c.logged_in) app->clear_db_pool();
        EXPECT_EQ(status(), c.expected) << c.online << c.paused << c.running << c.logged_in;
        if (!c.logged_in) {
            // Opens the same file again, so the pending job is still there for the next case.
            auto pool = db::DbPool::build(dir.path / "sync_v1.db", pool_config());
            ASSERT_TRUE(pool);
            app->set_db_pool(std::move(*pool));
        }
    }
}

TEST_F(SyncCommandsTest, UploadPhasesFollowTheHeldStateAndChunksCountOnlyForUploadingJobs) {
    // A retrying job counts by the phase it will resume from, here Uploading, so it adds its 4
    // chunks, 1 of them done.
    const int retrying = upload_job(R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":2}},"retry_count":1,"last_error":"x"}})",
                                    "retrying");
    chunks(retrying, 4, 1);
    const int hashing = upload_job(R"({"Paused":{"resume_from":"Hashing"}})", "active");
    chunks(hashing, 3, 3);  // not uploading: its chunks stay out
    // A state that cannot be parsed counts as processing; the job is not lost from the status.
    upload_job("not json", "active");
    // Finishing counts as uploading and brings its 2 finished chunks with it.
    const int finishing = upload_job("\"Finishing\"", "active");
    chunks(finishing, 2, 2);
    const int held = upload_job(kUploading2, "paused");  // paused by the user: counted nowhere
    chunks(held, 5, 5);
    upload_job("\"Completed\"", "completed");
    // Processing: the hashing job and the unreadable one. Uploading: the retrying and the
    // finishing one. Chunks: 4 + 2 = 6 in total, 1 + 2 = 3 completed.
    EXPECT_EQ(status(), syncing(2, 2, 6, 3, false, 0, 0));
}

// Two windows are at work. At 119 s a download is activity and is counted; at 300 s the status is
// Connected, although the wider window still counts the row.
TEST_F(SyncCommandsTest, RecentDownloadsShowAsActivityOnlyWithinTwoMinutes) {
    struct Case {
        int seconds_ago;
        std::string expected;
    } cases[] = {
        {119, syncing(0, 0, 0, 0, true, 1, 0)},
        {300, R"("Connected")"},
    };
    for (const auto& c : cases) {
        // Rows from the previous case would otherwise still be inside the window and spoil the
        // count.
        sql("DELETE FROM transfer_history");
        download(std::chrono::seconds(c.seconds_ago));
        // The next three rows must not count: a failed download, a completed upload, and a
        // completed download older than the wide window.
        download(std::chrono::seconds(1), "failed");
        download(std::chrono::seconds(1), "completed", "upload");
        download(std::chrono::seconds(601));
        EXPECT_EQ(status(), c.expected) << c.seconds_ago;
    }
    auto conn = app->get_db_connection();
    ASSERT_TRUE(conn);
    // Rows of the last case remain here: the download at 300 s is counted, the one at 601 s is
    // not.
    EXPECT_EQ(count_recent_completed_downloads(*conn, clock->wall_now(), kRecentDownloadWindow), 1);
}

// The poll runs every 5 s for as long as the program runs: what its download counts read must not
// grow with the history outside their window.
TEST_F(SyncCommandsTest, TheDownloadCountsReadOnlyTheRowsInTheirWindow) {
    download(std::chrono::seconds(10));
    download(std::chrono::seconds(20));
    download(std::chrono::seconds(30));
    auto conn = app->get_db_connection();
    ASSERT_TRUE(conn);
    // The opcodes the count's statement ran in its last call.
    const auto steps = [&] {
        // Runs the count once, so the figure read below belongs to this call. The check for 3 also
        // shows that the old rows never change the result.
        EXPECT_EQ(count_recent_completed_downloads(*conn, clock->wall_now(), kRecentDownloadWindow), 3);
        // Walks the statements still prepared on this connection, which finds the count because it
        // stays cached after the call. The final argument 1 resets the counter as it is read, so
        // each reading covers one call. The same connection must be used throughout, since
        // prepared statements belong to a connection.
        for (sqlite3_stmt* s = sqlite3_next_stmt(conn->handle(), nullptr); s; s = sqlite3_next_stmt(conn->handle(), s))
            if (std::string_view(sqlite3_sql(s)).find("FROM transfer_history") != std::string_view::npos)
                return sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
        ADD_FAILURE() << "no cached count statement";
        return -1;
    };
    // Completed downloads an hour old, and uploads and failed downloads of the same times.
    const auto old_rows = [&](int from, int to) {
        // One transaction for the whole batch, so thousands of inserts do not each pay for a
        // commit.
        ASSERT_TRUE(conn->exec("BEGIN"));
        for (int i = from; i < to; ++i) {
            // Each row is one second older than the one before, starting an hour back, well
            // outside the window.
            const auto stamp = db::micros_z(clock->wall_now() - std::chrono::hours(1) - std::chrono::seconds(i));
            // Three rows per step: one that matches all but the time, and two that differ in
            // direction or status too. A search that used just one of those columns would still
            // have to read past many of them.
            for (const char* row : {"('download', 'completed', 'f', '{0}', '{0}')", "('upload', 'completed', 'f', '{0}', '{0}')",
                                    "('download', 'failed', 'f', '{0}', '{0}')"})
                ASSERT_TRUE(conn->exec(fmt::format(
                    fmt::runtime(std::string("INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at) VALUES ") + row),
                    stamp)));
        }
        ASSERT_TRUE(conn->exec("COMMIT"));
    };
    // The baseline is taken with old rows already present, so whatever the search spends on
    // meeting the edge of the window is in both readings.
    old_rows(0, 1);
    steps();  // prepares and caches it
    const int alone = steps();
    // Steps 1 to 2,999 with three rows each add 8,997 rows.
    old_rows(1, 3'000);
    // The readings must be equal, not merely close: even one extra row visited would add opcodes.
    EXPECT_EQ(steps(), alone) << "the count read rows outside its window";
}

TEST_F(SyncCommandsTest, OnePendingFolderCreationIsSyncing) {
    // The active mutation alone is enough for Syncing though every other count is zero. The failed
    // one is not pending and adds nothing.
    mutation("active");
    mutation("failed");
    EXPECT_EQ(status(), syncing(0, 0, 0, 0, false, 0, 1));
}

// A change held while the service was out of reach is still the user's change waiting to go:
// counted, and no "Connected" while it waits.
TEST_F(SyncCommandsTest, PausedChangesAreCountedAsPending) {
    mutation("paused");
    EXPECT_EQ(status(), syncing(0, 0, 0, 0, false, 0, 1));
    // Retrying counts as pending and pushed does not, so the two new rows raise the count from 1
    // to 2.
    mutation("retrying");
    mutation("pushed");
    EXPECT_EQ(status(), syncing(0, 0, 0, 0, false, 0, 2));
}

// A failed mutation count must not fail the poll: the status is still answered, with zero for that
// part, and the cause goes to the log.
TEST_F(SyncCommandsTest, AnUnreadableMutationQueueWarnsOnceAndCountsZero) {
    sql("DROP TABLE mutation_jobs");
    capture.clear();
    EXPECT_EQ(status(), R"("Connected")");
    const auto lines = capture.lines();
    // Both texts must be in the same line, so the warning names the command as well as the
    // database's reason.
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("get_sync_status: mutation queue count failed") != std::string::npos &&
               l.find("no such table: mutation_jobs") != std::string::npos;
    });
    EXPECT_EQ(warnings, 1);
}

// Each case has a single obstacle, so the test fixes the message for each but not which wins when
// several apply.
TEST_F(SyncCommandsTest, TriggerRefusesWhileRunningLoggedOutOrPausedAndRecordsNothing) {
    struct Case {
        bool running, logged_in, paused;
        std::string error;
    } cases[] = {
        {true, true, false, "Sync already in progress"},
        {false, false, false, "Not logged in"},
        {false, true, true, "Sync is paused"},
    };
    for (const auto& c : cases) {
        app->cadence.sync_running = c.running;
        app->cadence.sync_paused_by_user = c.paused;
        // Here logging in concerns the auth session; the database pool stays open in all cases.
        if (c.logged_in) log_in();
        else app->clear_auth_session();
        auto r = call("trigger_sync");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error);
        // Runs anything a refused trigger might have queued. Without this, sync_runs would be 0
        // simply because nothing had been given a chance to run.
        timer_io.restart();
        timer_io.poll();
        EXPECT_FALSE(app->cadence.full_walk_requested.load()) << c.error;
        EXPECT_EQ(sync_runs, 0) << c.error;
    }
}

TEST_F(SyncCommandsTest, TriggerRecordsTheFullWalkRequestBeforeTheTaskRuns) {
    std::vector<bool> requested_at_run;
    // The replacement task notes the flag at the moment it runs. If the request were recorded
    // after spawning the pass, a pass that started at once could miss it and skip the full walk.
    control->sync_task = [&]() -> rt::Task<void> {
        requested_at_run.push_back(app->cadence.full_walk_requested.load());
        co_return;
    };
    auto r = call("trigger_sync");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, R"("Sync started")");
    EXPECT_TRUE(requested_at_run.empty());  // spawned, not awaited
    timer_io.run();
    EXPECT_EQ(requested_at_run, std::vector<bool>{true});
    EXPECT_TRUE(events().empty());
}

TEST_F(SyncCommandsTest, PauseHoldsOnlyActiveUploadsAndStopsTheTimerEachTime) {
    // A timer has to exist first, or its absence after the pause would prove nothing.
    ASSERT_TRUE(app->try_insert_timer(base::TimerKind::SyncTimer));
    const int active = upload_job("\"Pending\"", "active");
    const int retrying = upload_job(R"({"Retrying":{"resume_from":"Hashing","retry_count":1,"last_error":"x"}})", "retrying");
    EXPECT_EQ(call("pause_sync").text, "null");
    EXPECT_TRUE(app->cadence.sync_paused_by_user.load());
    EXPECT_FALSE(app->has_timer(base::TimerKind::SyncTimer));
    // Added while already paused and still active, so the second pause has something to hold:
    // pausing again is not a no-op.
    const int later = upload_job("\"Pending\"", "active");
    EXPECT_EQ(call("pause_sync").text, "null");
    // The SQL comparison gives 1 on a match. The retrying job keeps its category, since a pause
    // moves active jobs and no others.
    for (auto [id, category] : {std::pair{active, "paused"}, {retrying, "retrying"}, {later, "paused"}})
        EXPECT_EQ(scalar(fmt::format("SELECT status_category = '{}' FROM upload_jobs WHERE id = {}", category, id)), 1) << id;
    EXPECT_EQ(events(), (std::vector<std::string>{"sync-status-changed null", "sync-status-changed null"}));
    EXPECT_EQ(status(), R"("Paused")");
}

TEST_F(SyncCommandsTest, ContinueRestartsTheTimerAndReleasesTheHeldUploads) {
    upload_job("\"Pending\"", "active");
    upload_job("\"Pending\"", "failed");
    call("pause_sync");
    // Confirms the starting point: the pause held the active job and left the failed one, so the
    // resume has exactly one job to release.
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs WHERE status_category = 'paused'"), 1);
    // Drains any wake from the setup, so the 1 expected below belongs to the resume.
    wakes();
    capture.clear();
    EXPECT_EQ(call("resume_sync").text, "null");
    EXPECT_FALSE(app->cadence.sync_paused_by_user.load());
    EXPECT_TRUE(app->has_timer(base::TimerKind::SyncTimer));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs WHERE status_category = 'active'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs WHERE status_category = 'failed'"), 1);
    EXPECT_EQ(wakes(), 1);
    EXPECT_FALSE(capture.contains("Failed to restart sync timer on resume"));
    // The pause above emitted the same event, so only the last one is looked at here.
    EXPECT_EQ(events().back(), "sync-status-changed null");
}

// Resuming when the timer already runs is not an error to the caller: the refused second timer is
// logged, the answer is still null and the event still goes out.
TEST_F(SyncCommandsTest, ContinueWithoutPauseWarnsThatTheTimerRuns) {
    ASSERT_TRUE(app->try_insert_timer(base::TimerKind::SyncTimer));
    EXPECT_EQ(call("resume_sync").text, "null");
    bool warned = false;
    for (const auto& l : capture.lines())
        warned = warned || (l.find("Failed to restart sync timer on resume") != std::string::npos &&
                            l.find("Timer SyncTimer is already running") != std::string::npos);
    EXPECT_TRUE(warned);
    EXPECT_EQ(events(), std::vector<std::string>{"sync-status-changed null"});
}

TEST_F(SyncCommandsTest, CancelAllUploadsDropsEveryUnfinishedJobWithItsChunksAndCopies) {
    std::vector<fs::path> copies;
    std::vector<int> ids;
    for (const char* category : {"active", "retrying", "paused", "failed"}) {
        copies.push_back(dir.path / (std::string(category) + ".bin"));
        std::ofstream(copies.back()) << "x";
        ids.push_back(upload_job(kUploading2, category, copies.back().string()));
        chunks(ids.back(), 2, 1);
    }
    // A copy that is already gone counts as removed: the job is dropped and no warning is logged.
    upload_job(kUploading2, "active", (dir.path / "already-gone.bin").string());
    // A directory with something in it cannot be removed as a single file, which gives a removal
    // that is certain to fail.
    const fs::path busy = dir.path / "busy";
    fs::create_directories(busy / "inside");
    upload_job(kUploading2, "failed", busy.string());
    const int completed = upload_job("\"Completed\"", "completed", (dir.path / "done.bin").string());
    // A file row with a temp id and no job behind it; the cancel is expected to clear it away as
    // well.
    file("workspace", "temp_orphan", "W1", "W1", "orphan.txt");
    capture.clear();

    auto r = call("cancel_all_uploads");
    EXPECT_TRUE(r.ok) << r.text;
    // Four jobs with copies, one whose copy is gone and one whose copy cannot be removed. The
    // number counts jobs dropped, so a copy left on disk does not lower it.
    EXPECT_EQ(r.text, "6");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT id FROM upload_jobs")), completed);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks"), 0);
    for (const auto& c : copies) EXPECT_FALSE(fs::exists(c)) << c;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_orphan'"), 0);
    int warnings = 0;
    for (const auto& l : capture.lines()) {
        if (l.find("Failed to remove temp file for cancelled upload") == std::string::npos) continue;
        ++warnings;
        // The one warning must name the path that stayed and carry the error, which is what
        // someone needs to clean it up by hand.
        EXPECT_NE(l.find(busy.string()), std::string::npos) << l;
        EXPECT_NE(l.find("\"error\""), std::string::npos) << l;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(capture.contains("Cancelled all uploads"));
    EXPECT_EQ(events(), std::vector<std::string>{"sync-status-changed null"});
}

// A count of zero does not end the command early: the orphan row goes, the event is sent and the
// log line carries count 0.
TEST_F(SyncCommandsTest, CancelAllUploadsWithNothingPendingStillPurgesEmitsAndLogs) {
    upload_job("\"Completed\"", "completed");
    file("workspace", "temp_orphan", "W1", "W1", "orphan.txt");
    capture.clear();
    EXPECT_EQ(call("cancel_all_uploads").text, "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_files"), 0);
    bool logged = false;
    for (const auto& l : capture.lines())
        logged = logged || (l.find("Cancelled all uploads") != std::string::npos && l.find("\"count\":0") != std::string::npos);
    EXPECT_TRUE(logged);
    EXPECT_EQ(events(), std::vector<std::string>{"sync-status-changed null"});
}

TEST_F(SyncCommandsTest, CancelAllUploadsAnswersTheDatabaseErrorAndChangesNothing) {
    const fs::path copy = dir.path / "kept.bin";
    std::ofstream(copy) << "x";
    upload_job("\"Pending\"", "active", copy.string());
    // The trigger aborts the delete. The copy must survive that, so files may be removed only
    // after the rows are gone; otherwise a job that stays would point at a missing file.
    sql("CREATE TRIGGER refuse BEFORE DELETE ON upload_jobs BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    auto r = call("cancel_all_uploads");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "refused by trigger");
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
    EXPECT_TRUE(events().empty());
    app->clear_db_pool();
    EXPECT_EQ(call("cancel_all_uploads").error(), "No database connection");
}

// Every job the user cancels goes, however many there are: the engine's bound-value limit
// (here lowered to 100) is no bound on the cancel.
class CancelPastTheVariableLimitTest : public SyncCommandsTest {
protected:
    // The variable limit is set per connection. With a single one in the pool, the command is
    // bound to get the connection whose limit was lowered.
    db::PoolConfig pool_config() override { return one_connection(); }
};

TEST_F(CancelPastTheVariableLimitTest, CancelsEveryJob) {
    // 150 jobs against a limit of 100: a statement binding one value per job would fail. Both
    // categories are mixed to go through the same path.
    for (int i = 0; i < 150; ++i) upload_job("\"Pending\"", i % 2 ? "active" : "failed");
    {
        // The inner block gives the connection back before the command runs. Held any longer, the
        // pool's one connection would not be free for it.
        auto conn = app->get_db_connection();
        ASSERT_TRUE(conn);
        sqlite3_limit(conn->handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 100);
    }
    auto r = call("cancel_all_uploads");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "150");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 0);
}

// Two stalled polls are still Healthy and the third turns it Degraded. The count is reported as it
// stands, so 40 is not capped.
TEST_F(SyncCommandsTest, FastPathHealthTurnsDegradedAtThreeStalledPolls) {
    for (auto [stalled, expected] : {std::pair{0u, R"("Healthy")"}, {2u, R"("Healthy")"}, {3u, R"({"Degraded":{"stalled_polls":3}})"},
                                     {40u, R"({"Degraded":{"stalled_polls":40}})"}}) {
        app->cadence.stalled_polls = stalled;
        EXPECT_EQ(call("get_fast_path_health").text, expected) << stalled;
    }
}

TEST_F(SyncCommandsTest, ContainerFaultsComeOldestFirstWithNullsKept) {
    {
        auto conn = app->get_db_connection();
        ASSERT_TRUE(conn);
        // Saved with the newer report first, so the ascending ts order of the answer is the
        // command's own. The missing id and name must come out as null.
        db::save_container_sync_faults(*conn, {{"shares", 200, 4, 1, {{"S1", "Deck", "bad title"}}},
                                               {"workspaces", 100, 2, 1, {{std::nullopt, std::nullopt, "missing id"}}}});
    }
    EXPECT_EQ(call("get_container_sync_faults").text,
              R"([{"listing":"workspaces","ts":100,"kept":2,"dropped":1,"rows":[{"id":null,"name":null,"error":"missing id"}]},)"
              R"({"listing":"shares","ts":200,"kept":4,"dropped":1,"rows":[{"id":"S1","name":"Deck","error":"bad title"}]}])");
    // A stored value that does not parse reads as no faults. Having no connection gives the same
    // empty list, where the veto report answers an error.
    sql("UPDATE settings SET value = 'not json' WHERE key = 'container_sync_faults'");
    EXPECT_EQ(call("get_container_sync_faults").text, "[]");
    app->clear_db_pool();
    auto r = call("get_container_sync_faults");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "[]");
}

TEST_F(SyncCommandsTest, StuckVetoesFromFivePassesHighestFirst) {
    // Inserted lowest first. n4 falls just short of five and is left out; n9 comes before n5.
    for (auto [node, count] : {std::pair{"n4", 4}, {"n5", 5}, {"n9", 9}})
        sql(fmt::format("INSERT INTO sweep_vetoes (container_id, node_id, node_name, veto_count, first_vetoed_at, "
                        "last_vetoed_at) VALUES ('W1', '{0}', '{0}.txt', {1}, 'a', 'b')",
                        node, count));
    EXPECT_EQ(call("get_stuck_sweep_vetoes").text,
              R"([{"container_id":"W1","node_id":"n9","node_name":"n9.txt","veto_count":9,"first_vetoed_at":"a","last_vetoed_at":"b"},)"
              R"({"container_id":"W1","node_id":"n5","node_name":"n5.txt","veto_count":5,"first_vetoed_at":"a","last_vetoed_at":"b"}])");
    // A failed query answers an empty list, while having no connection at all is an error. The two
    // must not be merged.
    sql("DROP TABLE sweep_vetoes");
    EXPECT_EQ(call("get_stuck_sweep_vetoes").text, "[]");
    app->clear_db_pool();
    EXPECT_EQ(call("get_stuck_sweep_vetoes").error(), "No database connection");
}

}  // namespace
}  // namespace quilta::commands::testing
