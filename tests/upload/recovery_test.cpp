// What the start-up recovery makes of every kind of job an earlier run left behind.
#include "db/helpers/upload_chunk.hpp"
#include "tests/upload/pipeline_fixture.hpp"
#include "upload/recovery.hpp"

namespace quilta::upload::testing {
namespace {

constexpr const char* kReplace = R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"f1"}})";

// Jobs go straight into the database and sessions into the fake service, as an earlier run could
// have left them. No job is driven, so the states checked are the ones the recovery itself wrote.
class RecoveryTest : public PipelineTest {
protected:
    // A job in `state` with a 12-byte file in four chunks of 3, and a staged copy unless `copy` is false.
    std::int32_t left(const std::string& state, const std::string& category = "active", bool copy = true,
                      const std::optional<std::string>& session = std::nullopt) {
        // The number is raised here and reused for the staged copy below, so each job has its own
        // file name. The row gets the path even when no copy is made, which gives the case of a
        // missing file.
        const std::string path = (dir.path / ("job" + std::to_string(++n) + ".tmp")).string();
        if (copy) staged("job" + std::to_string(n) + ".tmp", "twelve bytes");
        const auto id = job_row(kReplace, path, state);
        SQLite::Statement q(conn().db(), "UPDATE upload_jobs SET status_category = ?, api_session_id = ?, chunk_size = 3 WHERE id = ?");
        q.bind(1, category);
        if (session) q.bind(2, *session);
        else q.bind(2);
        q.bind(3, id);
        q.exec();
        // 12 bytes in chunks of 3 give orders 1 to 4, so a next_chunk_order of 5 means that every
        // chunk has been passed.
        EXPECT_TRUE(db::plan_upload_chunks(conn(), id, 12, 3, clock->wall_now()));
        return id;
    }
    // Sets the service's side of an upload, which can differ from what the job's row says. A
    // session id never given here is unknown to the fake.
    void server_holds(const std::string& session, std::vector<std::int32_t> orders) {
        std::lock_guard lock(uploads->mutex);
        auto& s = uploads->sessions[session];
        s.id = session;
        for (auto o : orders) s.chunks[o] = fake::UploadedChunk{3, "", {}};
    }
    int n = 0;
};

