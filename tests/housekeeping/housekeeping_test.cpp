// The housekeeping run on a real database file in WAL mode: stalled downloads, dead upload jobs,
// the staged-copy warning, the prunes (old transfer history among them) and the checkpoint, each step alone and all of them in one
// run, also with any one statement failing.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "db/helpers/db_time.hpp"
#include "db/helpers/settings.hpp"
#include "runtime/runtime.hpp"
#include "sync/housekeeping/mod.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/mutations/mutations_fixture.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/upload/upload_rows.hpp"
#include "upload/retention.hpp"
#include "upload/state.hpp"

namespace quilta::sync::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mutations::testing::lines_with;
using mutations::testing::t0;
using upload::UploadState;
using upload::testing::add_file_row;
using upload::testing::add_upload;

// The JSON text that upload_jobs.state_json holds for a state, so rows are seeded through the
// product's own encoder rather than hand-written text.
std::string state_json(UploadState s) { return upload::upload_state_to_json(s); }
// Wraps a state as the one being retried. Together with paused() it builds nested states, such as
// a paused retry of a finishing job, which the reaper has to look through to find the Finishing
// inside.
UploadState retrying(UploadState inner) { return UploadState{UploadState::Retrying{std::move(inner), 1, "x"}}; }
UploadState paused(UploadState inner) { return UploadState{UploadState::Paused{std::move(inner)}}; }
const UploadState kFinishing{UploadState::Finishing{}};

// The doubled braces are fmt escapes for literal ones: to_workspace("W1") gives
// {"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}}. The ids go in unescaped, so
// they must not contain quotes or backslashes.
std::string to_workspace(const std::string& ws, const std::string& parent = "root") {
    return fmt::format(R"({{"AddToWorkspace":{{"workspace_id":"{}","parent_folder_id":"{}"}}}})", ws, parent);
}
std::string to_share(const std::string& share, const std::string& parent = "root") {
    return fmt::format(R"({{"AddToShare":{{"share_id":"{}","parent_folder_id":"{}"}}}})", share, parent);
}

// Seeds rows straight into the tables the steps work on, with every age counted back from `now`. A
// test that passes a step another time than `now` would shift all the ages it seeded.
class HousekeepingTest : public mutations::testing::MutationsTest {
protected:
    // What the seeded stamps are relative to: the time the step under test is given.
    db::WallTime now = t0;

    // Writes a real file of 7 bytes. The size a job claims is set separately in its file_size
    // column, so a test can pretend to gigabytes without filling the disk.
    std::string staged(const std::string& name) {
        auto p = dir.path / name;
        std::ofstream(p) << "content";
        return p.string();
    }
    // A path in the same directory that is never created here, so a job pointing at it has lost
    // its staged copy.
    std::string gone(const std::string& name) { return (dir.path / name).string(); }

