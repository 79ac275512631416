// The end of an upload: completing its session and placing the content (a new file or a new
// version, behind the conflict guard), then the job's cleanup, which gives the new file's
// temporary row its server id and removes the job and its staged copy.
#pragma once

#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/helpers/upload_job.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "upload/processor.hpp"
#include "upload/steps.hpp"

namespace quilta::upload {

// Success: the file was placed and the row deleted, the row went back to Pending (its folder has
// no server id yet), or its target was rewritten into a conflicted copy; anything else is an
// error and the row is unchanged.
rt::Task<StepResult> finalize_upload(const UploadProcessor& processor, db::UploadJob job);

// The database first (temporary row, then the job row), then the side records, the staged copy
// last: a job whose row survives still has its copy. Without a real id the pending content
// stamp is released unsettled.
rt::Task<VoidResult> cleanup_upload_job(const UploadProcessor& processor, db::UploadJob job,
                                        std::optional<std::string> real_file_id);

// Closes the life of a new file's temporary row once its job is over; every failure is logged,
// and a placed file's id that could not be recorded is also returned as the error. Holds the
// upload-delete lock throughout, so a local delete of the same file is either seen here (the
// placed file is queued for deletion) or happens after.
VoidResult resolve_temp_row_after_upload(const UploadProcessor& processor, const db::UploadJob& job, db::DbConnection& conn,
                                         const std::optional<std::string>& real_id);

// Success whether or not the row was there.
VoidResult delete_upload_job(db::DbConnection& conn, std::int32_t job_id);

}  // namespace quilta::upload
