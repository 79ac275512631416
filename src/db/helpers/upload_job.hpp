// Upload job rows (upload_jobs) and the shared statements over them. The JSON columns hold the
// upload pipeline's UploadTarget and UploadState and are stored and returned as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

// The record order ends base_hash, base_hash_algo, pending_hash, pending_hash_algo (the table ends
// pending_hash, base_hash_algo, pending_hash_algo); the select list names its columns in record order.
struct UploadJob {
    std::int32_t id = 0;
    std::string file_name;
    std::string temp_file_path;
    std::int64_t file_size = 0;
    std::string file_hash;
    std::string target_json;
    std::optional<std::string> api_session_id;
    std::string state_json;
    std::string status_category;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::int32_t total_chunks = 0;
    std::int32_t next_chunk_order = 0;
    std::string created_at;
    std::string updated_at;
    std::int32_t rename_suffix = 0;
    std::int64_t chunk_size = 0;
    std::string base_hash;
    std::string base_hash_algo;
    std::string pending_hash;
    std::string pending_hash_algo;  // empty on jobs queued before it was kept: base_hash_algo then
    bool operator==(const UploadJob&) const = default;
};

// The columns a new job row names; the rest take their defaults (state "Pending", "active").
struct NewUploadJob {
    std::string file_name;
    std::string temp_file_path;
    std::string target_json;
    std::string state_json;
    std::string status_category;
    std::string created_at;
    std::string updated_at;
    std::string base_hash;
    std::string base_hash_algo;
    std::string pending_hash;
    std::string pending_hash_algo;
};
// The new row's id.
Result<std::int32_t> insert_upload_job_row(DbConnection& conn, const NewUploadJob& job);

extern const char* const kUploadJobColumns;  // the select list, in record order
// What the lookups by staged copy and by target folder compare, written as their indexes were
// made: the staged copy's name (the path after its last "/"), and the folder an Add target puts
// its file in (NULL for a Replace target or an unreadable one).
extern const char* const kUploadStagedNameExpr;
extern const char* const kUploadTargetFolderExpr;
UploadJob read_upload_job_row(SQLite::Statement& row);

Result<UploadJob> load_upload_job_by_id(DbConnection& conn, std::int32_t id);  // not-found error
// The job as stored now; absent when it is gone (or unreadable, which is logged).
std::optional<UploadJob> reload_upload_job(DbConnection& conn, std::int32_t id);

Result<std::int64_t> update_upload_jobs_status_by_status(DbConnection& conn, std::string_view new_status,
                                                         std::string_view old_status, WallTime now = wall_now());
inline Result<std::int64_t> pause_active_upload_jobs(DbConnection& conn, WallTime now = wall_now()) {
    return update_upload_jobs_status_by_status(conn, "paused", "active", now);
}
VoidResult update_upload_job_state(DbConnection& conn, std::int32_t id, std::string_view state_json,
                                   std::string_view status_category, WallTime now = wall_now());
// The same, only while the row's state text is still `expected_state_json`; the rows changed.
Result<std::int64_t> update_upload_job_state_if(DbConnection& conn, std::int32_t id, std::string_view expected_state_json,
                                                std::string_view state_json, std::string_view status_category,
                                                WallTime now = wall_now());
VoidResult update_upload_job_file_name_and_suffix(DbConnection& conn, std::int32_t id, std::string_view file_name,
                                                  std::int32_t suffix, WallTime now = wall_now());
VoidResult update_upload_job_api_session_id(DbConnection& conn, std::int32_t id, std::string_view session_id,
                                            WallTime now = wall_now());
VoidResult increment_upload_job_retry_count(DbConnection& conn, std::int32_t id, WallTime now = wall_now());
// Back to no retries spent (updated_at stays: it times the backoff).
VoidResult reset_upload_job_retry_count(DbConnection& conn, std::int32_t id);
Result<std::int64_t> update_upload_job_target_and_file_name(DbConnection& conn, std::int32_t id,
                                                            std::string_view target_json, std::string_view file_name,
                                                            WallTime now = wall_now());
VoidResult update_upload_job_target(DbConnection& conn, std::int32_t id, std::string_view target_json,
                                    WallTime now = wall_now());
VoidResult update_upload_job_file_name(DbConnection& conn, std::int32_t id, std::string_view file_name,
                                       WallTime now = wall_now());
Result<std::int64_t> delete_upload_job_row(DbConnection& conn, std::int32_t id);
Result<std::int64_t> delete_upload_jobs_by_status(DbConnection& conn, std::string_view status);
Result<std::vector<std::string>> load_upload_temp_paths_except_status(DbConnection& conn, std::string_view status);

// What the hashing step learnt of the staged copy.
VoidResult update_upload_job_file_facts(DbConnection& conn, std::int32_t id, std::string_view file_hash,
                                        std::int64_t file_size, std::int32_t total_chunks, std::int64_t chunk_size,
                                        WallTime now = wall_now());

// The jobs whose category is either text, smallest id first, at most `limit` of them.
Result<std::vector<UploadJob>> load_processable_upload_jobs(DbConnection& conn, std::string_view a,
                                                            std::string_view b, std::int64_t limit);
