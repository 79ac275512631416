// Retiring an upload job that can never complete: a failed upload in the transfer history with
// the caller's reason, the temporary row of the new file it was to add, then the job row. The
// housekeeping sweeps below decide which jobs are dead; reap_dead_upload_jobs touches no file.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/upload_job.hpp"

namespace quilta::upload {

// One job per call; every failure inside is logged or passed over.
void reap_dead_upload_jobs(db::DbConnection& conn, const db::UploadJob& job, std::string_view reason,
                           db::WallTime now = db::wall_now());

// A job that can never complete whose file stands here: it ends Failed with `reason` and a failed
// upload goes into the transfer history, but its staged copy and its new file's row stay, so the
// failed list shows it until the user retries or cancels it.
VoidResult fail_dead_upload_job(db::DbConnection& conn, const db::UploadJob& job, std::string_view reason,
                                db::WallTime now = db::wall_now());

inline constexpr std::int64_t STAGED_BYTES_WARNING_THRESHOLD = std::int64_t{1} << 31;  // 2 GiB

// An empty path, or one whose metadata cannot be read.
bool is_staged_copy_missing(std::string_view temp_file_path);

// Unfinished jobs whose staged copy is gone are retired. A job finishing (or resuming its
// finishing) is not: every chunk is at the service and finalising reads no copy, and the clean-up
// after placement removes the copy before the row.
void reap_missing_staged_copies(db::DbConnection& conn, db::WallTime now = db::wall_now());

// Failed jobs aimed at a workspace or share no longer stored are retired, their copies deleted.
// Only meaningful once the container tables have been filled by a complete sync.
void reap_missing_destinations(db::DbConnection& conn, db::WallTime now = db::wall_now());

// Warns when the staged copies of unfinished jobs take STAGED_BYTES_WARNING_THRESHOLD or more.
void check_staged_disk_usage(db::DbConnection& conn);

}  // namespace quilta::upload
