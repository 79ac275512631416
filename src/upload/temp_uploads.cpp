/*
 * Keeps the upload jobs of a file with a temporary id in step with what happens to that file
 * locally. Rename and cancel start from the same lookup by staged name and write through the
 * caller's connection, so their row changes stand or fall with its transaction. The delete marks
 * are separate: they live in memory behind a mutex, and a rollback does not undo them.
 */
#include "upload/temp_uploads.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "upload/state.hpp"

namespace quilta::upload {

namespace {

const log::Logger logger("quilta_desktop_lib::upload::temp_uploads");

}  // namespace

Result<std::vector<db::UploadJob>> load_upload_jobs_for_temp_file(db::DbConnection& conn, std::string_view temp_id) {
    // By the staged copy's name, "{id}.tmp", through its index: not a scan of every upload.
    return db::lookup_rows(conn,
                           std::string("SELECT ") + db::kUploadJobColumns +
                               " FROM upload_jobs WHERE (status_category = 'active' OR status_category = 'retrying' OR "
                               "status_category = 'paused') AND " + db::kUploadStagedNameExpr + " = ? ORDER BY id ASC",
                           {std::string(temp_id) + ".tmp"}, [](SQLite::Statement& s) { return db::read_upload_job_row(s); });
}

// The jobs are read in full before the first write. An error on a later job leaves the earlier
// jobs' updates in the open transaction, so the caller has to roll back to undo them.
VoidResult rename_upload_jobs_for_temp_file(db::DbConnection& conn, std::string_view temp_id, std::string_view new_name,
                                            const std::optional<std::string>& new_parent_id, db::WallTime now) {
    auto jobs = load_upload_jobs_for_temp_file(conn, temp_id);
    if (!jobs) return tl::unexpected(jobs.error());
    for (const auto& job : *jobs) {
        if (auto named = db::update_upload_job_file_name(conn, job.id, new_name, now); !named) return named;
        if (!new_parent_id) continue;
        auto target = parse_upload_target(job.target_json);
        // The job keeps its new name but its old folder; one unreadable target does not stop the
        // others.
        if (!target) {
            logger.warn("Failed to parse upload target_json during in-flight rename",
                        {{"job_id", job.id}, {"error", target.error().message}});
            continue;
        }
        // Points into `target`, so the assignment below changes what is serialized.
        auto* parent = target->parent_folder_id();
        if (!parent) continue;  // a replace names its file, not a folder
        *parent = *new_parent_id;
        if (auto moved = db::update_upload_job_target(conn, job.id, serialize_upload_target_json(*target), now); !moved)
            return moved;
    }
    return {};
}

std::vector<std::filesystem::path> cancel_temp_file_upload(db::DbConnection& conn, std::string_view file_id,
                                                           db::WallTime now) {
    std::vector<std::filesystem::path> staged;
    if (!db::is_temp_id(file_id)) return staged;
    auto jobs = load_upload_jobs_for_temp_file(conn, file_id);
    if (!jobs) return staged;
    const std::string failed = upload_state_to_json(UploadState{UploadState::Failed{std::string(kDeletedBeforeUpload)}});
    for (const auto& job : *jobs) {
        auto stored = db::update_upload_job_state(conn, job.id, failed, "failed", now);
        // A job whose write failed is still live and needs its copy, so its path is not handed
        // out.
        if (stored && !job.temp_file_path.empty()) staged.emplace_back(job.temp_file_path);
        logger.info("Cancelled in-flight upload for deleted temp file", {{"job_id", job.id}, {"temp_file_id", file_id}});
    }
    return staged;
}

void PendingUploadDeletes::mark(std::string temp_id, rt::Clock::Mono now) {
    std::lock_guard lock(mutex_);
    if (poisoned_) rt::fatal("pending-upload-delete mutex poisoned");
    // Should the erase or the insert throw, the flag stays set and the next mark or take_recent
    // ends in rt::fatal.
    poisoned_ = true;  // until the update below is done
    std::erase_if(entries_, [&](const auto& e) { return now >= e.second && now - e.second >= kPendingUploadDeleteWindow; });
    entries_[std::move(temp_id)] = now;
    poisoned_ = false;
}

// Uses the mark up whatever its age, so a second call finds nothing. Marked at 10 s: taken at 129
// s it gives 10 s, taken at 130 s it gives none, as 120 s is already too old.
std::optional<rt::Clock::Mono> PendingUploadDeletes::take_recent(std::string_view temp_id, rt::Clock::Mono now) {
    std::lock_guard lock(mutex_);
    if (poisoned_) rt::fatal("pending-upload-delete mutex poisoned");
    auto it = entries_.find(temp_id);
    if (it == entries_.end()) return std::nullopt;
    const auto at = it->second;
    entries_.erase(it);
    if (now < at || now - at < kPendingUploadDeleteWindow) return at;
    return std::nullopt;
}

// Neither removes the mark nor checks its age, so it can return one older than 120 s.
std::optional<rt::Clock::Mono> PendingUploadDeletes::marked_at(std::string_view temp_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(temp_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

PendingUploadDeletes& pending_upload_deletes() {
    static PendingUploadDeletes deletes;
    return deletes;
}

void mark_pending_upload_delete(std::string_view temp_id, rt::Clock::Mono now) {
    pending_upload_deletes().mark(std::string(temp_id), now);
}

}  // namespace quilta::upload