    // Inserts the job through add_upload and then overwrites its state and size. Category and
    // state are independent arguments and nothing here checks that they agree; a caller who needs
    // a consistent job must pass a matching pair.
    std::int32_t upload_job(const std::string& target, const std::string& path, const std::string& category,
                            const std::string& state, std::int64_t size = 12, const std::string& name = "a.txt") {
        const auto id = add_upload(conn().db(), target, path, category, name);
        SQLite::Statement q(conn().db(), "UPDATE upload_jobs SET state_json = ?, file_size = ? WHERE id = ?");
        q.bind(1, state);
        q.bind(2, static_cast<std::int64_t>(size));
        q.bind(3, id);
        q.exec();
        return id;
    }
    // Seeds any transfer, uploads included, since the direction is an argument. Without
    // progress_ago the progress_at column is NULL, which stands for a transfer that never received
    // data.
    void download(const std::string& name, const std::string& direction, const std::string& status,
                  std::chrono::minutes created_ago, std::optional<std::chrono::minutes> progress_ago) {
        // updated_at starts as the dummy text 'u', so a real timestamp found there later proves
        // that the step under test wrote it.
        exec(fmt::format("INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at, progress_at) "
                         "VALUES ('{}', '{}', '{}', '{}', 'u', {})",
                         direction, status, name, db::micros_z(now - created_ago),
                         progress_ago ? "'" + db::micros_z(now - *progress_ago) + "'" : "NULL"));
    }
    // Stores a container row so that the destination check can find the id; the other columns are
    // filler.
    void workspace(const std::string& id) {
        exec(fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
                         "perm_member_manage, intelligence, user_status, org_domain) VALUES ('{0}', 'r', '{0}', '{0}', "
                         "'p', 'p', 0, 'joined', 'acme')",
                         id));
    }
    void share(const std::string& id) {
        exec(fmt::format(
            "INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, share_category, "
            "display_type, share_level, share_type, notify, closed, archived, is_orphaned, download_enabled, "
            "workspace_style, guest_chat_enabled, intelligence, background_image, capabilities, activity_tracking, "
            "comments, event_flow, filesystem, invite, member_visibility, multiplayer, user_status) VALUES ('{}', 'r', "
            "'t', '', 'a', 's', 'c', 'd', 'l', 't', 'n', 0, 0, 0, 1, 0, 0, 0, '', '', '', '', '', '', '', '', '', "
            "'joined')",
            id));
    }
    // deleted_at is the only thing that varies in age; all the tombstones belong to the same
    // container W1.
    void tombstone(const std::string& node, db::WallTime deleted_at) {
        exec(fmt::format("INSERT INTO node_tombstones (container_type, container_id, node_id, node_kind, deleted_at) "
                         "VALUES ('workspace', 'W1', '{}', 'file', '{}')",
                         node, db::micros_z(deleted_at)));
    }
    // Takes any category, not just "failed", so that the prune can be shown to spare the others.
    // The age is set afterwards by rewriting updated_at, the stamp these tests use to make a job
    // old.
    void failed_mutation(const std::string& node, const std::string& category, db::WallTime updated) {
        const auto id = add_job("delete", node, "{}", "\"Pending\"", category, "W1", "workspace", "file");
        exec(fmt::format("UPDATE mutation_jobs SET updated_at = '{}' WHERE id = {}", db::rfc3339(updated), id));
    }
    // One "name|status|error" text per row. Ordering by id gives insertion order, so the expected
    // lists also fix the order in which jobs were retired.
    std::vector<std::string> history() {
        return dump("SELECT file_name, status, error_message FROM transfer_history ORDER BY id");
    }
};

// The half hour counts from the last progress, or from creation when there was none. The pairs at
// 29 and 31 minutes bracket the limit: "flowing" is 10 hours old but had data 29 minutes ago and
// stays, while "stalled" with data 31 minutes ago fails. Uploads and finished rows are left alone
// however old they are.
TEST_F(HousekeepingTest, DownloadsWithoutDataForHalfAnHourAreFailedWithHowTheyStalled) {
    struct Row {
        const char* name;
        const char* direction;
        const char* status;
        std::chrono::minutes created_ago;
        std::optional<std::chrono::minutes> progress_ago;
        const char* expected;  // status|error_message
    };
    const std::vector<Row> rows{
        {"never-started", "download", "in_progress", 31min, {}, "failed|Marked failed: no data received in 30 minutes"},
        {"just-started", "download", "in_progress", 29min, {}, "in_progress|<null>"},
        {"flowing", "download", "in_progress", 600min, 29min, "in_progress|<null>"},
        {"stalled", "download", "in_progress", 600min, 31min,
         "failed|Marked failed: transfer stalled, no data received for 30 minutes"},
        {"upload-idle", "upload", "in_progress", 600min, {}, "in_progress|<null>"},
        {"upload-stalled", "upload", "in_progress", 600min, 31min, "in_progress|<null>"},
        {"done", "download", "completed", 600min, {}, "completed|<null>"},
        {"done-stalled", "download", "completed", 600min, 31min, "completed|<null>"},
    };
    // The ages are taken from `now`, which is t0 in this fixture, the same time the step receives
    // below.
    for (const auto& r : rows) download(r.name, r.direction, r.status, r.created_ago, r.progress_ago);
    log::Capture capture;
    // The return value is the number of rows changed: "never-started" and "stalled".
    EXPECT_EQ(fail_stale_downloads(conn(), t0), 2);
    // IFNULL is needed because joining text with NULL in SQLite gives NULL, which would hide the
    // status of every row without an error message.
    for (const auto& r : rows)
        EXPECT_EQ(text(fmt::format("SELECT status || '|' || IFNULL(error_message, '<null>') FROM transfer_history "
                                   "WHERE file_name = '{}'",
                                   r.name)),
                  r.expected)
            << r.name;
    // DISTINCT collapses both failed rows to a single stamp, so this shows that each of them got
    // the time passed in and none kept its 'u'.
    EXPECT_EQ(dump("SELECT DISTINCT updated_at FROM transfer_history WHERE status = 'failed'"),
              std::vector<std::string>{db::micros_z(t0)});
    auto marked = lines_with(capture, "Marked interrupted download(s) as failed");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_NE(marked[0].find(R"("count":2)"), std::string::npos) << marked[0];

    capture.clear();
    // The step is idempotent: the failed rows are no longer in progress, so a second run changes
    // nothing and logs nothing.
    EXPECT_EQ(fail_stale_downloads(conn(), t0), 0);
    EXPECT_TRUE(capture.lines().empty());
}

