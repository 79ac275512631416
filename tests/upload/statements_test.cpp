// The statements over all upload jobs: selecting work, the recovery's repairs, the reset and
// the sweep of pending content stamps no job owns.
#include <gtest/gtest.h>

#include "db/helpers/upload_chunk.hpp"
#include "db/helpers/upload_job.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/upload/upload_rows.hpp"

namespace quilta::upload::testing {
namespace {

// Runs the database helpers that work on many upload jobs at once and compares whole rows before
// and after. The fixture writes jobs whose counters, hash and session all hold recognisable
// values, so a statement that resets a column, or wrongly leaves it alone, shows in the row's
// text. The tests then check both the count a helper returns and the rows it was meant to pass
// over. Several of them rely on ids starting at 1 in a fresh database.
constexpr const char* kTarget = R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F1"}})";

// Jobs are set up through plain SQL and not through the upload steps, so a row can hold a
// combination the tests need, such as a Failed state under the category "retrying".
class UploadStatementsTest : public db::testing::DbTest {
protected:
    std::int32_t job(const std::string& status, const std::string& state = "\"Pending\"") {
        const auto id = add_upload(conn().db(), kTarget, "/s/a", status);
        // None of these values is what a reset writes: retry_count goes to 0, next_chunk_order to
        // 1 and the hash to an empty string. Each reset column therefore differs visibly from an
        // untouched one.
        SQLite::Statement q(conn().db(), "UPDATE upload_jobs SET state_json = ?, retry_count = 3, next_chunk_order = 5, "
                                         "file_hash = 'h', api_session_id = 'sess' WHERE id = ?");
        q.bind(1, state);
        q.bind(2, id);
        q.exec();
        return id;
    }
    // Joins the columns as state|category|retries|next chunk|hash|session. In SQLite, joining with
    // NULL gives NULL for the whole text, which is why the session goes through IFNULL. An empty
    // hash shows as two bars in a row, as in "|0|1||sess".
    std::string row(std::int32_t id) {
        SQLite::Statement q(conn().db(), "SELECT state_json || '|' || status_category || '|' || retry_count || '|' || "
                                         "next_chunk_order || '|' || file_hash || '|' || IFNULL(api_session_id, '<null>') "
                                         "FROM upload_jobs WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : "<gone>";
    }
};

TEST_F(UploadStatementsTest, ProcessableJobsAreTheSmallestActiveAndRetryingIds) {
    // One transaction around the 1504 jobs spares a commit for every insert and update.
    ASSERT_TRUE(conn().exec("BEGIN"));
    for (const char* status : {"paused", "failed", "completed", "retrying"}) job(status);
    for (int k = 0; k < 1500; ++k) job("active");
    ASSERT_TRUE(conn().exec("COMMIT"));
    // Ids 1 to 3 are paused, failed and completed, 4 is retrying and 5 to 1504 are active. The
    // limit of 1024 therefore covers ids 4 to 1027.
    auto jobs = db::load_processable_upload_jobs(conn(), "active", "retrying", 1024);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1024u);
    EXPECT_EQ(jobs->front().id, 4);
    EXPECT_EQ(jobs->front().status_category, "retrying");
    EXPECT_EQ(jobs->back().id, 1027);
    // With 1024 strictly rising ids between 4 and 1027 there is no room for a gap or a duplicate.
    for (std::size_t k = 1; k < jobs->size(); ++k) ASSERT_LT((*jobs)[k - 1].id, (*jobs)[k].id);

