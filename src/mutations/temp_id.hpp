// The life of temporary ids ("temp_..."), the ids of folders and files created here that the
// service has not created yet: queued work that follows a folder row absorbed into another, and
// the cancellation of a folder deleted before the service created it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/upload_job.hpp"
#include "runtime/error.hpp"

namespace quilta::mutations {

// Upload jobs whose Add target puts its file into the folder `id`, every state, oldest first.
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

// Binds the local folder row T (`temp_id`) to the folder the service created (R = `real_id`):
// rows already under R move under T, a row a tree sync wrote for R goes, earlier rows already
// bound to R are absorbed into T, and T takes R with its metadata; the unsettled changes queued
// under T now name R. One immediate transaction
// (the caller's when it holds one): a failing statement leaves no half binding. A container type
// other than "workspace" and "share" writes nothing.
VoidResult finalize_mkdir_in_db(db::DbConnection& conn, std::string_view container_type, std::string_view temp_id,
                                std::string_view real_id, std::string_view version, std::string_view created,
                                std::string_view modified, db::WallTime now = db::wall_now());

// Whether a folder row other than `temp_id` holds `real_id` and has a change queued or not yet
// confirmed: the service answered the creation with that folder only because the change has not
// reached it, so binding would merge two live folders.
Result<bool> answered_folder_has_queued_change(db::DbConnection& conn, std::string_view container_type,
                                               std::string_view temp_id, std::string_view real_id);

// A folder whose creation failed for good: the uploads into it and into the new folders below it
// fail (each kept, with its file's row and staged copy, in the failed list), the creations of
// those folders and the moves into any of them fail. Folders the
// service already knows (moved in from elsewhere) and what lies below them are left alone.
void cascade_failed_mkdir(db::DbConnection& conn, std::string_view container_type, std::string_view root_folder_id,
                          db::WallTime now = db::wall_now());

// An edit carried into another container by the transfer `transfer_job_id` (a file written as it
// left): the upload `upload_job_id` waits for the destination's listing to bind its temporary
// row; `source_file_id` is the file it changes at the source, for the transfer's failure. Inside
// the caller's transaction when it holds one.
VoidResult record_carried_change(db::DbConnection& conn, std::int32_t upload_job_id, std::int32_t transfer_job_id,
                                 std::string_view source_container_type, std::string_view source_container_id,
                                 std::string_view source_file_id);

// The transfer `transfer_job_id` failed for good, so no listing will bind what it carried: each
// edit still waiting goes up as a change of its source file at the old place instead, and the
// temporary row that waited goes. One transaction; the number of uploads redirected.
std::size_t settle_failed_transfer(db::DbConnection& conn, std::int32_t transfer_job_id, db::WallTime now = db::wall_now());

// Deletes staged copies; one already gone or not removable is passed over.
void remove_staged_copies(const std::vector<std::filesystem::path>& paths);

// The temporary ids of folders whose creation is still under way: Mkdir jobs in any category
// but "failed". Compared by exact text.
Result<std::vector<std::string>> load_live_mkdir_temp_ids(db::DbConnection& conn);

// A temporary folder without a service id whose creation is no longer under way is an orphan.
// One that no upload names and that has a folder of the same name under the same parent which
// the service did create is merged onto it: its children move there, its row and Mkdir jobs go.
// Failures are passed over; what is left is found again by the next pass.
void reconcile_orphaned_temp_folders(db::DbConnection& conn);

// The orphans left after the merge go: the uploads into them are retired (their staged copies
// deleted; a failed one stays listed), then their Mkdir jobs and rows. Children keep their parent; the temporary file rows
// of the retired uploads are left to purge_orphaned_temp_files.
void purge_orphaned_temp_folders(db::DbConnection& conn, db::WallTime now = db::wall_now());

// Deletes the temporary file rows (no service id) that no unfinished upload's staged path names.
void purge_orphaned_temp_files(db::DbConnection& conn);

}  // namespace quilta::mutations
