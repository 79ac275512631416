// What the processor repairs at its start, before its first dispatch: finished jobs purged,
// chunks left in flight released, size failures and the share addfile rejections requeued,
// orphaned content stamps cleared, and each unfinished job set where it can go on.
#pragma once

#include "db/helpers/upload_job.hpp"
#include "quilta/api/endpoints/upload.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "upload/processor.hpp"

namespace quilta::upload {

inline constexpr std::string_view kRequeueMarker = "addfile_from_requeue_done";
inline constexpr std::string_view kTempMissingAfterRestart = "Temp file missing after restart";

rt::Task<void> recover_upload_jobs(const UploadProcessor& processor);
// The job's chunks that `session` holds at the service are marked done; the job goes on at its
// first chunk still to send, or to Finishing when none is left.
VoidResult resume_at_service_chunks(const UploadProcessor& processor, const db::UploadJob& job, const api::UploadSession& session);
rt::Task<VoidResult> recover_upload_job(const UploadProcessor& processor, db::UploadJob job);

}  // namespace quilta::upload