    // This query takes no limit and adds the paused job: 1500 active, one retrying and one paused
    // make 1502. The paused job has id 1 and so comes first.
    auto incomplete = db::load_incomplete_upload_jobs(conn(), "active", "retrying", "paused");
    ASSERT_TRUE(incomplete);
    EXPECT_EQ(incomplete->size(), 1502u);
    EXPECT_EQ(incomplete->front().status_category, "paused");
}

TEST_F(UploadStatementsTest, RecoveryRequeuesSizeRefusalsAndTheGivenServiceError) {
    // The category decides, not the state alone: rows with a Failed state under "retrying" or
    // "paused" stay as they are. A size refusal is found in capitals too, and its requeue keeps
    // counters, hash and session. The requeue by pattern starts afresh and drops the session as
    // well.
    const struct {
        const char* status;
        const char* state;
        const char* after_size;      // after requeue_size_failed_upload_jobs
        const char* after_matching;  // after requeue_failed_upload_jobs_matching
    } cases[] = {
        {"failed", R"({"Failed":{"reason":"File is too large for this plan"}})",
         R"("Pending"|active|3|5|h|sess)", R"("Pending"|active|3|5|h|sess)"},
        {"failed", R"({"Failed":{"reason":"upload SIZE IS TOO LARGE"}})", R"("Pending"|active|3|5|h|sess)",
         R"("Pending"|active|3|5|h|sess)"},
        {"retrying", R"({"Failed":{"reason":"File is too large"}})", R"({"Failed":{"reason":"File is too large"}}|retrying|3|5|h|sess)",
         R"({"Failed":{"reason":"File is too large"}}|retrying|3|5|h|sess)"},
        {"failed", R"({"Failed":{"reason":"API error 2280123: no"}})", R"({"Failed":{"reason":"API error 2280123: no"}}|failed|3|5|h|sess)",
         R"("Pending"|active|0|1||<null>)"},
        {"failed", R"({"Failed":{"reason":"API error 22801"}})", R"({"Failed":{"reason":"API error 22801"}}|failed|3|5|h|sess)",
         R"({"Failed":{"reason":"API error 22801"}}|failed|3|5|h|sess)"},
        {"paused", R"({"Failed":{"reason":"API error 228012"}})", R"({"Failed":{"reason":"API error 228012"}}|paused|3|5|h|sess)",
         R"({"Failed":{"reason":"API error 228012"}}|paused|3|5|h|sess)"},
    };
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) ids.push_back(job(c.status, c.state));
    // The two size refusals become active here, so the second statement, which looks for failed
    // jobs, passes over them and their text stays the same in both columns.
    EXPECT_EQ(*db::requeue_size_failed_upload_jobs(conn()), 2);
    for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(row(ids[k]), cases[k].after_size) << k;
    // The percent signs allow any text on either side, so "API error 2280123" matches while "API
    // error 22801" is too short to.
    EXPECT_EQ(*db::requeue_failed_upload_jobs_matching(conn(), "failed", "%API error 228012%"), 1);
    for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(row(ids[k]), cases[k].after_matching) << k;
}

// The user's retry: the job starts again with its session, whose chunks the service may still hold.
TEST_F(UploadStatementsTest, TheRetryTouchesOnlyFailedJobsAndKeepsTheirSessionAndChunks) {
    const auto failed = job("failed", R"({"Failed":{"reason":"x"}})");
    const auto other = job("failed", R"({"Failed":{"reason":"y"}})");
    const auto active = job("active", R"({"Uploading":{"next_chunk_order":5}})");
    // 10 bytes in chunks of 4 give three chunks, the last of 2 bytes. Only this job has a plan, so
    // the update by chunk_order alone marks just its first chunk.
    ASSERT_TRUE(db::plan_upload_chunks(conn(), failed, 10, 4));
    ASSERT_TRUE(conn().exec("UPDATE upload_chunks SET state = 'done' WHERE chunk_order = 1"));

    // A job that hasn't failed isn't an error for the reset; it returns 0 changed rows and leaves
    // the job alone.
    EXPECT_EQ(*db::reset_failed_upload_job(conn(), active), 0);
    EXPECT_EQ(*db::reset_failed_upload_job(conn(), failed), 1);
    EXPECT_EQ(row(failed), R"("Pending"|active|0|1||sess)");
    EXPECT_EQ(row(other), R"({"Failed":{"reason":"y"}}|failed|3|5|h|sess)");
    // The first failed job is already active again, so only the other one is left to count.
    EXPECT_EQ(*db::reset_all_failed_upload_jobs(conn()), 1);
    EXPECT_EQ(row(other), R"("Pending"|active|0|1||sess)");
    EXPECT_EQ(row(active), R"({"Uploading":{"next_chunk_order":5}}|active|3|5|h|sess)");

    SQLite::Statement chunks(conn().db(), "SELECT group_concat(state, ',') FROM upload_chunks WHERE job_id = ?");
    chunks.bind(1, failed);
    ASSERT_TRUE(chunks.executeStep());
    // The finished chunk stays done through the reset, in keeping with the session that was kept.
    EXPECT_EQ(chunks.getColumn(0).getString(), "done,pending,pending");
}

TEST_F(UploadStatementsTest, InflightChunksOfEveryJobGoBackToPending) {
    const auto a = job("active"), b = job("active");
    ASSERT_TRUE(db::plan_upload_chunks(conn(), a, 8, 4));
    ASSERT_TRUE(db::plan_upload_chunks(conn(), b, 8, 4));
    ASSERT_TRUE(conn().exec("UPDATE upload_chunks SET state = 'inflight' WHERE chunk_order = 1"));
    // Job 1 is the first one created above; its second chunk is done and must survive the release.
    ASSERT_TRUE(conn().exec("UPDATE upload_chunks SET state = 'done' WHERE chunk_order = 2 AND job_id = 1"));
    EXPECT_EQ(*db::release_all_inflight_upload_chunks(conn()), 2);
    // The inner query sorts by id before the states are joined, so the text reads as the first
    // job's two chunks and then the second job's two.
    SQLite::Statement q(conn().db(), "SELECT group_concat(state, ',') FROM (SELECT state FROM upload_chunks ORDER BY id)");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "pending,done,pending,pending");
}