// A job finishing has every chunk at the service; the clean-up after placement removes its copy
// before its row. Neither is an upload that can never complete.
TEST_F(HousekeepingTest, JobsWhoseStagedCopyIsGoneAreRetiredUnlessTheyAreFinishing) {
    const UploadState pending{UploadState::Pending{}};
    const UploadState uploading{UploadState::Uploading{3}};
    // One job and whether the reaper should remove it. The name doubles as the file_name by which
    // the row is looked up afterwards.
    struct Case {
        const char* name;
        std::string path;
        const char* category;
        UploadState state;
        bool retired;
    };
    // An empty path counts as a missing copy. Failed jobs are retired like queued ones, but
    // completed ones stay. The last four have no copy either and stay because Finishing is their
    // state, directly or inside Retrying, Paused or both.
    const std::vector<Case> cases{
        {"queued-gone.txt", gone("temp_q1.txt"), "active", pending, true},
        {"queued-empty.txt", "", "active", pending, true},
        {"queued-here.txt", staged("temp_q2.txt"), "active", pending, false},
        {"retrying-upload.txt", gone("temp_q3.txt"), "retrying", retrying(uploading), true},
        {"failed-gone.txt", gone("temp_q4.txt"), "failed", UploadState{UploadState::Failed{"x"}}, true},
        {"completed-gone.txt", gone("temp_q5.txt"), "completed", UploadState{UploadState::Completed{}}, false},
        {"finishing.txt", gone("temp_f1.txt"), "active", kFinishing, false},
        {"retrying-finish.txt", gone("temp_f2.txt"), "retrying", retrying(kFinishing), false},
        {"paused-finish.txt", gone("temp_f3.txt"), "paused", paused(kFinishing), false},
        {"paused-retry-finish.txt", gone("temp_f4.txt"), "paused", paused(retrying(kFinishing)), false},
    };
    for (const auto& c : cases) upload_job(to_workspace("W1"), c.path, c.category, state_json(c.state), 12, c.name);
    // The new files' temporary rows: the retired job's goes with it, the finishing job's stays.
    add_file_row(conn().db(), "workspace_files", "temp_q1", std::nullopt);
    // The row id is the stem of the staged file's name: temp_f1 belongs to the job with
    // temp_f1.txt, as temp_q1 does to the one with temp_q1.txt.
    add_file_row(conn().db(), "workspace_files", "temp_f1", std::nullopt);

    log::Capture capture;
    upload::reap_missing_staged_copies(conn(), t0);
    for (const auto& c : cases)
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM upload_jobs WHERE file_name = '{}'", c.name)), c.retired ? 0 : 1)
            << c.name;
    const std::string reason = "Upload could not complete: its staged copy is no longer on disk";
    // Each retired job leaves one failed history row, so the user still sees what became of the
    // upload. The spared jobs must not appear here.
    EXPECT_EQ(history(), (std::vector<std::string>{"queued-gone.txt|failed|" + reason, "queued-empty.txt|failed|" + reason,
                                                   "retrying-upload.txt|failed|" + reason,
                                                   "failed-gone.txt|failed|" + reason}));
    // Only the finishing job's placeholder is left; temp_q1 went together with its job.
    EXPECT_EQ(dump("SELECT file_id FROM workspace_files"), std::vector<std::string>{"temp_f1"});
    auto retired = lines_with(capture, "Retired upload jobs whose staged file is gone");
    ASSERT_EQ(retired.size(), 1u);
    // One summary line for the whole batch, with the count of the four retired jobs, rather than a
    // line for each.
    EXPECT_NE(retired[0].find(R"("count":4)"), std::string::npos) << retired[0];

    capture.clear();
    // With the jobs gone there is nothing left to match, so a repeated run stays silent.
    upload::reap_missing_staged_copies(conn(), t0);
    EXPECT_TRUE(capture.lines().empty());
}

