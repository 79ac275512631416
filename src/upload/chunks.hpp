// The chunk stage of an upload job: takes the job's sendable chunks one by one (lowest order
// first), reads each into its request body while the ones before it are on the wire, then claims
// it and sends it in a task of its own, every request holding one of the processor's upload
// slots, so the process never has more chunk requests in flight than the setting allows.
// A run returns its first failure; the job moves on to Finishing when every chunk is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Reads `body.size()` bytes at `offset` straight into the body and sets its digest: `known` when
// given and the whole chunk was read, else the SHA-384 of the bytes read. The bytes read (fewer at
// the end of the file), or the I/O error. Blocking.
tl::expected<std::uint64_t, std::string> read_chunk_into(const std::string& path, std::uint64_t offset, api::ChunkBody& body,
                                                         const std::optional<std::string>& known = std::nullopt);

// The SHA-384 of a whole staged copy and of each of its chunks of `chunk_size` bytes (none when
// `chunk_size` is 0), in hex. The file is hashed in one pass while other threads hash the chunks,
// so the chunks cost no time beyond the file's own digest. Errors start with "open: " or
// "read: ", as state::hash_local_file's. Blocking.
struct CopyDigests {
    std::string file;
    std::vector<std::string> chunks;  // by order, from 1
};
tl::expected<CopyDigests, std::string> hash_copy_and_chunks(const std::string& path, std::uint64_t chunk_size);

// "sync-status-changed" unless one went out through the throttle less than 250 ms ago.
void emit_sync_status_changed_throttled(SyncStatusThrottle& throttle);

// A job hashed before chunk rows existed gets its plan, the orders below its cursor done.
VoidResult ensure_legacy_chunk_plan(db::DbConnection& conn, const db::UploadJob& job);

}  // namespace quilta::upload
