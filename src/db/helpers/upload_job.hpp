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

// The record order ends base_hash, base_hash_algo, pending_hash (the table ends pending_hash,
// base_hash_algo); the select list names its columns in record order.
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
    bool operator==(const UploadJob&) const = default;
};

extern const char* const kUploadJobColumns;  // the select list, in record order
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
VoidResult update_upload_job_file_name_and_suffix(DbConnection& conn, std::int32_t id, std::string_view file_name,
                                                  std::int32_t suffix, WallTime now = wall_now());
VoidResult update_upload_job_api_session_id(DbConnection& conn, std::int32_t id, std::string_view session_id,
                                            WallTime now = wall_now());
VoidResult increment_upload_job_retry_count(DbConnection& conn, std::int32_t id, WallTime now = wall_now());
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

// The temporary node ids (stems of the staged copies that begin with "temp_") of uploads that
// have not completed, in row order; a failed query gives none.
std::vector<std::string> load_uploading_temp_ids(DbConnection& conn);
// The target_json of the active, retrying and paused upload jobs.
Result<std::vector<std::string>> load_active_upload_targets(DbConnection& conn);

}  // namespace quilta::db
