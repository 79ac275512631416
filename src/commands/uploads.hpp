// Uploads that failed for good, page by page, to retry or give up; and how many uploads run at
// once (stored in settings.json, applied on the processor's next pass).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace quilta::ipc {
class AppHandle;
class Dispatcher;
}  // namespace quilta::ipc
namespace quilta::state { class AppState; }

namespace quilta::commands {

inline constexpr std::uint32_t MAX_FAILED_UPLOAD_PAGE = 200;
inline constexpr std::string_view kUnknownUploadError = "Unknown error";

// Removes a cancelled job's staged copy; a missing file is fine, any other failure is a warning.
void remove_staged_copy(const std::string& path);

Result<ipc::FailedUploadPage> list_failed_uploads(const state::AppState& app, std::uint32_t limit, std::uint32_t offset);
VoidResult retry_upload(state::AppState& app, ipc::AppHandle& shell, std::int32_t job_id);
Result<std::uint32_t> retry_all_failed_uploads(state::AppState& app, ipc::AppHandle& shell);
VoidResult cancel_upload(state::AppState& app, ipc::AppHandle& shell, std::int32_t job_id);
Result<std::uint32_t> cancel_all_failed_uploads(state::AppState& app, ipc::AppHandle& shell);

ipc::UploadConcurrencyBounds upload_concurrency_bounds();
VoidResult set_max_concurrent_uploads(state::AppState& app, std::uint32_t value);

// Needs state::AppState.
void register_upload_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
