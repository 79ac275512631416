// What a failed step of an upload job means: an ordered list of classes, each writing its
// consequence to the job (retry after a backoff, pause, fresh session, rename, requeue after a
// rate limit, permanent failure) or to shared state (connectivity, billing, upload limits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/helpers/upload_job.hpp"
#include "quilta/api/error.hpp"
#include "runtime/runtime.hpp"
#include "upload/processor.hpp"
#include "upload/state.hpp"

namespace quilta::upload {

inline constexpr std::int32_t kMaxConflictRenames = 10;

bool is_network_error_text(std::string_view text);
bool is_conflict_error_text(std::string_view text);
bool is_session_error_text(std::string_view text);
// "report.pdf", 2 -> "report (2).pdf"; "README", 2 -> "README (2)"; 0 leaves the name.
std::string with_rename_suffix(std::string_view name, std::int32_t n);

// Never fails: whatever cannot be written is dropped, and the driver's re-read sees the outcome.
rt::Task<void> handle_upload_error(const UploadProcessor& processor, db::UploadJob job, UploadState state,
                                   api::GeneralError error);

}  // namespace quilta::upload
