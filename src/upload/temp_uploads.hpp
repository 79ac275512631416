// Upload jobs of files the service does not know yet (their id is "temp_..."): a local rename or
// move rewrites their name and target folder, a local delete fails them and removes their staged
// copies, and the delete leaves a short-lived mark for the finaliser, which may be placing the
// file at that very moment.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/upload_job.hpp"
#include "runtime/clock.hpp"

namespace quilta::upload {

inline constexpr std::string_view kDeletedBeforeUpload = "File deleted before upload completed";

// The "active", "retrying" and "paused" jobs whose staged copy is "{temp id}.tmp", by id.
Result<std::vector<db::UploadJob>> load_upload_jobs_for_temp_file(db::DbConnection& conn, std::string_view temp_id);

// Inside the caller's transaction: every such job takes `new_name`, and its Add target the new
// parent when one is given. The first failing write ends the call.
VoidResult rename_upload_jobs_for_temp_file(db::DbConnection& conn, std::string_view temp_id, std::string_view new_name,
                                            const std::optional<std::string>& new_parent_id,
                                            db::WallTime now = db::wall_now());

// Inside the caller's transaction: fails every such job. Acts only on "temp_" ids and never fails
// its caller. Returns the staged copies of the failed jobs, which the caller deletes after its
// COMMIT: a rollback brings the jobs back, and they need their copies.
std::vector<std::filesystem::path> cancel_temp_file_upload(db::DbConnection& conn, std::string_view file_id,
                                                           db::WallTime now = db::wall_now());

// Temporary ids of files deleted locally, by when; an entry is meaningful for 120 s.
inline constexpr std::chrono::seconds kPendingUploadDeleteWindow{120};
class PendingUploadDeletes {
public:
    // Prunes the entries 120 s old or older, then marks `temp_id` (replacing its instant).
    void mark(std::string temp_id, rt::Clock::Mono now);
    // Removes the entry; true when it was younger than 120 s (or lies ahead of `now`).
    bool take(std::string_view temp_id, rt::Clock::Mono now) { return take_recent(temp_id, now).has_value(); }
    // The same, giving the instant of such an entry.
    std::optional<rt::Clock::Mono> take_recent(std::string_view temp_id, rt::Clock::Mono now);
    std::optional<rt::Clock::Mono> marked_at(std::string_view temp_id);

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::map<std::string, rt::Clock::Mono, std::less<>> entries_;
};
PendingUploadDeletes& pending_upload_deletes();
void mark_pending_upload_delete(std::string_view temp_id, rt::Clock::Mono now = std::chrono::steady_clock::now());

}  // namespace quilta::upload
