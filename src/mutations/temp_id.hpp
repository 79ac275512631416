// The life of temporary ids ("temp_..."), the ids of folders and files created here that the
// service has not created yet: queued work that follows a folder row absorbed into another, and
// the cancellation of a folder deleted before the service created it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/upload_job.hpp"
#include "runtime/error.hpp"

namespace quilta::mutations {

// Upload jobs whose target text contains `id` (LIKE "%id%", the id unescaped: a superset of the
// jobs naming it), every state, oldest first.
Result<std::vector<db::UploadJob>> load_upload_jobs_referencing(db::DbConnection& conn, std::string_view id);

// Stores a rewritten target; a job that is gone is no error.
VoidResult update_upload_target_json(db::DbConnection& conn, std::int32_t job_id, std::string_view target_json,
                                     db::WallTime now = db::wall_now());

// The absorbed folder row's queued work follows it to the survivor: uploads into it (any state)
// and pending creations of folders inside it. Each rewrite commits on its own; failures are logged.
void absorb_folder_row(db::DbConnection& conn, std::string_view absorbed, std::string_view survivor,
                       db::WallTime now = db::wall_now());

// A folder deleted before the service created it, inside the caller's immediate transaction:
// its Mkdir jobs go and the uploads into it are retired. Returns the staged copies of those
// uploads, which the caller deletes after its COMMIT and keeps after a rollback (the jobs come
// back with it). Empty when the transaction was lost on the way.
std::vector<std::filesystem::path> cancel_pending_mkdir_for_deleted_folder(db::DbConnection& conn,
                                                                           std::string_view local_folder_id,
                                                                           db::WallTime now = db::wall_now());

// Deletes staged copies; one already gone or not removable is passed over.
void remove_staged_copies(const std::vector<std::filesystem::path>& paths);

}  // namespace quilta::mutations
