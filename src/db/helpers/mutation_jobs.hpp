// The shared statements over mutation_jobs that the mutation queue's enqueue paths run. The
// payload and state JSON belong to the mutation queue and stay text here.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

// The JSON of the state every new job starts in.
inline constexpr std::string_view kPendingStateJson = "\"Pending\"";

struct MutationJob {
    std::int32_t id = 0;
    std::string mutation_type;
    std::string container_type;
    std::string container_id;
    std::string node_type;
    std::string node_id;
    std::string payload_json;
    std::string state_json;
    std::string status_category;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::optional<std::string> error_message;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> confirm_missing_since;
    bool operator==(const MutationJob&) const = default;
};

struct NewMutationJob {
    std::string mutation_type;
    std::string container_type;
    std::string container_id;
    std::string node_type;
    std::string node_id;
    std::string payload_json;
    std::string state_json;
    std::string status_category;
    std::string created_at;
    std::string updated_at;
};

extern const char* const kMutationJobColumns;  // the 15 columns in table order
// Decodes a row of the 15 columns by position; a NULL in a non-optional column fails.
MutationJob read_mutation_job_row(SQLite::Statement& row);

Result<std::int64_t> insert_mutation_jobs_row(DbConnection& conn, const NewMutationJob& job);
// Removes the node's pushed jobs (superseded by a new one); the count removed.
Result<std::int64_t> delete_pushed_mutation_jobs_for_node(DbConnection& conn, std::string_view node_id);
Result<std::optional<MutationJob>> load_latest_pending_mutation_for_node(DbConnection& conn, std::string_view node_id);
// The job with that id; none when there is no such row.
Result<std::optional<MutationJob>> load_mutation_job_by_id(DbConnection& conn, std::int32_t id);
// Compare-and-set on the Pending state: 1 when rewritten, 0 when the job moved on.
Result<std::int64_t> update_pending_mutation_payload(DbConnection& conn, std::int32_t id, std::string_view mutation_type,
                                                     std::string_view payload_json, WallTime now = wall_now());

// Whether a rename, move or rename-and-move (resp. a delete or transfer) of the node is active,
// retrying, paused or pushed in this container. Runs inside the caller's transaction.
Result<bool> has_pending_rename_move_jobs(DbConnection& conn, std::string_view container_type,
                                          std::string_view container_id, std::string_view node_id);
Result<bool> has_pending_delete_transfer_jobs(DbConnection& conn, std::string_view container_type,
                                              std::string_view container_id, std::string_view node_id);
// The node ids that has_pending_delete_transfer_jobs answers true for, read at once.
Result<std::set<std::string, std::less<>>> load_pending_delete_transfer_node_ids(DbConnection& conn,
                                                                                 std::string_view container_type,
                                                                                 std::string_view container_id);

}  // namespace quilta::db