TEST_F(RecoveryTest, EveryLeftoverIsPurgedRequeuedOrSetWhereItCanGoOn) {
    const auto completed = left(R"("Completed")", "completed");
    // Failures are told apart by their reason: this one and the 228012 below are queued again,
    // while exhausted retries stay failed.
    const auto too_large = left(R"J({"Failed":{"reason":"File is too large to upload (5.0 GB, max 4.0 GB)"}})J", "failed");
    const auto rejected = left(R"({"Failed":{"reason":"API error 228012: bad payload"}})", "failed");
    const auto other_failure = left(R"({"Failed":{"reason":"Max retries exceeded: boom"}})", "failed");
    // The row says chunk 1 is next, but the service already holds 1 and 2, so the upload goes on
    // at 3.
    const auto half_sent = left(R"({"Uploading":{"next_chunk_order":1}})", "active", true, "us-half");
    server_holds("us-half", {1, 2});
    // The row still points at chunk 4, yet the service holds all four, so only finishing is left.
    // The paused category does not hold the job back.
    const auto all_sent = left(R"({"Uploading":{"next_chunk_order":4}})", "paused", true, "us-all");
    server_holds("us-all", {1, 2, 3, 4});
    // This session was never given to the fake, so the job has to create a new one; the next job
    // has no session id and keeps its position instead.
    const auto lost_session = left(R"({"Uploading":{"next_chunk_order":2}})", "active", true, "us-lost");
    const auto no_session = left(R"({"Uploading":{"next_chunk_order":2}})");
    const auto retrying = left(R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":5}},"retry_count":3,"last_error":"x"}})",
                               "retrying");
    // A pause comes in two shapes, wrapped in the state or only in the category; both must lead
    // back to Hashing.
    const auto paused_hashing = left(R"({"Paused":{"resume_from":"Hashing"}})", "paused");
    const auto paused_in_hashing = left(R"("Hashing")", "paused");
    // Without its staged copy a pending job cannot go on and fails. The two finishing jobs below
    // also lack theirs, but keep going because that stage comes after the chunks are sent.
    const auto copy_gone = left(R"("Pending")", "active", false);
    const auto finishing_copy_gone = left(R"("Finishing")", "active", false, "us-done");
    const auto resuming_finishing = left(R"({"Retrying":{"resume_from":"Finishing","retry_count":1,"last_error":"x"}})",
                                         "retrying", false, "us-done");
    exec("UPDATE upload_chunks SET state = 'inflight' WHERE job_id = " + std::to_string(no_session) + " AND chunk_order = 2");
    exec("UPDATE upload_jobs SET pending_hash = 'live' WHERE id = " + std::to_string(retrying));
    // No job names either of these files: only the pending hash links f-live to the retrying job,
    // and nothing links f-orphan.
    add_file_row(conn().db(), "workspace_files", "f-live", "s1");
    add_file_row(conn().db(), "workspace_files", "f-orphan", "s2");
    exec("UPDATE workspace_files SET pending_hash = 'live', pending_size = 12 WHERE file_id = 'f-live'");
    exec("UPDATE workspace_files SET pending_hash = 'old', pending_size = 9 WHERE file_id = 'f-orphan'");

    rt::block_on(recover_upload_jobs(processor));

    const std::string resume3 = R"({"Uploading":{"next_chunk_order":3}})";
    const struct {
        std::int32_t id;
        std::string state, category;
    } expected[] = {
        {completed, "<gone>", ""},
        {too_large, R"("Pending")", "active"},
        {rejected, R"("Pending")", "active"},
        {other_failure, R"({"Failed":{"reason":"Max retries exceeded: boom"}})", "failed"},
        {half_sent, resume3, "active"},
        {all_sent, R"("Finishing")", "active"},
        {lost_session, R"("CreatingSession")", "active"},
        {no_session, R"({"Uploading":{"next_chunk_order":2}})", "active"},
        {retrying, R"({"Uploading":{"next_chunk_order":5}})", "active"},
        {paused_hashing, R"("Hashing")", "active"},
        {paused_in_hashing, R"("Hashing")", "active"},
        {copy_gone, R"({"Failed":{"reason":"Temp file missing after restart"}})", "failed"},
        {finishing_copy_gone, R"("Finishing")", "active"},
        {resuming_finishing, R"("Finishing")", "active"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(state_of(e.id), e.state) << e.id;
        // A purged job has no row left, so there is no category to compare.
        if (!e.category.empty()) {
            EXPECT_EQ(job(e.id).status_category, e.category) << e.id;
        }
    }
    EXPECT_EQ(job(half_sent).next_chunk_order, 3);
    // The chunks that the service reported, 1 and 2, are now marked done locally too.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks WHERE state = 'done' AND job_id = " + std::to_string(half_sent)), 2);
    // Chunk 2 of the job without a session was in flight; no request from the earlier run can
    // still finish it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks WHERE state = 'inflight'"), 0);
    EXPECT_EQ(job(rejected).retry_count, 0);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'addfile_from_requeue_done'"), "1");
    EXPECT_EQ(text("SELECT pending_hash FROM workspace_files WHERE file_id = 'f-live'"), "live");
    // The orphan's marks are cleared to an empty hash and size 0. A NULL hash would make the whole
    // concatenation NULL, not "/0".
    EXPECT_EQ(text("SELECT pending_hash || '/' || pending_size FROM workspace_files WHERE file_id = 'f-orphan'"), "/0");

    // Once done, the 228012 re-queue is not tried again.
    const auto rejected_later = left(R"({"Failed":{"reason":"API error 228012: bad payload"}})", "failed");
    rt::block_on(recover_upload_jobs(processor));
    EXPECT_EQ(job(rejected_later).status_category, "failed");
}

// A Pause the user made in this run before the recovery ran is no earlier run's: it holds.
TEST_F(RecoveryTest, APauseMadeInThisRunBeforeTheRecoveryHolds) {
    // The same row as the paused hashing job above, which the recovery sets active; only the flag
    // set next makes the outcome differ.
    const auto paused = left(R"({"Paused":{"resume_from":"Hashing"}})", "paused");
    app->cadence.sync_paused_by_user.store(true);
    rt::block_on(recover_upload_jobs(processor));
    EXPECT_EQ(job(paused).status_category, "paused");
    EXPECT_EQ(state_of(paused), R"({"Paused":{"resume_from":"Hashing"}})");
    app->cadence.sync_paused_by_user.store(false);
}

}  // namespace
}  // namespace quilta::upload::testing