TEST_F(UploadStatementsTest, StampsNoLiveJobOwnsAreCleared) {
    add_file_row(conn().db(), "workspace_files", "w1", "s1");
    add_file_row(conn().db(), "workspace_files", "w2", "s2");
    add_file_row(conn().db(), "workspace_files", "w3", "s3");
    add_file_row(conn().db(), "share_files", "h1", "s4");
    ASSERT_TRUE(conn().exec("UPDATE workspace_files SET pending_hash = 'p-' || file_id, pending_size = 9 "
                               "WHERE file_id != 'w3'"));
    // The share file carries the same hash as w1, which shows below that a stamp is kept by its
    // hash, whichever table or file it stands on.
    ASSERT_TRUE(conn().exec("UPDATE share_files SET pending_hash = 'p-w1', pending_size = 9"));
    // A cleared stamp reads "=:0", an empty hash and size 0, the same as w3, which had no stamp. A
    // NULL in either column would drop the file from the text altogether.
    auto stamps = [&] {
        SQLite::Statement q(conn().db(), "SELECT group_concat(file_id || '=' || pending_hash || ':' || pending_size, ',') FROM "
                                         "(SELECT * FROM (SELECT file_id, pending_hash, pending_size FROM workspace_files "
                                         "UNION ALL SELECT file_id, pending_hash, pending_size FROM share_files) ORDER BY file_id)");
        q.executeStep();
        return q.getColumn(0).getString();
    };
    // Hashes given here count as owned. "p-other" belongs to no row and changes nothing, so w2 is
    // the only stamp cleared.
    auto kept = db::clear_orphaned_pending_content(conn(), {"p-w1", "p-other"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->workspace_files, 1);
    EXPECT_EQ(kept->share_files, 0);
    EXPECT_EQ(stamps(), "h1=p-w1:9,w1=p-w1:9,w2=:0,w3=:0");
    // An empty list means that no job owns a stamp, so the remaining two go. Rows without a stamp
    // aren't counted.
    auto all = db::clear_orphaned_pending_content(conn(), {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->workspace_files, 1);
    EXPECT_EQ(all->share_files, 1);
    EXPECT_EQ(stamps(), "h1=:0,w1=:0,w2=:0,w3=:0");
}

}  // namespace
}  // namespace quilta::upload::testing