// The same, of ids above `after_id` only: a page of the queue.
Result<std::vector<UploadJob>> load_processable_upload_jobs_after(DbConnection& conn, std::string_view a, std::string_view b,
                                                                  std::int32_t after_id, std::int64_t limit);
// The jobs whose category is any of the three, smallest id first.
Result<std::vector<UploadJob>> load_incomplete_upload_jobs(DbConnection& conn, std::string_view a,
                                                           std::string_view b, std::string_view c);
// The jobs of one category, or of every category but one, smallest id first.
Result<std::vector<UploadJob>> load_upload_jobs_by_status(DbConnection& conn, std::string_view status);
Result<std::vector<UploadJob>> load_upload_jobs_except_status(DbConnection& conn, std::string_view status);
// Failed jobs refused for their size ("File is too large", "size is too large" anywhere in the
// state text, in any case) go back to "Pending", to be measured against the current limits.
Result<std::int64_t> requeue_size_failed_upload_jobs(DbConnection& conn, WallTime now = wall_now());

// The assignments that send a job back to the start ("Pending", "active", no retries, chunk 1, no
// hash, no session), bound by bind_upload_job_reset from parameter `first` on; returns the next
// parameter. Target, file columns, chunk size, stamps and chunk rows stay as they are.
extern const char* const kUploadJobReset;
int bind_upload_job_reset(SQLite::Statement& s, int first, WallTime now);
// The reset on every job of `status` whose state text matches the LIKE `pattern`.
Result<std::int64_t> requeue_failed_upload_jobs_matching(DbConnection& conn, std::string_view status,
                                                         std::string_view pattern, WallTime now = wall_now());
// The user's retry of one failed job, or of every failed job: the reset, keeping the upload
// session (the pipeline asks the service whether it still holds it); the rows changed.
Result<std::int64_t> reset_failed_upload_job(DbConnection& conn, std::int32_t id, WallTime now = wall_now());
Result<std::int64_t> reset_all_failed_upload_jobs(DbConnection& conn, WallTime now = wall_now());

struct ClearedPendingContent {
    std::int64_t workspace_files = 0;
    std::int64_t share_files = 0;
};
// Clears every pending content stamp on the node tables that is not in `live_stamps`.
Result<ClearedPendingContent> clear_orphaned_pending_content(DbConnection& conn,
                                                             const std::vector<std::string>& live_stamps);

// The temporary node ids (stems of the staged copies that begin with "temp_") of uploads that
// have not completed, in row order; a failed query gives none.
std::vector<std::string> load_uploading_temp_ids(DbConnection& conn);
// The target_json of the active, retrying and paused upload jobs.
Result<std::vector<std::string>> load_active_upload_targets(DbConnection& conn);
// A job that will still run (active, retrying or paused): the queue's order of one file's edits.
struct LiveUpload {
    std::int32_t id = 0;
    std::string pending_hash;
    std::string temp_file_path;
};
// The latest such job of the target `target_json` (as the job row holds it).
Result<std::optional<LiveUpload>> load_latest_live_upload(DbConnection& conn, std::string_view target_json);
// Whether such jobs of the target are queued before and after the job `job_id`.
struct LiveNeighbours {
    bool earlier = false;
    bool later = false;
};
Result<LiveNeighbours> load_live_upload_neighbours(DbConnection& conn, std::string_view target_json, std::int32_t job_id);
// The algorithm a live job made its stamp `stamp` in; absent when no live job holds it with one.
Result<std::optional<std::string>> live_stamp_algorithm(DbConnection& conn, std::string_view stamp);
// The later jobs of the target that will still run and were edited on the bytes stamped `stamp`
// take `base_hash` as their base: the job `job_id` leaves without placing those bytes. The rows
// changed; an empty stamp changes none.
Result<std::int64_t> hand_over_upload_base(DbConnection& conn, std::string_view target_json, std::int32_t job_id,
                                           std::string_view stamp, std::string_view base_hash,
                                           std::string_view base_hash_algo);
// Whether `hash` (any case) is content this client is sending or has sent over the file known
// here as `file_id` and at the service as `server_id`: the row's pending stamp, or the stamp of a
// replace job of the file that will still run.
Result<bool> is_own_file_content(DbConnection& conn, bool share, std::string_view file_id, std::string_view server_id,
                                 std::string_view hash);

// The placement an upload has begun: recorded, while the job is still in the state the caller
// read, before the placement request is sent, and kept until the job row goes (or the service
// refused the placement). A job so marked may already be placed.
struct UploadPlacement {
    std::string session_id;
    std::string file_name;
    std::string started_at;
};
// False when the job's state text is no longer `expected_state_json` (or the row is gone):
// nothing is recorded then.
Result<bool> begin_upload_placement(DbConnection& conn, std::int32_t job_id, std::string_view expected_state_json,
                                    std::string_view session_id, std::string_view file_name, WallTime now = wall_now());
Result<std::optional<UploadPlacement>> load_upload_placement(DbConnection& conn, std::int32_t job_id);
VoidResult clear_upload_placement(DbConnection& conn, std::int32_t job_id);

}  // namespace quilta::db
