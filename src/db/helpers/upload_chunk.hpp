// The chunk plan of an upload job (upload_chunks) and the statements that move chunks between
// pending, inflight, done and failed.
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

struct NewUploadChunk {
    std::int32_t job_id = 0;
    std::int32_t chunk_order = 0;
    std::int64_t offset_bytes = 0;
    std::int64_t size_bytes = 0;
    std::string state;
    std::string updated_at;
    bool operator==(const NewUploadChunk&) const = default;
};

struct UploadChunk {
    std::int32_t id = 0;
    std::int32_t job_id = 0;
    std::int32_t chunk_order = 0;
    std::int64_t offset_bytes = 0;
    std::int64_t size_bytes = 0;
    std::string state;
    std::int32_t attempts = 0;
    std::optional<std::string> last_error;
    std::string updated_at;
    bool operator==(const UploadChunk&) const = default;
};

// The job's sendable ("pending" or "failed") chunk of the lowest order; a failed query gives none.
std::optional<UploadChunk> load_next_sendable_upload_chunk(DbConnection& conn, std::int32_t job_id);
// Compare-and-set: 1 when this caller took the chunk (it was still sendable), 0 when another did.
Result<std::int64_t> claim_upload_chunk(DbConnection& conn, std::int32_t chunk_id, WallTime now = wall_now());
// The given orders of the job become "done"; an empty list touches nothing.
Result<std::int64_t> mark_upload_chunks_done(DbConnection& conn, std::int32_t job_id,
                                             const std::vector<std::int32_t>& orders, WallTime now = wall_now());
struct ChunkCounts {
    std::int64_t total = 0;
    std::int64_t done = 0;
    bool complete() const { return total > 0 && done == total; }
};
// A count whose query fails is 0.
ChunkCounts count_upload_chunks(DbConnection& conn, std::int32_t job_id);
// The most sends of one chunk of the job that is not done yet (0 when none).
std::int64_t max_unsent_upload_chunk_attempts(DbConnection& conn, std::int32_t job_id);
VoidResult set_upload_job_next_chunk_order(DbConnection& conn, std::int32_t job_id, std::int32_t order,
                                           WallTime now = wall_now());

// The rows of a plan: ceil(F / C) chunks of C bytes (the last one shorter), orders from 1.
std::vector<NewUploadChunk> compute_upload_chunk_plan(std::int32_t job_id, std::int64_t file_size,
                                                      std::int64_t chunk_size, const std::string& updated_at);

// Writes the job's plan in one immediate transaction. Stored rows that agree with the plan stay
// as they are (done chunks stay done) and missing orders are added; when any stored row differs
// in offset or size, or lies beyond the plan, the stored plan is replaced whole, keeping the done
// state only of rows identical to planned ones. Returns the number of chunk rows now stored.
Result<std::uint64_t> plan_upload_chunks(DbConnection& conn, std::int32_t job_id, std::int64_t file_size,
                                         std::int64_t chunk_size, WallTime now = wall_now());

Result<std::int64_t> release_inflight_upload_chunks(DbConnection& conn, std::int32_t job_id, WallTime now = wall_now());
// Every chunk of every job left "inflight" goes back to "pending".
Result<std::int64_t> release_all_inflight_upload_chunks(DbConnection& conn, WallTime now = wall_now());
Result<std::int64_t> mark_upload_chunk_done(DbConnection& conn, std::int32_t chunk_id, WallTime now = wall_now());
Result<std::int64_t> mark_upload_chunk_failed(DbConnection& conn, std::int32_t chunk_id, std::string_view error,
                                              WallTime now = wall_now());
Result<std::int64_t> reset_upload_chunks_to_pending(DbConnection& conn, std::int32_t job_id, WallTime now = wall_now());

}  // namespace quilta::db
