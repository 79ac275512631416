/*
 * Clears away upload jobs that cannot finish, leaving a failed entry in the transfer history in
 * their place. Two sweeps pick the jobs, one by a vanished staged copy and one by a destination
 * absent from the local tables, and both hand each pick to reap_dead_upload_jobs.
 * fail_dead_upload_job is the milder ending, which marks the row failed and keeps it. Both endings
 * watch the caller's transaction, because a write made after that transaction is lost would stand
 * alone. The disk check at the end changes no row or file; it can only log a warning.
 */
#include "upload/retention.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "upload/state.hpp"
#include "upload/support.hpp"

namespace quilta::upload {

namespace {

const log::Logger logger("quilta_desktop_lib::upload::retention");

constexpr std::string_view kStagedCopyGoneReason = "Upload could not complete: its staged copy is no longer on disk";

// Finishing, or a retry or pause that resumes it (at any depth).
bool finishes_without_its_copy(const db::UploadJob& job) {
    // The loop unwraps one layer at a time, so Retrying around Paused around Finishing gives true,
    // while Retrying around Uploading gives false. An unreadable state also gives false, which
    // leaves the job open to being retired.
    auto state = parse_upload_state(job.state_json);
    if (!state) return false;
    const UploadState* at = &*state;
    for (;;) {
        if (at->is<UploadState::Finishing>()) return true;
        if (const auto* r = at->get<UploadState::Retrying>()) at = &*r->resume_from;
        else if (const auto* p = at->get<UploadState::Paused>()) at = &*p->resume_from;
        else return false;
    }
}

Result<std::unordered_set<std::string>> load_ids(db::DbConnection& conn, const char* sql) {
    auto rows = db::lookup_rows(conn, sql, {}, [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    if (!rows) return tl::unexpected(rows.error());
    return std::unordered_set<std::string>(rows->begin(), rows->end());
}

}  // namespace

namespace {

Result<std::int32_t> record_failed_upload(db::DbConnection& conn, const db::UploadJob& job, const UploadTarget* target,
                                          std::string_view reason, db::WallTime now) {
    std::optional<std::string> workspace_id, share_id;
    // The container id goes into one of two columns: a share target fills share_id and leaves
    // workspace_id empty, a workspace target does the reverse. With a null target both stay empty
    // and the history row is still written.
    if (target) {
        const auto key = upload_target_container(*target);
        (key.kind == state::ContainerKey::Kind::Share ? share_id : workspace_id) = key.id;
    }
    return db::insert_transfer_history(db::new_transfer_history_row("upload", "failed", job.file_name, job.file_size, workspace_id,
                                                                    share_id, std::string(reason), std::nullopt, std::nullopt, now),
                                       conn);
}

}  // namespace

VoidResult fail_dead_upload_job(db::DbConnection& conn, const db::UploadJob& job, std::string_view reason, db::WallTime now) {
    const db::CallerTransaction tx(conn);
    auto failed = db::update_upload_job_state(conn, job.id, upload_state_to_json(UploadState{UploadState::Failed{std::string(reason)}}),
                                              "failed", now);
    if (!failed) return tl::unexpected(failed.error());
    auto parsed = parse_upload_target(job.target_json);
    auto recorded = record_failed_upload(conn, job, parsed ? &*parsed : nullptr, reason, now);
    // A history failure alone is passed over, since the Failed state already written still stands.
    // If it took the transaction with it, that state is gone too, and the caller has to hear of
    // it.
    if (!recorded && tx.lost()) return tl::unexpected(recorded.error());
    return {};
}

void reap_dead_upload_jobs(db::DbConnection& conn, const db::UploadJob& job, std::string_view reason, db::WallTime now) {
    // A failure passed over below may have taken the caller's transaction along; what followed
    // would commit on its own, so the job stays for the caller's next attempt instead.
    const db::CallerTransaction tx(conn);
    auto parsed = parse_upload_target(job.target_json);
    const UploadTarget* target = parsed ? &*parsed : nullptr;
    auto recorded = record_failed_upload(conn, job, target, reason, now);
    if (!recorded && tx.lost()) return;

    const auto temp_id = upload_temp_id(job.temp_file_path);
    // Targets that add a file have a parent folder; a replace names an existing file, whose row
    // must survive. The server_file_id IS NULL condition likewise spares a row that already
    // carries a server id.
    if (temp_id && target && target->parent_folder_id()) {
        const bool share = target->get<UploadTarget::AddToShare>() != nullptr;
        auto dropped = db::exec_changes(conn,
                                        share ? "DELETE FROM share_files WHERE (file_id = ?) AND (server_file_id IS NULL)"
                                              : "DELETE FROM workspace_files WHERE (file_id = ?) AND (server_file_id IS NULL)",
                                        {*temp_id});
        if (!dropped && tx.lost()) return;
        if (dropped && *dropped > 0)
            logger.info("dropping orphaned temp row for dead upload job", {{"job_id", job.id}, {"temp_file_id", *temp_id}});
    }

    // The job row goes last, after both points where a lost transaction returns early, so the job
    // is still there for another attempt when the earlier writes were undone.
    auto deleted = db::delete_upload_job_row(conn, job.id);
    if (!deleted) logger.warn("Failed to delete dead upload job", {{"job_id", job.id}, {"error", deleted.error().message}});
}

}  // namespace quilta::upload

namespace quilta::upload {

bool is_staged_copy_missing(std::string_view temp_file_path) {
    if (temp_file_path.empty()) return true;
    std::error_code ec;
    const auto st = std::filesystem::status(std::filesystem::path(temp_file_path), ec);
    return ec || st.type() == std::filesystem::file_type::not_found;
}

void reap_missing_staged_copies(db::DbConnection& conn, db::WallTime now) {
    auto jobs = db::load_upload_jobs_except_status(conn, "completed");
    if (!jobs) {
        logger.warn("Could not load upload jobs to reap", {{"error", jobs.error().message}});
        return;
    }
    std::size_t retired = 0;
    for (const auto& job : *jobs) {
        // The list leaves out completed jobs alone, so failed, paused and retrying ones are tested
        // here as well.
        if (!is_staged_copy_missing(job.temp_file_path) || finishes_without_its_copy(job)) continue;
        reap_dead_upload_jobs(conn, job, kStagedCopyGoneReason, now);
        ++retired;
    }
    if (retired > 0) logger.info("Retired upload jobs whose staged file is gone", {{"count", retired}});
}

void reap_missing_destinations(db::DbConnection& conn, db::WallTime now) {
    // Both listings must load before a job is judged: an error taken for an empty set would make
    // existing destinations look gone.
    auto workspaces = load_ids(conn, "SELECT workspace_id FROM workspaces");
    if (!workspaces) {
        logger.warn("Could not load workspaces to reap orphaned upload jobs", {{"error", workspaces.error().message}});
        return;
    }
    auto shares = load_ids(conn, "SELECT share_id FROM shares");
    if (!shares) {
        logger.warn("Could not load shares to reap orphaned upload jobs", {{"error", shares.error().message}});
        return;
    }
    // Nothing stored at all reads as a listing not yet in, never as every destination gone.
    if (workspaces->empty() && shares->empty()) return;
    auto failed = db::load_upload_jobs_by_status(conn, "failed");
    if (!failed) {
        logger.warn("Could not load failed upload jobs to reap", {{"error", failed.error().message}});
        return;
    }
    // The pointers refer into *failed, which must stay unchanged until the second loop is done.
    std::vector<std::pair<const db::UploadJob*, std::string>> orphans;
    for (const auto& job : *failed) {
        auto target = parse_upload_target(job.target_json);
        if (!target) continue;
        auto key = upload_target_container(*target);
        const auto& known = key.kind == state::ContainerKey::Kind::Share ? *shares : *workspaces;
        if (!known.contains(key.id)) orphans.emplace_back(&job, std::move(key.id));
    }
    if (orphans.empty()) return;
    for (const auto& [job, container] : orphans) {
        // The file goes first because the job row holds its path, and reaping deletes that row. A
        // file already absent sets no error, and a real failure is logged without holding the job
        // back.
        if (!job->temp_file_path.empty()) {
            std::error_code ec;
            std::filesystem::remove(std::filesystem::path(job->temp_file_path), ec);
            if (ec)
                logger.warn("Failed to remove staged file for orphaned upload job",
                            {{"path", job->temp_file_path}, {"error", ec.message()}});
        }
        reap_dead_upload_jobs(conn, *job,
                              fmt::format("Upload could not complete: its destination ({}) no longer exists", container), now);
    }
    logger.info("Retired upload jobs whose destination no longer exists", {{"count", orphans.size()}});
}

void check_staged_disk_usage(db::DbConnection& conn) {
    auto jobs = db::load_upload_jobs_except_status(conn, "completed");
    if (!jobs) return;
    std::int64_t staged_bytes = 0;
    // Adds up the sizes recorded in the rows, not sizes read from disk. Two present copies of 1
    // GiB each make 2147483648 bytes, which meets the threshold exactly and is logged as 2048 MB.
    for (const auto& job : *jobs)
        if (!is_staged_copy_missing(job.temp_file_path)) staged_bytes += job.file_size;
    if (staged_bytes >= STAGED_BYTES_WARNING_THRESHOLD)
        logger.warn("Staged uploads are using significant disk \u2014 retry or cancel them from Activity",
                    {{"staged_bytes", staged_bytes}, {"staged_mb", staged_bytes / 1'048'576}, {"jobs", jobs->size()}});
}

}  // namespace quilta::upload
