// The steps of an upload job that wait for the file and its folder (Pending), prepare the file
// (Hashing: limits, size check, digest, chunk plan) and open a session (CreatingSession). Each
// writes its own state change before it returns; an error goes to the job's error handling.
#pragma once

#include <chrono>

#include "db/helpers/upload_job.hpp"
#include "quilta/api/error.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "upload/processor.hpp"

namespace quilta::upload {

// A step's failure keeps the service's error (code and status) for the error handling.
using StepResult = tl::expected<void, api::GeneralError>;

inline tl::unexpected<api::GeneralError> step_error(std::string text) {
    return tl::unexpected(api::GeneralError(std::move(text)));
}
inline tl::unexpected<api::GeneralError> step_error(const Error& e) { return tl::unexpected(api::GeneralError(e.message)); }

inline constexpr std::chrono::seconds kUploadDebounce{15};

// The order of one file's edits: the replaces of a file are placed in the order the edits were
// queued, and an edit superseded by a later one still queued is never placed. A job whose
// placement has begun (it may be placed already) is neither superseded nor held.
enum class EditTurn { Ready, Waits, Superseded };
// Superseded: the job was retired (its staged copy, stamp and row gone; the later edit takes its
// base). Waits: an earlier edit of the file is still to be placed.
rt::Task<Result<EditTurn>> take_edit_turn(const UploadProcessor& processor, const db::UploadJob& job);

rt::Task<StepResult> run_pending_step(const UploadProcessor& processor, db::UploadJob job);
rt::Task<StepResult> run_create_session_step(const UploadProcessor& processor, db::UploadJob job);
rt::Task<StepResult> run_hashing_step(const UploadProcessor& processor, db::UploadJob job);

// "File is too large to upload (5.0 GB, max 4.0 GB)"
std::string file_too_large_message(std::uint64_t file_size, std::uint64_t max_size);

}  // namespace quilta::upload
