// The chunk stage of an upload job: claims the job's sendable chunks one by one (lowest order
// first) and sends each in a task of its own, every request holding one of the processor's
// upload slots, so the process never has more chunk requests in flight than the setting allows.
// A run returns its first failure; the job moves on to Finishing when every chunk is done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/helpers/upload_chunk.hpp"
#include "quilta/api/endpoints/upload.hpp"
#include "runtime/sync.hpp"
#include "upload/processor.hpp"
#include "upload/steps.hpp"

namespace quilta::upload {

inline constexpr std::chrono::milliseconds kSyncStatusThrottle{250};
// A run whose token was cancelled with chunks left to send; the confirmed ones stay done, the
// rest sendable.
inline constexpr std::string_view kChunkUploadCancelled = "Chunk upload cancelled";

rt::Task<StepResult> run_chunk_stage(const UploadProcessor& processor, db::UploadJob job, rt::CancellationToken token);

// Reads `body.size()` bytes at `offset` straight into the body and sets its digest; the bytes
// read (fewer at the end of the file), or the I/O error. Blocking.
tl::expected<std::uint64_t, std::string> read_chunk_into(const std::string& path, std::uint64_t offset, api::ChunkBody& body);

// "sync-status-changed" unless one went out through the throttle less than 250 ms ago.
void emit_sync_status_changed_throttled(SyncStatusThrottle& throttle);

// A job hashed before chunk rows existed gets its plan, the orders below its cursor done.
VoidResult ensure_legacy_chunk_plan(db::DbConnection& conn, const db::UploadJob& job);

}  // namespace quilta::upload
