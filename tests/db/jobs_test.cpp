// Upload jobs, the chunk plan, mutation jobs, transfer history and activity events.
#include "base/log.hpp"
#include "db/helpers/activity_event.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/helpers/upload_chunk.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "tests/db/db_fixture.hpp"

// Event fixtures name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quilta::db::testing {
namespace {

using namespace std::chrono_literals;
// Passed to the helpers as the current time, so stored timestamps can be compared as exact text.
const WallTime t0 = WallTime(std::chrono::seconds(1'775'470'530));  // 2026-04-06T10:15:30Z

class JobsTest : public DbTest {
protected:
    // Inserts with plain SQL rather than through the helpers under test, leaving the unlisted
    // columns to their schema defaults. The state text carries the initial status, such as
    // "S-active", so a test can tell whether a later status change also touched the state.
    // Arguments are spliced into the statement and must not contain a single quote.
    std::int32_t upload(const std::string& status, const std::string& path = "/tmp/a") {
        exec("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, status_category, created_at, "
             "updated_at, base_hash, pending_hash, base_hash_algo) VALUES ('f', '" + path + "', '{\"t\":1}', '\"S-" +
             status + "\"', '" + status + "', 'c', 'u', 'base', 'pend', 'algo')");
        // The last row id belongs to the connection, so it has to be read before another insert
        // runs on it.
        return static_cast<std::int32_t>(conn().db().getLastInsertRowid());
    }
    // Flattens each chunk to order:offset+size:state, so a whole plan compares as a list of
    // strings. The second 4 MiB chunk of a fresh plan reads "2:4194304+4194304:pending".
    std::vector<std::string> chunks(std::int32_t job) {
        std::vector<std::string> out;
        SQLite::Statement q(conn().db(),
                            "SELECT chunk_order || ':' || offset_bytes || '+' || size_bytes || ':' || state "
                            "FROM upload_chunks WHERE job_id = ? ORDER BY chunk_order");
        q.bind(1, job);
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    }
};

TEST_F(JobsTest, UploadJobDecodesInRecordOrder) {
    auto id = upload("active");
    auto job = load_upload_job_by_id(conn(), id);
    ASSERT_TRUE(job) << job.error().message;
    // Distinct texts in the three columns whose record and table orders differ.
    EXPECT_EQ(job->base_hash, "base");
    EXPECT_EQ(job->base_hash_algo, "algo");
    EXPECT_EQ(job->pending_hash, "pend");
    // The insert leaves this column out, so it decodes as absent; the next three values come from
    // schema defaults in the same way.
    EXPECT_EQ(job->api_session_id, std::nullopt);
    EXPECT_EQ(job->max_retries, 5);
    EXPECT_EQ(job->next_chunk_order, 1);
    EXPECT_EQ(job->chunk_size, 4194304);
    EXPECT_TRUE(is_not_found(load_upload_job_by_id(conn(), 999).error()));
    log::Capture capture;
    // Reloading a job that no longer exists is an ordinary outcome: it gives nullopt and logs
    // nothing, while load_upload_job_by_id reports the same id as a not-found error.
    EXPECT_EQ(reload_upload_job(conn(), 999), std::nullopt);
    EXPECT_TRUE(capture.messages().empty());
    // Without the table the query itself fails. The reload still gives nullopt, so the log line is
    // what sets this apart from a missing row.
    exec("DROP TABLE upload_chunks; DROP TABLE upload_jobs");
    EXPECT_EQ(reload_upload_job(conn(), id), std::nullopt);
    EXPECT_TRUE(capture.contains("Failed to re-read upload job"));
}

TEST_F(JobsTest, UploadJobUpdatesWriteTheirColumnsAndTime) {
    // One job per status, so each bulk call below has exactly one row to match and the returned
    // counts show that the others were left alone.
    auto a = upload("active"), r = upload("retrying"), f = upload("failed"), c = upload("completed", "/tmp/a");
    EXPECT_EQ(*pause_active_upload_jobs(conn(), t0), 1);
    // The first call moved the only active job to paused, so a repeat matches nothing and reports
    // 0 rather than an error.
    EXPECT_EQ(*pause_active_upload_jobs(conn(), t0), 0);
    EXPECT_EQ(*update_upload_jobs_status_by_status(conn(), "active", "paused", t0 + 1500ms), 1);
    auto job = *load_upload_job_by_id(conn(), a);
    EXPECT_EQ(job.status_category, "active");
    EXPECT_EQ(job.state_json, "\"S-active\"") << "bulk moves keep the state";
    // The time is that of the last move: t0 plus 1500 ms gives second 31 and a three-digit
    // fraction.
    EXPECT_EQ(job.updated_at, "2026-04-06T10:15:31.500+00:00");

    ASSERT_TRUE(update_upload_job_state(conn(), r, "{\"Failed\":{}}", "failed", t0));
    ASSERT_TRUE(update_upload_job_file_name_and_suffix(conn(), r, "f (2)", 2, t0));
    // An empty session id is stored as an empty string and must not turn into NULL; the check
    // further down expects "" and not nullopt.
    ASSERT_TRUE(update_upload_job_api_session_id(conn(), r, "", t0));
    ASSERT_TRUE(increment_upload_job_retry_count(conn(), r, t0));
    ASSERT_TRUE(increment_upload_job_retry_count(conn(), r, t0));
    // An unknown id is not an error for this helper: the update matches no row and still succeeds,
    // so the count of job r ends at 2.
    ASSERT_TRUE(increment_upload_job_retry_count(conn(), 999, t0));
    // Replaces the file name set a few lines above but leaves rename_suffix at 2, as the checks
    // below confirm.
    EXPECT_EQ(*update_upload_job_target_and_file_name(conn(), r, "{\"t\":2}", "copy", t0), 1);
    job = *load_upload_job_by_id(conn(), r);
    EXPECT_EQ(job.state_json, "{\"Failed\":{}}");
    EXPECT_EQ(job.status_category, "failed");
    EXPECT_EQ(job.rename_suffix, 2);
    EXPECT_EQ(job.api_session_id, "");
    EXPECT_EQ(job.retry_count, 2);
    EXPECT_EQ(job.file_name, "copy");
    EXPECT_EQ(job.target_json, "{\"t\":2}");
    EXPECT_EQ(job.updated_at, "2026-04-06T10:15:30+00:00");

    // The three jobs that are not completed share one path, so a size of 3 also shows that
    // repeated paths are kept.
    EXPECT_EQ(load_upload_temp_paths_except_status(conn(), "completed")->size(), 3u);
    EXPECT_EQ(*delete_upload_jobs_by_status(conn(), "completed"), 1);
    EXPECT_EQ(*delete_upload_job_row(conn(), f), 1);
    // Job c already went with the completed rows, so deleting it by id matches nothing and reports
    // 0.
    EXPECT_EQ(*delete_upload_job_row(conn(), c), 0);
}

// The fraction grows in steps of three digits: none, 3, 6 or 9. That is why 123456700 ns keeps its
// two trailing zeros instead of stopping at seven digits.
TEST(TimeForms, Rfc3339UsesTheFewestExactFractionDigits) {
    struct Case {
        std::chrono::nanoseconds extra;
        const char* text;
    } cases[] = {{0ns, "2026-04-06T10:15:30+00:00"},
                 {123ms, "2026-04-06T10:15:30.123+00:00"},
                 {123456us, "2026-04-06T10:15:30.123456+00:00"},
                 {123456700ns, "2026-04-06T10:15:30.123456700+00:00"}};
    for (const auto& c : cases) EXPECT_EQ(rfc3339(t0 + c.extra), c.text);
    // micros_z cuts the fraction rather than rounding it: 123456789 ns becomes .123456, where
    // rounding would give .123457.
    EXPECT_EQ(micros_z(t0 + 123456789ns), "2026-04-06T10:15:30.123456Z");
}

// Chunks are numbered from 1 and the last one takes the remainder: 10485760 = 2 × 4194304 +
// 2097152 gives three rows. An exact multiple adds no empty chunk at the end, and a file size of
// zero or less yields an empty plan, not an error.
TEST_F(JobsTest, ChunkPlanShapes) {
    struct Case {
        std::int64_t file, chunk;
        std::vector<std::string> rows;
    } cases[] = {
        {10485760, 4194304, {"1:0+4194304:pending", "2:4194304+4194304:pending", "3:8388608+2097152:pending"}},
        {8388608, 4194304, {"1:0+4194304:pending", "2:4194304+4194304:pending"}},
        {1, 4194304, {"1:0+1:pending"}},
        {0, 4194304, {}},
        {-5, 4194304, {}},
    };
    // A new job for each case keeps the plans apart, since re-planning an existing job would reuse
    // its matching rows.
    for (const auto& c : cases) {
        auto job = upload("active");
        auto n = plan_upload_chunks(conn(), job, c.file, c.chunk, t0);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, c.rows.size());
        EXPECT_EQ(chunks(job), c.rows) << c.file;
    }
    auto job = upload("active");
    // Unlike the file size, a chunk size of zero or less is refused, and the error names the
    // value.
    for (std::int64_t bad : {0, -4}) {
        auto n = plan_upload_chunks(conn(), job, 10, bad, t0);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message, "Cannot plan chunks with chunk_size " + std::to_string(bad));
    }
}

// Re-planning never leaves gaps or overlaps: any mismatch rebuilds the plan, keeping only the
// done state of rows whose bytes are identical.
TEST_F(JobsTest, ReplanningKeepsAgreeingRowsAndRebuildsOthers) {
    constexpr std::int64_t MiB = 1 << 20;
    struct Case {
        const char* what;
        std::int64_t file, chunk;
        std::vector<std::string> rows;
    } cases[] = {
        {"same plan", 12 * MiB, 4 * MiB,
         {"1:0+4194304:done", "2:4194304+4194304:done", "3:8388608+4194304:pending"}},
        {"smaller chunks", 12 * MiB, 2 * MiB,
         {"1:0+2097152:pending", "2:2097152+2097152:pending", "3:4194304+2097152:pending", "4:6291456+2097152:pending",
          "5:8388608+2097152:pending", "6:10485760+2097152:pending"}},
        {"larger chunks", 12 * MiB, 8 * MiB, {"1:0+8388608:pending", "2:8388608+4194304:pending"}},
        {"file grew", 14 * MiB, 4 * MiB,
         {"1:0+4194304:done", "2:4194304+4194304:done", "3:8388608+4194304:pending", "4:12582912+2097152:pending"}},
        {"file shrank", 6 * MiB, 4 * MiB, {"1:0+4194304:done", "2:4194304+2097152:pending"}},
    };
    // Each case starts from three 4 MiB chunks with the first two marked done, then plans the same
    // job again with new sizes.
    for (const auto& c : cases) {
        auto job = upload("active");
        ASSERT_TRUE(plan_upload_chunks(conn(), job, 12 * MiB, 4 * MiB, t0));
        exec("UPDATE upload_chunks SET state = 'done' WHERE job_id = " + std::to_string(job) + " AND chunk_order <= 2");
        auto n = plan_upload_chunks(conn(), job, c.file, c.chunk, t0);
        ASSERT_TRUE(n) << n.error().message;
        // When the file shrinks to 6 MiB, chunk 1 still covers the same bytes and stays done,
        // chunk 2 drops from 4194304 to 2097152 bytes and returns to pending, and chunk 3
        // disappears. With larger chunks, chunk 1 still starts at 0 but covers more bytes, so its
        // done state is lost too.
        EXPECT_EQ(chunks(job), c.rows) << c.what;
        // The result counts the whole plan, kept rows included: planning the same sizes again
        // returns 3, not 0.
        EXPECT_EQ(*n, c.rows.size()) << c.what;
    }
}

TEST_F(JobsTest, ChunkStateMoves) {
    auto job = upload("active");
    ASSERT_TRUE(plan_upload_chunks(conn(), job, 4, 1, t0));
    exec("UPDATE upload_chunks SET state = 'inflight', attempts = 3 WHERE chunk_order IN (1, 2)");
    // Looks a chunk up by order alone, which is unambiguous only because this test creates a
    // single job.
    auto id = [&](int order) {
        return static_cast<std::int32_t>(scalar("SELECT id FROM upload_chunks WHERE chunk_order = " + std::to_string(order)));
    };
    EXPECT_EQ(*mark_upload_chunk_done(conn(), id(1), t0), 1);
    EXPECT_EQ(*mark_upload_chunk_failed(conn(), id(3), "boom", t0), 1);
    // Chunk 1 has already left the inflight state, so chunk 2 is the only one released.
    EXPECT_EQ(*release_inflight_upload_chunks(conn(), job, t0), 1);
    EXPECT_EQ(chunks(job), (std::vector<std::string>{"1:0+1:done", "2:1+1:pending", "3:2+1:failed", "4:3+1:pending"}));
    EXPECT_EQ(text("SELECT last_error FROM upload_chunks WHERE chunk_order = 3"), "boom");
    // The count covers rows that were changed, not all four chunks of the job; an immediate repeat
    // therefore finds nothing to do and returns 0.
    EXPECT_EQ(*reset_upload_chunks_to_pending(conn(), job, t0), 2);
    EXPECT_EQ(*reset_upload_chunks_to_pending(conn(), job, t0), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks WHERE attempts = 0 AND last_error IS NULL"), 3);
}

TEST_F(JobsTest, MutationQueriesFindOnlyTheNewestStillPendingJob) {
    // Rows go into a fresh table, so ids follow the call order; the numbers beside the calls are
    // the ids used below.
    auto insert = [&](const std::string& node, const std::string& state, const std::string& status) {
        ASSERT_TRUE(insert_mutation_jobs_row(conn(), {"rename", "workspace", "w", "file", node, "{}", state, status,
                                                      "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"}));
    };
    insert("n", "\"Pending\"", "active");   // 1
    insert("n", "\"Pending\"", "active");   // 2
    insert("n", "\"Executing\"", "active"); // 3
    insert("n", "\"Pending\"", "paused");   // 4
    insert("n", "\"Pending\"", "pushed");   // 5
    insert("m", "\"Pending\"", "pushed");   // 6
    auto latest = load_latest_pending_mutation_for_node(conn(), "n");
    // Two layers are checked: the outer one says the query worked, the inner one that a row was
    // found.
    ASSERT_TRUE(latest && *latest);
    // Jobs 3, 4 and 5 are newer but executing, paused and pushed, so they are passed over; of the
    // remaining jobs 1 and 2 the newer wins.
    EXPECT_EQ((*latest)->id, 2);
    EXPECT_EQ((*latest)->max_retries, 5);
    EXPECT_EQ((*latest)->error_message, std::nullopt);
    EXPECT_EQ((*latest)->created_at, (*latest)->updated_at);
    EXPECT_FALSE(load_latest_pending_mutation_for_node(conn(), "x")->has_value());

    EXPECT_EQ(*update_pending_mutation_payload(conn(), 2, "move", "{\"p\":1}", t0), 1);
    // Job 3 is already executing, so its payload must not change and the update reports 0 rows.
    EXPECT_EQ(*update_pending_mutation_payload(conn(), 3, "move", "{}", t0), 0);
    EXPECT_EQ(*update_pending_mutation_payload(conn(), 4, "move", "{}", t0), 1) << "by id, whatever the status";
    EXPECT_EQ(text("SELECT mutation_type || payload_json || updated_at FROM mutation_jobs WHERE id = 2"),
              "move{\"p\":1}2026-04-06T10:15:30+00:00");
    // Only job 5 is both pushed and for node "n"; job 6 is pushed but belongs to "m", which leaves
    // five of the six rows.
    EXPECT_EQ(*delete_pushed_mutation_jobs_for_node(conn(), "n"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mutation_jobs"), 5);

    // A NULL where the record needs a value fails the decode.
    SQLite::Statement q(conn().db(), "SELECT 1, 'a', 'b', 'c', 'd', 'e', 'f', NULL, 'h', 0, 5, NULL, 'x', 'y', NULL");
    // The row comes from literals, so no table or constraint is involved. It must be stepped to
    // before its columns can be read.
    q.executeStep();
    auto decoded = db_try([&] { return read_mutation_job_row(q); });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, kUnexpectedNull);
}

// Origin is derived only for deletes: a downloaded delete came from the remote side, an uploaded
// one from the local side. Without an operation it stays NULL.
TEST_F(JobsTest, TransferHistoryRowsDeriveOriginAndOmitAbsentFields) {
    struct Case {
        const char* direction;
        std::optional<std::string> operation;
        const char* origin;
    } cases[] = {{"download", "delete", "remote"}, {"upload", "delete", "local"}, {"upload", std::nullopt, "<null>"},
                 {"download", std::nullopt, "<null>"}};
    std::int32_t last = 0;
    for (const auto& c : cases) {
        auto row = new_transfer_history_row(c.direction, "completed", "f.txt", 0, std::nullopt, std::nullopt,
                                            std::nullopt, c.operation, std::nullopt, t0 + 1234567ns);
        // 1234567 ns is 1.234567 ms, which cut to microseconds prints as .001234.
        EXPECT_EQ(row.created_at, "2026-04-06T10:15:30.001234Z");
        EXPECT_EQ(row.updated_at, row.created_at);
        auto id = insert_transfer_history(std::move(row), conn());
        ASSERT_TRUE(id) << id.error().message;
        // Zero means no row has been inserted yet; from the second case on, the returned id must
        // follow the previous one.
        if (last) {
            EXPECT_EQ(*id, last + 1);
        }
        last = *id;
        EXPECT_EQ(text("SELECT origin FROM transfer_history WHERE id = " + std::to_string(*id)), c.origin);
    }
    // Absent fields must be stored as NULL, not as empty strings, in all four rows.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE workspace_id IS NULL AND share_id IS NULL AND "
                     "error_message IS NULL AND old_file_name IS NULL AND local_id IS NULL AND node_kind IS NULL AND "
                     "progress_at IS NULL AND bytes_transferred IS NULL"),
              4);
    // Setting the node twice shows that the later call wins: "b" and "folder" replace "a" and
    // "file".
    auto row = with_transfer_history_node(
        with_transfer_history_node(new_transfer_history_row("upload", "completed", "d", 0, "w", std::nullopt,
                                                            std::nullopt, "rename", "old", t0),
                                   "a", "file"),
        "b", "folder");
    auto id = *insert_transfer_history(std::move(row), conn());
    // In SQL, joining with a NULL gives NULL, so this one comparison fails if any of the four
    // columns is unset.
    EXPECT_EQ(text("SELECT local_id || node_kind || workspace_id || old_file_name FROM transfer_history WHERE id = " +
                   std::to_string(id)),
              "bfolderwold");
}

// Cases fill this by position, so the field order matters; members a case leaves out stay empty.
struct Entry {
    std::optional<std::string> event_id;
    std::string name;
    std::optional<std::string> description, created;
    std::optional<bool> acknowledged;
    std::optional<std::string> category, subcategory, object_id, calling_user_id, calling_user_name, org_id,
        workspace_id, share_id, user_id, filename;
    std::optional<std::int64_t> file_size;
};

TEST_F(JobsTest, ActivityEventsAreStoredOnceAndPrunedByCreated) {
    std::vector<Entry> entries = {{"e1", "one", {}, "2026-03-05T09:59:59Z", false},
                                  {std::nullopt, "no id"},
                                  {"e2", "two", {}, "2026-03-05T10:00:01Z"},
                                  {"e1", "dup", {}, "x", true},
                                  {"e3", "three"}};
    auto rows = build_activity_event_rows(entries, "F");
    // Only the entry without an id is dropped here. The repeated "e1" is still among the four rows
    // and is dealt with at insert.
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_TRUE(insert_activity_events(conn(), rows));
    // The first "e1" wins: its false is stored as 0, giving "one0", where the duplicate would have
    // given "dup1".
    EXPECT_EQ(text("SELECT name || acknowledged FROM activity_events WHERE event_id = 'e1'"), "one0");
    EXPECT_EQ(text("SELECT COALESCE(acknowledged, 'null') || COALESCE(file_size, 'null') FROM activity_events "
                   "WHERE event_id = 'e2'"),
              "nullnull");
    const WallTime prune_at = WallTime(std::chrono::seconds(1'773'309'600));  // 2026-03-12T10:00:00Z
    // The cutoff lies seven days back, at 2026-03-05T10:00:00Z: e1 is one second older and goes,
    // e2 is one second newer and stays.
    EXPECT_EQ(*prune_old_activity_events(conn(), prune_at), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events"), 2) << "the NULL created row stays";
}

}  // namespace
}  // namespace quilta::db::testing
