// The processor's run loop, its dispatch pass and the job driver: which jobs run, within the
// configured concurrency, and how one job is driven from step to step.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "db/connection.hpp"
#include "db/helpers/upload_job.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "upload/processor.hpp"

namespace quilta::upload {

inline constexpr std::chrono::seconds kDbWaitInterval{2};
inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr std::chrono::seconds kIdleWait{30};
inline constexpr std::chrono::seconds kDrainTimeout{10};
inline constexpr std::chrono::milliseconds kDrainPoll{50};
inline constexpr std::int64_t kDispatchBatch = 1024;
// Rows read at a time by a dispatch pass.
inline constexpr std::int64_t kDispatchPage = 32;

rt::Task<void> upload_processor_run(UploadProcessor processor, rt::CancellationToken token);

// One dispatch pass.
rt::Task<void> dispatch_upload_batch(const UploadProcessor& processor, rt::CancellationToken token);

// Drives one claimed job from step to step while it makes progress.
rt::Task<void> upload_job_run(UploadProcessor processor, UploadClaim claim, rt::CancellationToken token, db::UploadJob job,
                              std::string file_name);

// One step of the job, by its state; a step's error goes to the error handling.
rt::Task<VoidResult> upload_job(db::UploadJob job, const UploadProcessor& processor, rt::CancellationToken token);

// Whether a Retrying job must still wait: 5 s x 2^count, at most 300 s, from its updated_at.
bool is_job_in_backoff(const db::UploadJob& job, rt::Clock::Wall now);

// True when the claims emptied within `timeout`.
rt::Task<bool> drain_upload_claims(const UploadProcessor& processor, rt::Clock::Duration timeout);

// "paused" -> "active" (db::pause_active_upload_jobs is the other way); the rows changed.
Result<std::int64_t> resume_paused_upload_jobs(db::DbConnection& conn, rt::Clock::Wall now);

}  // namespace quilta::upload
