// The chunk plan of an upload job (upload_chunks) and the statements that move chunks between
// pending, inflight, done and failed.
#pragma once

#include <cstdint>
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
