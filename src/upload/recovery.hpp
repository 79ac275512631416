// What the processor repairs at its start, before its first dispatch: finished jobs purged,
// chunks left in flight released, size failures and the share addfile rejections requeued,
// orphaned content stamps cleared, and each unfinished job set where it can go on.
#pragma once

#include "db/helpers/upload_job.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "upload/processor.hpp"

namespace quilta::upload {

inline constexpr std::string_view kRequeueMarker = "addfile_from_requeue_done";
inline constexpr std::string_view kTempMissingAfterRestart = "Temp file missing after restart";

rt::Task<void> recover_upload_jobs(const UploadProcessor& processor);
rt::Task<VoidResult> recover_upload_job(const UploadProcessor& processor, db::UploadJob job);

}  // namespace quilta::upload
