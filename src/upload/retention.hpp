// Retiring an upload job that can never complete: a failed upload in the transfer history with
// the caller's reason, the temporary row of the new file it was to add, then the job row. The
// callers decide which jobs are dead and deal with the staged copies; nothing here touches files.
#pragma once

#include <string_view>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/upload_job.hpp"

namespace quilta::upload {

// One job per call; every failure inside is logged or passed over.
void reap_dead_upload_jobs(db::DbConnection& conn, const db::UploadJob& job, std::string_view reason,
                           db::WallTime now = db::wall_now());

}  // namespace quilta::upload