// Only failed jobs with a readable target are candidates. A queued job to the same missing share
// is left alone, and so is one whose target cannot be parsed, because nothing shows that its
// destination is gone.
TEST_F(HousekeepingTest, FailedJobsWhoseDestinationIsGoneAreRetiredOnceTheContainersAreKnown) {
    const std::string failed = state_json(UploadState{UploadState::Failed{"x"}});
    // The path is kept so that the test can check at the end that retiring the job also deleted
    // its staged file.
    const auto share_copy = staged("temp_s1.txt");
    upload_job(to_share("S-gone"), share_copy, "failed", failed, 12, "into-gone-share.txt");
    // This job has no staged path at all; it must be retired just the same, with no file to
    // delete.
    upload_job(to_workspace("W-gone"), "", "failed", failed, 12, "into-gone-ws.txt");
    upload_job(to_workspace("W1"), staged("temp_w1.txt"), "failed", failed, 12, "into-ws.txt");
    upload_job(to_share("S1"), staged("temp_w2.txt"), "failed", failed, 12, "into-share.txt");
    upload_job(to_share("S-gone"), staged("temp_w3.txt"), "active", state_json(UploadState{UploadState::Pending{}}), 12,
               "queued-into-gone.txt");
    upload_job("not a target", staged("temp_w4.txt"), "failed", failed, 12, "unparsable.txt");
    auto remaining = [&] { return dump("SELECT file_name FROM upload_jobs ORDER BY id"); };
    // The list before the first run, to show that a run against empty container tables removes no
    // job.
    const auto all = remaining();

    // Nothing stored yet: no destination is taken for gone.
    log::Capture capture;
    upload::reap_missing_destinations(conn(), t0);
    EXPECT_EQ(remaining(), all);
    EXPECT_TRUE(capture.lines().empty());

    // One container of each kind now exists, so an id that is in neither table can be taken for
    // gone: S-gone and W-gone are, W1 and S1 are not.
    workspace("W1");
    share("S1");
    upload::reap_missing_destinations(conn(), t0);
    EXPECT_EQ(remaining(), (std::vector<std::string>{"into-ws.txt", "into-share.txt", "queued-into-gone.txt", "unparsable.txt"}));
    // The message names the missing id, whether it was a share or a workspace.
    EXPECT_EQ(history(),
              (std::vector<std::string>{
                  "into-gone-share.txt|failed|Upload could not complete: its destination (S-gone) no longer exists",
                  "into-gone-ws.txt|failed|Upload could not complete: its destination (W-gone) no longer exists"}));
    EXPECT_FALSE(fs::exists(share_copy));
    auto retired = lines_with(capture, "Retired upload jobs whose destination no longer exists");
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_NE(retired[0].find(R"("count":2)"), std::string::npos) << retired[0];
}

