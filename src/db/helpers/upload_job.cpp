/*
 * Stores upload jobs and moves them through their life in the database: insert, state changes,
 * retries, requeueing and removal. Each job has a detailed state_json and a coarse
 * status_category, and the queries mostly select by the category. Several jobs may aim at the same
 * target; the functions for live uploads order them by id and pass a new base hash from an earlier
 * job to later ones. The placement functions record that a job has begun its last step, tied to
 * the state the caller expects.
 */
#include "db/helpers/upload_job.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "db/temp_ids.hpp"
#include "json/utf8.hpp"
#include "db/sql.hpp"

namespace quilta::db {
namespace {
const log::Logger logger("quilta_desktop_lib::db::helpers::upload_job");


// Keeps the error and drops the count, so an update that matched no row, such as one for a deleted
// job, counts as success.
VoidResult ignore_count(Result<std::int64_t> r) {
    if (!r) return tl::unexpected(r.error());
    return {};
}
}  // namespace

// read_upload_job_row reads by position, so a change of order or a new column here needs the same
// change there. Queries that use that reader must select exactly this list.
const char* const kUploadJobColumns =
    "id, file_name, temp_file_path, file_size, file_hash, target_json, api_session_id, state_json, status_category, "
    "retry_count, max_retries, total_chunks, next_chunk_order, created_at, updated_at, rename_suffix, chunk_size, "
    "base_hash, base_hash_algo, pending_hash, pending_hash_algo";

// Cuts the file name out of a path inside SQL. For '/tmp/ab/x.bin', the inner replace gives the
// characters 'tmpabx.bin'; rtrim strips those from the end until it meets a slash, leaving
// '/tmp/ab/'; removing that from the path leaves 'x.bin'. A path without a slash comes out whole,
// because replacing an empty string changes nothing.
const char* const kUploadStagedNameExpr =
    "replace(temp_file_path, rtrim(temp_file_path, replace(temp_file_path, '/', '')), '')";
// json_extract raises an error on malformed JSON, so the CASE tests the text first and gives NULL
// for a bad one. A target of neither of these two kinds, or one without a parent folder, gives
// NULL as well.
const char* const kUploadTargetFolderExpr =
    "(CASE WHEN json_valid(target_json) THEN coalesce(json_extract(target_json, '$.AddToWorkspace.parent_folder_id'), "
    "json_extract(target_json, '$.AddToShare.parent_folder_id')) END)";

// Each read moves on one column, so the order must be that of kUploadJobColumns. Only
// api_session_id may be NULL in the result.
UploadJob read_upload_job_row(SQLite::Statement& s) {
    RowReader r(s);
    UploadJob j;
    j.id = r.i32();
    j.file_name = r.text();
    j.temp_file_path = r.text();
    j.file_size = r.i64();
    j.file_hash = r.text();
    j.target_json = r.text();
    j.api_session_id = r.opt_text();
    j.state_json = r.text();
    j.status_category = r.text();
    j.retry_count = r.i32();
    j.max_retries = r.i32();
    j.total_chunks = r.i32();
    j.next_chunk_order = r.i32();
    j.created_at = r.text();
    j.updated_at = r.text();
    j.rename_suffix = r.i32();
    j.chunk_size = r.i64();
    j.base_hash = r.text();
    j.base_hash_algo = r.text();
    j.pending_hash = r.text();
    j.pending_hash_algo = r.text();
    return j;
}

// Stores just the text known when a job is created; the columns left out, such as file_size,
// total_chunks and api_session_id, take their table defaults. The size, hash and chunk figures
// come later through update_upload_job_file_facts.
Result<std::int32_t> insert_upload_job_row(DbConnection& conn, const NewUploadJob& job) {
    return db_try([&]() -> std::int32_t {
        auto s = conn.prepare(
            "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, status_category, created_at, "
            "updated_at, base_hash, base_hash_algo, pending_hash, pending_hash_algo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        int i = 1;
        // The pointers stand in the order of the column list above. All are strings, so a swapped
        // pair would be stored without an error.
        for (const auto* v : {&job.file_name, &job.temp_file_path, &job.target_json, &job.state_json, &job.status_category,
                              &job.created_at, &job.updated_at, &job.base_hash, &job.base_hash_algo, &job.pending_hash,
                              &job.pending_hash_algo})
            s->bind(i++, *v);
        s->exec();
        // The row id is kept per connection, so it is read right after the insert on the same one.
        return static_cast<std::int32_t>(conn.db().getLastInsertRowid());
    });
}

// No matching row becomes a not-found error, which callers can tell from a database failure with
// is_not_found.
Result<UploadJob> load_upload_job_by_id(DbConnection& conn, std::int32_t id) {
    auto r = db_try([&]() -> std::optional<UploadJob> {
        auto s = conn.prepare(std::string("SELECT ") + kUploadJobColumns + " FROM upload_jobs WHERE id = ? LIMIT 1");
        s->bind(1, id);
        if (!s->executeStep()) return std::nullopt;
        return read_upload_job_row(*s);
    });
    return required(std::move(r));
}

// Both a deleted job and a failed read give nothing, but just the failure is logged, since a job
// may well disappear while it is being worked on.
std::optional<UploadJob> reload_upload_job(DbConnection& conn, std::int32_t id) {
    auto r = load_upload_job_by_id(conn, id);
    if (r) return std::move(*r);
    if (!is_not_found(r.error()))
        logger.warn("Failed to re-read upload job", {{"job_id", id}, {"error", r.error().message}});
    return std::nullopt;
}

// Moves whole groups of jobs from one category to another. The state_json of those jobs is left as
// it is.
Result<std::int64_t> update_upload_jobs_status_by_status(DbConnection& conn, std::string_view new_status,
                                                         std::string_view old_status, WallTime now) {
    return exec_bound(conn, "UPDATE upload_jobs SET status_category = ?, updated_at = ? WHERE status_category = ?",
                 [&](SQLite::Statement& s) {
                     s.bind(1, std::string(new_status));
                     s.bind(2, rfc3339(now));
                     s.bind(3, std::string(old_status));
                 });
}

// State and category are written in one statement so that a reader never sees one without the
// other. The write is unconditional; update_upload_job_state_if is the form for when another
// writer may have moved the job.
VoidResult update_upload_job_state(DbConnection& conn, std::int32_t id, std::string_view state_json,
                                   std::string_view status_category, WallTime now) {
    return ignore_count(exec_bound(conn,
                              "UPDATE upload_jobs SET state_json = ?, status_category = ?, updated_at = ? WHERE id = ?",
                              [&](SQLite::Statement& s) {
                                  s.bind(1, std::string(state_json));
                                  s.bind(2, std::string(status_category));
                                  s.bind(3, rfc3339(now));
                                  s.bind(4, id);
                              }));
}

// Compare-and-set on the state: the result is 1 if the job still had the expected state, and 0 if
// it had moved on or was deleted. The comparison is on the exact text, so the caller must pass the
// stored string and not a reformatted one.
Result<std::int64_t> update_upload_job_state_if(DbConnection& conn, std::int32_t id, std::string_view expected_state_json,
                                                std::string_view state_json, std::string_view status_category, WallTime now) {
    return exec_bound(conn,
                      "UPDATE upload_jobs SET state_json = ?, status_category = ?, updated_at = ? WHERE id = ? AND state_json = ?",
                      [&](SQLite::Statement& s) {
                          s.bind(1, std::string(state_json));
                          s.bind(2, std::string(status_category));
                          s.bind(3, rfc3339(now));
                          s.bind(4, id);
                          s.bind(5, std::string(expected_state_json));
                      });
}

// The name and its suffix number change together, so a later rename never starts from a number
// that belongs to another name.
VoidResult update_upload_job_file_name_and_suffix(DbConnection& conn, std::int32_t id, std::string_view file_name,
                                                  std::int32_t suffix, WallTime now) {
    return ignore_count(exec_bound(conn,
                              "UPDATE upload_jobs SET file_name = ?, rename_suffix = ?, updated_at = ? WHERE id = ?",
                              [&](SQLite::Statement& s) {
                                  s.bind(1, std::string(file_name));
                                  s.bind(2, suffix);
                                  s.bind(3, rfc3339(now));
                                  s.bind(4, id);
                              }));
}

VoidResult update_upload_job_api_session_id(DbConnection& conn, std::int32_t id, std::string_view session_id,
                                            WallTime now) {
    return ignore_count(exec_bound(conn, "UPDATE upload_jobs SET api_session_id = ?, updated_at = ? WHERE id = ?",
                              [&](SQLite::Statement& s) {
                                  s.bind(1, std::string(session_id));
                                  s.bind(2, rfc3339(now));
                                  s.bind(3, id);
                              }));
}

// The test for a nonzero count spares a write when there is nothing to reset. updated_at is left
// alone.
VoidResult reset_upload_job_retry_count(DbConnection& conn, std::int32_t id) {
    return ignore_count(exec_bound(conn, "UPDATE upload_jobs SET retry_count = 0 WHERE id = ? AND retry_count != 0",
                                   [&](SQLite::Statement& s) { s.bind(1, id); }));
}

// The addition happens inside the database, so two increments cannot overwrite each other. The
// limit in max_retries is not checked here.
VoidResult increment_upload_job_retry_count(DbConnection& conn, std::int32_t id, WallTime now) {
    return ignore_count(exec_bound(conn, "UPDATE upload_jobs SET retry_count = retry_count + ?, updated_at = ? WHERE id = ?",
                              [&](SQLite::Statement& s) {
                                  s.bind(1, 1);
                                  s.bind(2, rfc3339(now));
                                  s.bind(3, id);
                              }));
}

// Changes where the job goes without touching its state or its session. A missing job is not
// reported.
VoidResult update_upload_job_target(DbConnection& conn, std::int32_t id, std::string_view target_json, WallTime now) {
    auto updated = exec_bound(conn, "UPDATE upload_jobs SET target_json = ?, updated_at = ? WHERE id = ?",
                              [&](SQLite::Statement& s) {
                                  s.bind(1, std::string(target_json));
                                  s.bind(2, rfc3339(now));
                                  s.bind(3, id);
                              });
    if (!updated) return tl::unexpected(updated.error());
    return {};
}

VoidResult update_upload_job_file_name(DbConnection& conn, std::int32_t id, std::string_view file_name, WallTime now) {
    auto updated = exec_bound(conn, "UPDATE upload_jobs SET file_name = ?, updated_at = ? WHERE id = ?",
                              [&](SQLite::Statement& s) {
                                  s.bind(1, std::string(file_name));
                                  s.bind(2, rfc3339(now));
                                  s.bind(3, id);
                              });
    if (!updated) return tl::unexpected(updated.error());
    return {};
}

// One statement, so the job is never seen with the new target and the old name. Unlike the two
// single updates above, it returns the count, and 0 tells the caller that the job is gone.
Result<std::int64_t> update_upload_job_target_and_file_name(DbConnection& conn, std::int32_t id,
                                                            std::string_view target_json, std::string_view file_name,
                                                            WallTime now) {
    return exec_bound(conn, "UPDATE upload_jobs SET target_json = ?, file_name = ?, updated_at = ? WHERE id = ?",
                 [&](SQLite::Statement& s) {
                     s.bind(1, std::string(target_json));
                     s.bind(2, std::string(file_name));
                     s.bind(3, rfc3339(now));
                     s.bind(4, id);
                 });
}

// Returns 0 when the job was already gone, so a second delete is harmless.
Result<std::int64_t> delete_upload_job_row(DbConnection& conn, std::int32_t id) {
    return exec_bound(conn, "DELETE FROM upload_jobs WHERE id = ?", [&](SQLite::Statement& s) { s.bind(1, id); });
}

Result<std::int64_t> delete_upload_jobs_by_status(DbConnection& conn, std::string_view status) {
    return exec_changes(conn, "DELETE FROM upload_jobs WHERE status_category = ?", {status});
}

// One path per job, so a path used by two jobs appears twice.
Result<std::vector<std::string>> load_upload_temp_paths_except_status(DbConnection& conn, std::string_view status) {
    return lookup_rows(conn, "SELECT temp_file_path FROM upload_jobs WHERE status_category != ?", {status},
                       [](SQLite::Statement& s) { return RowReader(s).text(); });
}

// Collects the temp ids that name staged files of jobs not yet completed, failed ones included. A
// staged file called "<id>.bin" yields "<id>" if is_temp_id accepts it. A failed query gives an
// empty list, so the caller cannot tell it from no uploads.
std::vector<std::string> load_uploading_temp_ids(DbConnection& conn) {
    auto paths = load_upload_temp_paths_except_status(conn, "completed");
    if (!paths) return {};
    std::vector<std::string> out;
    for (const auto& text : *paths) {
        const std::filesystem::path path(text);
        // A path that is empty or ends in a separator names no file.
        if (!path.has_filename()) continue;
        // stem(): the name before its last dot, the whole name for a leading-dot-only name
        auto stem = path.stem().string();
        if (is_temp_id(stem)) out.push_back(json::replace_invalid_utf8(stem));
    }
    return out;
}

// Active, retrying and paused are the same three categories that kLiveUpload lists below. Two live
// jobs for one target give that target twice.
Result<std::vector<std::string>> load_active_upload_targets(DbConnection& conn) {
    return lookup_rows(conn,
                       "SELECT upload_jobs.target_json FROM upload_jobs WHERE (upload_jobs.status_category = ? OR "
                       "upload_jobs.status_category = ?) OR upload_jobs.status_category = ?",
                       {"active", "retrying", "paused"}, [](SQLite::Statement& s) { return RowReader(s).text(); });
}

namespace {
// The jobs that can still deliver content; completed and failed ones are out. It has no
// placeholders, so it can be joined to a condition without shifting the bind positions.
constexpr const char* kLiveUpload = "status_category IN ('active', 'retrying', 'paused')";
}

// Ids stand for age here, so the highest id is the newest job. Targets are matched as exact text.
Result<std::optional<LiveUpload>> load_latest_live_upload(DbConnection& conn, std::string_view target_json) {
    return lookup_row(conn,
                      std::string("SELECT id, pending_hash, temp_file_path FROM upload_jobs WHERE target_json = ? AND ") +
                          kLiveUpload + " ORDER BY id DESC LIMIT 1",
                      {target_json}, [](SQLite::Statement& s) {
                          RowReader r(s);
                          LiveUpload u;
                          u.id = r.i32();
                          u.pending_hash = r.text();
                          u.temp_file_path = r.text();
                          return u;
                      });
}

// Tells whether other live jobs for the target are older or newer than job_id. With live ids 3, 5
// and 8, job 5 has both, while job 3 has just a later one. The job's own row satisfies neither
// test, so it does not matter whether it is still live.
Result<LiveNeighbours> load_live_upload_neighbours(DbConnection& conn, std::string_view target_json, std::int32_t job_id) {
    const std::string id = std::to_string(job_id);
    // A comparison yields 0 or 1, so MAX means "at least one row". The id is passed as text and
    // used twice, hence the numbered parameter and the CAST to compare numbers. COALESCE covers
    // the case of no live job, where MAX is NULL.
    auto found = lookup_row(conn,
                            std::string("SELECT COALESCE(MAX(id < CAST(?2 AS INTEGER)), 0), COALESCE(MAX(id > CAST(?2 AS INTEGER)), 0) "
                                        "FROM upload_jobs WHERE target_json = ?1 AND ") +
                                kLiveUpload,
                            {target_json, id}, [](SQLite::Statement& s) {
                                RowReader r(s);
                                LiveNeighbours n;
                                n.earlier = r.boolean();
                                n.later = r.boolean();
                                return n;
                            });
    if (!found) return tl::unexpected(found.error());
    return found->value_or(LiveNeighbours{});
}

Result<std::optional<std::string>> live_stamp_algorithm(DbConnection& conn, std::string_view stamp) {
    // An empty stamp means there is none, and jobs without pending content must not be taken as a
    // match.
    if (stamp.empty()) return std::nullopt;
    // Jobs without a recorded algorithm are passed over, so an older live job with the same stamp
    // can still give the answer.
    return lookup_row(conn,
                      std::string("SELECT pending_hash_algo FROM upload_jobs WHERE pending_hash = ? AND pending_hash_algo <> '' "
                                  "AND ") + kLiveUpload + " ORDER BY id DESC LIMIT 1",
                      {stamp}, [](SQLite::Statement& s) { return RowReader(s).text(); });
}

// Replaces a provisional base by the given one in later live jobs for the same target. For job 4
// and stamp "s1", job 6 with base "s1" is changed, while job 7 with base "s2" is not, since it
// builds on other content. Jobs with a lower id and job 4 itself stay as they are.
Result<std::int64_t> hand_over_upload_base(DbConnection& conn, std::string_view target_json, std::int32_t job_id,
                                           std::string_view stamp, std::string_view base_hash,
                                           std::string_view base_hash_algo) {
    // An empty stamp would match later jobs that have no base and give them one that is not
    // theirs.
    if (stamp.empty()) return 0;
    return exec_changes(conn,
                        std::string("UPDATE upload_jobs SET base_hash = ?, base_hash_algo = ? WHERE target_json = ? AND "
                                    "id > CAST(? AS INTEGER) AND base_hash = ? AND ") +
                            kLiveUpload,
                        {base_hash, base_hash_algo, target_json, std::to_string(job_id), stamp});
}

// Answers whether a hash is content this client itself has pending for the file. It looks at the
// pending hash of the file's own row and at live jobs that replace the file. An empty hash is
// never a match.
Result<bool> is_own_file_content(DbConnection& conn, bool share, std::string_view file_id, std::string_view server_id,
                                 std::string_view hash) {
    if (hash.empty()) return false;
    // Table and JSON path are picked from fixed strings, so no caller text gets into the SQL.
    const std::string table = share ? "share_files" : "workspace_files";
    const std::string key = share ? "$.ReplaceInShare.file_id" : "$.ReplaceInWorkspace.file_id";
    // The file row is looked up by file_id alone, while a job's target may name the file by either
    // id, hence IN (?1, ?2). Hashes are compared in lower case because hex may come in either
    // form. The LIMIT applies to the whole union, as one hit is enough.
    auto found = lookup_row(conn,
                            "SELECT 1 FROM " + table + " WHERE file_id = ?1 AND pending_hash <> '' AND lower(pending_hash) = lower(?3) "
                            "UNION ALL SELECT 1 FROM upload_jobs WHERE json_extract(target_json, '" + key +
                                "') IN (?1, ?2) AND pending_hash <> '' AND lower(pending_hash) = lower(?3) AND " + kLiveUpload +
                                " LIMIT 1",
                            {file_id, server_id, hash}, [](SQLite::Statement&) { return true; });
    if (!found) return tl::unexpected(found.error());
    return found->has_value();
}

// Hash, size and chunk figures describe the same reading of the file, so they are replaced
// together. The chunk rows themselves are written by plan_upload_chunks, not here.
VoidResult update_upload_job_file_facts(DbConnection& conn, std::int32_t id, std::string_view file_hash,
                                        std::int64_t file_size, std::int32_t total_chunks, std::int64_t chunk_size,
                                        WallTime now) {
    return ignore_count(exec_bound(conn,
                                   "UPDATE upload_jobs SET file_hash = ?, file_size = ?, total_chunks = ?, chunk_size = ?, "
                                   "updated_at = ? WHERE id = ?",
                                   [&](SQLite::Statement& s) {
                                       s.bind(1, std::string(file_hash));
                                       s.bind(2, file_size);
                                       s.bind(3, total_chunks);
                                       s.bind(4, chunk_size);
                                       s.bind(5, rfc3339(now));
                                       s.bind(6, id);
                                   }));
}

namespace {

// Shared query of the loaders below. The condition must hold one placeholder per status, in the
// same order. Only ORDER BY follows it, so a chain of ORs needs no parentheses. A negative limit
// leaves out the LIMIT clause.
Result<std::vector<UploadJob>> load_jobs(DbConnection& conn, const std::string& where,
                                         std::initializer_list<std::string_view> statuses, std::int64_t limit) {
    return db_try([&]() {
        auto s = conn.prepare(std::string("SELECT ") + kUploadJobColumns + " FROM upload_jobs WHERE " + where +
                              " ORDER BY id ASC" + (limit >= 0 ? " LIMIT ?" : ""));
        int i = 1;
        for (auto status : statuses) s->bind(i++, std::string(status));
        // After the loop i is the position behind the last status, which is that of the LIMIT
        // mark.
        if (limit >= 0) s->bind(i, limit);
        return collect_rows<UploadJob>(*s, read_upload_job_row);
    });
}

}  // namespace

Result<std::vector<UploadJob>> load_processable_upload_jobs(DbConnection& conn, std::string_view a,
                                                            std::string_view b, std::int64_t limit) {
    // The clamp keeps a caller's negative limit from being taken as "no limit"; it gives no rows
    // instead.
    return load_jobs(conn, "status_category = ? OR status_category = ?", {a, b}, std::max<std::int64_t>(limit, 0));
}

// Reads the queue in pages: the caller passes the last id it has seen. Jobs added or removed
// between two calls do not shift the next page, as they would with an offset.
Result<std::vector<UploadJob>> load_processable_upload_jobs_after(DbConnection& conn, std::string_view a, std::string_view b,
                                                                  std::int32_t after_id, std::int64_t limit) {
    return db_try([&]() {
        // AND binds tighter than OR, so without the parentheses the id test would apply to the
        // second status alone and jobs of the first would come back on each page.
        auto s = conn.prepare(std::string("SELECT ") + kUploadJobColumns +
                              " FROM upload_jobs WHERE (status_category = ? OR status_category = ?) AND id > ? ORDER BY id ASC LIMIT ?");
        s->bind(1, std::string(a));
        s->bind(2, std::string(b));
        s->bind(3, after_id);
        // SQLite treats a negative LIMIT as none, so it is raised to 0 here as well.
        s->bind(4, std::max<std::int64_t>(limit, 0));
        return collect_rows<UploadJob>(*s, read_upload_job_row);
    });
}

Result<std::vector<UploadJob>> load_incomplete_upload_jobs(DbConnection& conn, std::string_view a,
                                                           std::string_view b, std::string_view c) {
    // The -1 asks load_jobs for all matches.
    return load_jobs(conn, "status_category = ? OR status_category = ? OR status_category = ?", {a, b, c}, -1);
}

Result<std::vector<UploadJob>> load_upload_jobs_by_status(DbConnection& conn, std::string_view status) {
    return load_jobs(conn, "status_category = ?", {status}, -1);
}

Result<std::vector<UploadJob>> load_upload_jobs_except_status(DbConnection& conn, std::string_view status) {
    return load_jobs(conn, "status_category <> ?", {status}, -1);
}

// Finds failed jobs by the error text inside state_json, so the two patterns must keep matching
// the wording stored there. The state and category change, while the retry count, the session and
// the next chunk order stay.
Result<std::int64_t> requeue_size_failed_upload_jobs(DbConnection& conn, WallTime now) {
    return exec_changes(conn,
                        "UPDATE upload_jobs SET state_json = ?, status_category = ?, updated_at = ? "
                        "WHERE status_category = ? AND (state_json LIKE ? OR state_json LIKE ?)",
                        {"\"Pending\"", "active", rfc3339(now), "failed", "%File is too large%", "%size is too large%"});
}

// The seven marks are filled by bind_reset_values in this order; change both together. A condition
// appended after this text starts at the position that function returns.
const char* const kUploadJobReset =
    "state_json = ?, status_category = ?, retry_count = ?, next_chunk_order = ?, file_hash = ?, api_session_id = ?, "
    "updated_at = ?";

namespace {
// The values of kUploadJobReset, or of kUploadJobRetry (the same without the session).
int bind_reset_values(SQLite::Statement& s, int first, WallTime now, bool drop_session) {
    // The column holds JSON, so the state is a quoted JSON string. The bare word would not be
    // valid JSON.
    s.bind(first, "\"Pending\"");
    s.bind(first + 1, "active");
    s.bind(first + 2, 0);
    // Chunk orders start at 1, so this points back to the first chunk.
    s.bind(first + 3, 1);
    s.bind(first + 4, "");
    // The session is the one optional value. Starting at 1, the full reset fills positions 1 to 7
    // and returns 8; the retry form fills 1 to 6 and returns 7.
    int next = first + 5;
    // Binding no value stores NULL, which makes the job forget its session.
    if (drop_session) s.bind(next++);
    s.bind(next, rfc3339(now));
    return next + 1;
}
}  // namespace

// For statements built on kUploadJobReset. The result is the first free position, where the caller
// goes on binding its own condition.
int bind_upload_job_reset(SQLite::Statement& s, int first, WallTime now) { return bind_reset_values(s, first, now, true); }

// Puts failed jobs whose state matches a LIKE pattern back in the queue and drops their session.
// The caller supplies the percent signs; a pattern without them must match the whole state text.
Result<std::int64_t> requeue_failed_upload_jobs_matching(DbConnection& conn, std::string_view status,
                                                         std::string_view pattern, WallTime now) {
    const std::string sql =
        std::string("UPDATE upload_jobs SET ") + kUploadJobReset + " WHERE status_category = ? AND state_json LIKE ?";
    return exec_bound(conn, sql.c_str(), [&](SQLite::Statement& s) {
        // The reset takes seven positions, so the status goes to 8 and the pattern to 9.
        const int next = bind_upload_job_reset(s, 1, now);
        s.bind(next, std::string(status));
        s.bind(next + 1, std::string(pattern));
    });
}

// The user's retry: the reset, but the session stays, so that the chunks the service still
// holds are not sent again.
const char* const kUploadJobRetry =
    "state_json = ?, status_category = ?, retry_count = ?, next_chunk_order = ?, file_hash = ?, updated_at = ?";


// The category test makes this a no-op with result 0 for a job that is no longer failed, so a
// repeated retry cannot throw back one that is already running.
Result<std::int64_t> reset_failed_upload_job(DbConnection& conn, std::int32_t id, WallTime now) {
    const std::string sql =
        std::string("UPDATE upload_jobs SET ") + kUploadJobRetry + " WHERE id = ? AND status_category = ?";
    return exec_bound(conn, sql.c_str(), [&](SQLite::Statement& s) {
        const int next = bind_reset_values(s, 1, now, false);
        // Without the session the values end at 6, so the id is at 7 and the category at 8.
        s.bind(next, id);
        s.bind(next + 1, "failed");
    });
}

// The same retry for each failed job at once. Chunk rows are not touched by this statement.
Result<std::int64_t> reset_all_failed_upload_jobs(DbConnection& conn, WallTime now) {
    const std::string sql = std::string("UPDATE upload_jobs SET ") + kUploadJobRetry + " WHERE status_category = ?";
    return exec_bound(conn, sql.c_str(), [&](SQLite::Statement& s) {
        const int next = bind_reset_values(s, 1, now, false);
        s.bind(next, "failed");
    });
}

// Clears the pending mark of files whose pending hash is not among the live stamps. The caller
// must gather the stamps of all uploads still under way first, since a stamp left out loses its
// mark. The two tables are updated by separate statements, so a caller that needs both or neither
// has to open a transaction.
Result<ClearedPendingContent> clear_orphaned_pending_content(DbConnection& conn,
                                                             const std::vector<std::string>& live_stamps) {
    ClearedPendingContent out;
    // Each table is paired with a pointer to its counter in out, so one loop body serves both.
    for (auto [table, count] : {std::pair{"workspace_files", &out.workspace_files}, std::pair{"share_files", &out.share_files}}) {
        const std::string sql = std::string("UPDATE ") + table + " SET pending_hash = '', pending_size = 0 " +
                                "WHERE pending_hash != '' AND " + in_condition("pending_hash", live_stamps.size(), true);
        auto r = db_try([&]() -> std::int64_t {
            SQLite::Statement s(conn.db(), sql);
            // The stamps are the only parameters, so they start at position 1, one for each mark
            // that in_condition was asked to make.
            bind_texts(s, 1, live_stamps);
            return s.exec();
        });
        if (!r) return tl::unexpected(r.error());
        *count = *r;
    }
    return out;
}

// Records that the job is about to be placed, provided it still exists in the expected state.
// False means that nothing was written, because the job was deleted or had moved on, and the
// caller does not hold the placement.
Result<bool> begin_upload_placement(DbConnection& conn, std::int32_t job_id, std::string_view expected_state_json,
                                    std::string_view session_id, std::string_view file_name, WallTime now) {
    // One statement: a delete of the job (a cancel) lands either before it, and nothing is
    // recorded, or after it, and then it sees the mark.
    auto changed = db_try([&]() -> std::int64_t {
        // The SELECT yields the job's row or nothing, so the check and the insert cannot be split
        // by another writer. OR REPLACE lets a new attempt take over the mark of an earlier one.
        auto s = conn.prepare(
            "INSERT OR REPLACE INTO upload_placements (job_id, session_id, file_name, started_at) "
            "SELECT id, ?, ?, ? FROM upload_jobs WHERE id = ? AND state_json = ?");
        // Marks are numbered as they appear in the text, so the three selected values come before
        // the id and the state of the WHERE clause.
        s->bind(1, std::string(session_id));
        s->bind(2, std::string(file_name));
        s->bind(3, rfc3339(now));
        s->bind(4, job_id);
        s->bind(5, std::string(expected_state_json));
        return s->exec();
    });
    if (!changed) return tl::unexpected(changed.error());
    return *changed > 0;
}

// An empty result means that no placement is on record for the job, which is different from an
// error.
Result<std::optional<UploadPlacement>> load_upload_placement(DbConnection& conn, std::int32_t job_id) {
    return lookup_row(conn, "SELECT session_id, file_name, started_at FROM upload_placements WHERE job_id = ?",
                      {std::to_string(job_id)}, [](SQLite::Statement& s) {
                          // The column numbers follow the SELECT list: session, name, start time.
                          return UploadPlacement{s.getColumn(0).getString(), s.getColumn(1).getString(),
                                                 s.getColumn(2).getString()};
                      });
}

// Clearing a mark that does not exist succeeds, so it can be called without looking first.
VoidResult clear_upload_placement(DbConnection& conn, std::int32_t job_id) {
    auto r = exec_changes(conn, "DELETE FROM upload_placements WHERE job_id = ?", {std::to_string(job_id)});
    if (!r) return tl::unexpected(r.error());
    return {};
}

}  // namespace quilta::db