// The limit is 2 GiB, 2 * 1024^3 = 2147483648 bytes, and it is inclusive: one byte less gives no
// warning.
TEST_F(HousekeepingTest, StagedCopiesOfTwoGibibytesOrMoreGiveOneWarning) {
    const std::string pending = state_json(UploadState{UploadState::Pending{}});
    struct Case {
        std::int64_t present_bytes;
        bool warned;
    };
    for (const auto& c : {Case{2'147'483'647, false}, Case{2'147'483'648, true}}) {
        SCOPED_TRACE(c.present_bytes);
        // Both rounds share one database, so the jobs of the first must not add to the sum of the
        // second.
        exec("DELETE FROM upload_jobs");
        // Two present copies are split so that only their sum reaches the limit: 2147482648 + 1000
        // = 2147483648. One of them belongs to a paused job, which still occupies disk.
        upload_job(to_workspace("W1"), staged("big1.bin"), "active", pending, c.present_bytes - 1'000);
        upload_job(to_workspace("W1"), staged("big2.bin"), "paused", pending, 1'000);
        // Neither a missing copy nor a completed job's counts towards the bytes.
        upload_job(to_workspace("W1"), gone("gone.bin"), "active", pending, 4'000'000'000);
        // The file exists, but the job is completed. Its 4000000000 bytes would trigger the
        // warning in the first round if they were counted.
        upload_job(to_workspace("W1"), staged("done.bin"), "completed", pending, 4'000'000'000);
        log::Capture capture;
        upload::check_staged_disk_usage(conn());
        auto warned = lines_with(capture, "Staged uploads are using significant disk \u2014 retry or cancel them from Activity");
        ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            // The job count is 3 although only two copies add bytes: the active job with the
            // missing copy is counted as a job, the completed one is not. The megabytes are
            // 2147483648 / 1048576 = 2048.
            EXPECT_NE(warned[0].find(R"("staged_bytes":2147483648,"staged_mb":2048,"jobs":3)"), std::string::npos)
                << warned[0];
        }
    }
}

// Each limit is bracketed from both sides: a failed job is kept at 6 days and pruned at 8, a
// tombstone is kept at 59 minutes and pruned at 61.
TEST_F(HousekeepingTest, OldFailedMutationJobsAndExpiredTombstonesArePruned) {
    failed_mutation("failed-6d", "failed", t0 - 6 * 24h);
    failed_mutation("failed-8d", "failed", t0 - 8 * 24h);
    // Jobs in these categories may still run, so age alone must not remove them, even at 30 days.
    for (const char* category : {"active", "retrying", "paused"})
        failed_mutation(std::string(category) + "-30d", category, t0 - 30 * 24h);
    tombstone("young", t0 - 59min);
    tombstone("old", t0 - 61min);

    log::Capture capture;
    prune_failed_mutation_jobs(conn(), t0);
    prune_expired_tombstones(conn(), t0);
    EXPECT_EQ(dump("SELECT node_id FROM mutation_jobs ORDER BY id"),
              (std::vector<std::string>{"failed-6d", "active-30d", "retrying-30d", "paused-30d"}));
    EXPECT_EQ(dump("SELECT node_id FROM node_tombstones"), std::vector<std::string>{"young"});
    auto jobs = lines_with(capture, "Pruned failed mutation job(s)");
    ASSERT_EQ(jobs.size(), 1u);
    // The two prunes log at different levels: dropped mutation jobs at INFO, expired tombstones
    // only at DEBUG.
    EXPECT_NE(jobs[0].find(R"("level":"INFO")"), std::string::npos) << jobs[0];
    EXPECT_NE(jobs[0].find(R"("count":1)"), std::string::npos) << jobs[0];
    auto tombstones = lines_with(capture, "Pruned expired delete tombstone(s)");
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_NE(tombstones[0].find(R"("level":"DEBUG")"), std::string::npos) << tombstones[0];

    capture.clear();
    prune_failed_mutation_jobs(conn(), t0);
    prune_expired_tombstones(conn(), t0);
    EXPECT_TRUE(capture.lines().empty());
}

// The limit is 48 hours after creation, for uploads and downloads and for completed and failed
// rows alike. The rows one minute to either side of it pin it down.
TEST_F(HousekeepingTest, TransferHistoryOlderThanTwoDaysIsPruned) {
    struct Row {
        const char* name;
        const char* direction;
        const char* status;
        std::chrono::minutes created_ago;
        bool kept;
    };
    const std::vector<Row> rows{
        {"young-download", "download", "completed", 47h + 59min, true},
        {"young-upload", "upload", "failed", 47h + 59min, true},
        {"old-download", "download", "completed", 48h + 1min, false},
        {"old-upload", "upload", "completed", 30 * 24h, false},
        {"old-rename", "download", "failed", 48h + 1min, false},
    };
    for (const auto& r : rows) download(r.name, r.direction, r.status, r.created_ago, std::nullopt);
    log::Capture capture;
    prune_old_transfer_history(conn(), now);
    // Built in seeding order, which is also id order, so it can be compared directly with the
    // query result.
    std::vector<std::string> kept;
    for (const auto& r : rows)
        if (r.kept) kept.push_back(r.name);
    EXPECT_EQ(dump("SELECT file_name FROM transfer_history ORDER BY id"), kept);
    auto pruned = lines_with(capture, "Pruned old transfer history row(s)");
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_NE(pruned[0].find(R"("level":"INFO")"), std::string::npos) << pruned[0];
    EXPECT_NE(pruned[0].find(R"("count":3)"), std::string::npos) << pruned[0];

    capture.clear();
    prune_old_transfer_history(conn(), now);
    EXPECT_TRUE(capture.lines().empty());
}

// Truncating the WAL needs every reader to be off the old frames. The first half holds one there
// on purpose and expects a warning, the second lets it go and expects an empty file and silence.
TEST_F(HousekeepingTest, TheCheckpointTruncatesTheLogOrSaysAReaderBlockedIt) {
    // SQLite names the log after the database file with "-wal" appended.
    const auto wal = fs::path(dir.path / "sync_v1.db-wal");
    // A reader whose snapshot predates the last write holds the log's frames.
    auto reader = pool().get();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->exec("BEGIN"));
    // BEGIN alone is deferred and takes no snapshot; the read transaction starts with this first
    // SELECT. Without it the reader would hold nothing and the checkpoint would succeed.
    ASSERT_TRUE(reader->exec("SELECT COUNT(*) FROM settings"));
    // Written after the reader's snapshot, so the log now has frames newer than what the reader
    // may see.
    exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    // One millisecond of waiting, so the blocked checkpoint gives up at once instead of sitting
    // out the connection's usual timeout.
    sqlite3_busy_timeout(conn().handle(), 1);

    log::Capture capture;
    checkpoint_wal(conn());
    auto blocked = lines_with(capture, "WAL checkpoint blocked \u2014 the WAL was not truncated");
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_NE(blocked[0].find(R"("wal_pages":)"), std::string::npos) << blocked[0];
    // The previous check shows that the field is there; this one shows that its value is not zero,
    // so the warning reports a log that still has pages.
    EXPECT_EQ(blocked[0].find(R"("wal_pages":0)"), std::string::npos) << blocked[0];
    EXPECT_GT(fs::file_size(wal), 0u);

    // Ends the read transaction. The connection stays open, so it was the snapshot that blocked
    // the checkpoint, not the connection.
    ASSERT_TRUE(reader->exec("COMMIT"));
    capture.clear();
    checkpoint_wal(conn());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(fs::file_size(wal), 0u);
}

// One case of every step, in one run.
class HousekeepingRunTest : public HousekeepingTest {
protected:
    // Gives each step something of its own to do, arranged so that no other step does it first.
    // Callers can then tell from done() which single step was missed.
    void seed_one_of_each() {
        download("stalled", "download", "in_progress", 600min, 31min);
        // A failed creation with a finalized twin, and one without.
        exec("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, "
             "modified, restricted, dmca, locked, share_id, server_folder_id) VALUES "
             "('F_twin', 'W1', 'r', 'Docs', 'root', 'v', 'c', 'm', 0, 0, 0, NULL, 'srv-1'), "
             "('temp_tw', 'W1', 'r', 'Docs', 'root', 'v', 'c', 'm', 0, 0, 0, NULL, NULL), "
             "('temp_alone', 'W1', 'r', 'Alone', 'root', 'v', 'c', 'm', 0, 0, 0, NULL, NULL)");
        // Both folders have a failed mkdir job. temp_tw shares workspace, parent and name with the
        // finalized F_twin and can be folded onto it; temp_alone has no such partner and can only
        // be purged.
        add_job("mkdir", "temp_tw", "{}", "\"Pending\"", "failed");
        add_job("mkdir", "temp_alone", "{}", "\"Pending\"", "failed");
        add_file_row(conn().db(), "workspace_files", "temp_orphan_file", std::nullopt);
        // The destination W1 is stored just below, so only the missing copy can retire this job.
        upload_job(to_workspace("W1"), gone("temp_gonecopy.txt"), "active", "\"Pending\"", 12, "gone-copy.txt");
        workspace("W1");
        // The destination step does nothing until this setting says that the first sync is
        // complete.
        ASSERT_TRUE(db::store_setting_value(conn(), db::kInitialSyncCompleteKey, "true"));
        // The reverse of the job above: its copy is on disk, so only the missing workspace can
        // retire it.
        upload_job(to_workspace("W-gone"), staged("temp_dest.txt"), "failed", R"({"Failed":{"reason":"x"}})", 12, "gone-dest.txt");
        // 3000000000 bytes exceed the 2147483648 limit, so the run warns. The job itself must
        // survive, and it has no entry in done().
        upload_job(to_workspace("W1"), staged("big.bin"), "paused", "\"Pending\"", 3'000'000'000, "big.bin");
        failed_mutation("failed-8d", "failed", now - 8 * 24h);
        tombstone("old", now - 61min);
        download("three-days-old", "upload", "completed", 72h, std::nullopt);
    }
    // What each step leaves behind, in step order.
    std::vector<bool> done() {
        // The first entry can still find its row because "stalled" is only 10 hours old and
        // outlives the two-day history prune. Most others check that a row is absent, so they mean
        // something only after seeding. The disk warning and the checkpoint change no row and have
        // no entry.
        return {
            scalar("SELECT COUNT(*) FROM transfer_history WHERE file_name = 'stalled' AND status = 'failed'") == 1,
            scalar("SELECT COUNT(*) FROM workspace_folders WHERE folder_id = 'temp_tw'") == 0,
            scalar("SELECT COUNT(*) FROM workspace_folders WHERE folder_id = 'temp_alone'") == 0,
            scalar("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'temp_orphan_file'") == 0,
            scalar("SELECT COUNT(*) FROM upload_jobs WHERE file_name = 'gone-copy.txt'") == 0,
            scalar("SELECT COUNT(*) FROM upload_jobs WHERE file_name = 'gone-dest.txt'") == 0,
            scalar("SELECT COUNT(*) FROM mutation_jobs WHERE node_id = 'failed-8d'") == 0,
            scalar("SELECT COUNT(*) FROM node_tombstones") == 0,
            scalar("SELECT COUNT(*) FROM transfer_history WHERE file_name = 'three-days-old'") == 0,
        };
    }
    // Returns to an unseeded state between rounds of the fault loop. The settings go too, and
    // seeding then stores the initial-sync flag again. Shares are not listed because seeding adds
    // none.
    void clear_tables() {
        exec("DELETE FROM transfer_history; DELETE FROM workspace_folders; DELETE FROM workspace_files; "
             "DELETE FROM upload_jobs; DELETE FROM mutation_jobs; DELETE FROM node_tombstones; DELETE FROM workspaces; "
             "DELETE FROM settings");
    }
    void SetUp() override {
        HousekeepingTest::SetUp();
        // A full run reads its time from the clock instead of being given one, so the seeded ages
        // must count back from that clock and not from t0.
        now = clock.wall_now();
    }
    // Messages of the three areas a run logs under, in order.
    static std::vector<std::string> run_messages(const log::Capture& capture) {
        std::vector<std::string> out;
        const auto lines = capture.lines();
        const auto messages = capture.messages();
        // Lines and messages run in parallel, so index i is the same record in both. The closing
        // quote in each target makes it match a whole JSON value and not a longer name that starts
        // the same way.
        for (std::size_t i = 0; i < lines.size(); ++i)
            for (const char* target : {"quilta_desktop_lib::housekeeping\"", "quilta_desktop_lib::mutations::temp_id\"",
                                       "quilta_desktop_lib::upload::retention\""})
                if (lines[i].find(target) != std::string::npos) out.push_back(messages[i]);
        return out;
    }
    api::testing::StepClock clock;
};

TEST_F(HousekeepingRunTest, ARunTakesEveryStepInOrder) {
    seed_one_of_each();
    // Debug level is needed to see the quieter messages, such as the one for expired tombstones.
    log::Capture capture(log::Level::Debug);
    run_housekeeping_steps(conn(), clock);
    EXPECT_EQ(done(), std::vector<bool>(9, true));
    // The order matters as much as the content. Folding onto the twin precedes the purge, so
    // temp_tw is joined to F_twin before leftover temporary folders are deleted. A checkpoint that
    // succeeds logs nothing, hence no last entry for it.
    EXPECT_EQ(run_messages(capture), (std::vector<std::string>{
                        "Marked interrupted download(s) as failed",
                        "Reconciled orphaned temp workspace folder onto finalized twin",
                        "Reconciled orphaned temp folders onto finalized twins",
                        "Purging orphaned temp folder rows and their mutation jobs",
                        "Purged orphaned temp folders",
                        "Purging orphaned temp file rows",
                        "Purged orphaned temp files",
                        "Retired upload jobs whose staged file is gone",
                        "Retired upload jobs whose destination no longer exists",
                        "Staged uploads are using significant disk \u2014 retry or cancel them from Activity",
                        "Pruned failed mutation job(s)",
                        "Pruned expired delete tombstone(s)",
                        "Pruned old transfer history row(s)",
                    }));
}

// Before the first complete sync the stored containers are no full picture of the account.
TEST_F(HousekeepingRunTest, TheDestinationStepWaitsForTheInitialSync) {
    // With a workspace stored, the step's own guard against empty container tables does not apply.
    // Only the absent sync flag holds it back here.
    workspace("W1");
    const auto copy = staged("temp_dest.txt");
    upload_job(to_workspace("W-gone"), copy, "failed", R"({"Failed":{"reason":"x"}})", 12, "gone-dest.txt");
    run_housekeeping_steps(conn(), clock);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
    EXPECT_TRUE(fs::exists(copy));

    ASSERT_TRUE(db::store_setting_value(conn(), db::kInitialSyncCompleteKey, "true"));
    // Same data and same call as before; the flag alone makes the difference, and the staged copy
    // now goes with the job.
    run_housekeeping_steps(conn(), clock);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 0);
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(HousekeepingRunTest, WithoutAConnectionNothingHappens) {
    seed_one_of_each();
    auto state = std::make_shared<state::AppState>();  // logged out: no pool
    log::Capture capture;
    // Waits for the coroutine to end, so the checks below see a finished run and not one that has
    // yet to start.
    rt::block_on(run_housekeeping(state));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(done(), std::vector<bool>(9, false));
}

// Adds a fault plan that makes one chosen statement fail during a run.
class HousekeepingFaultTest : public HousekeepingRunTest {
protected:
    // Members are constructed before SetUp is called, so the plan is already in place when the
    // base class sets up the database. Creating it in here after the base call would be too late.
    void SetUp() override {
        HousekeepingRunTest::SetUp();
        exec("PRAGMA synchronous = OFF");  // the loop reseeds and reruns many times; no flush is under test
    }
    quilta::testing::DbFaultPlan plan;  // before the pool opens its connections
};

// Whichever statement fails, the steps after it still run: at most the one step that statement
// belongs to is left undone.
TEST_F(HousekeepingFaultTest, AFailingStatementNeverStopsTheLaterSteps) {
    // Guards against a loop that proves nothing: if no injected fault ever left a step undone, the
    // limit of one below would hold trivially.
    bool some_step_undone = false;
    // Each round fails a later statement. There is no fixed bound, because the loop ends by itself
    // once n lies beyond the last statement of a run and the fault no longer fires.
    for (std::uint64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        clear_tables();
        seed_one_of_each();
        // Armed only around the run, so that neither the seeding before it nor the queries of
        // done() after it can use up the fault.
        plan.arm(n);
        run_housekeeping_steps(conn(), clock);
        plan.disarm();
        const auto effects = done();
        // No fault fired, so this was an undisturbed run and all nine effects must be there. It
        // also shows that the earlier rounds left nothing behind that spoils a later one.
        if (!plan.fired()) {
            EXPECT_EQ(effects, std::vector<bool>(9, true));
            break;
        }
        const auto undone = std::count(effects.begin(), effects.end(), false);
        // Zero is allowed as well: a failing statement may belong to a step without an entry in
        // done(), such as the disk warning.
        EXPECT_LE(undone, 1) << ::testing::PrintToString(effects);
        some_step_undone |= undone > 0;
    }
    EXPECT_TRUE(some_step_undone);
}

}  // namespace
}  // namespace quilta::sync::testing
